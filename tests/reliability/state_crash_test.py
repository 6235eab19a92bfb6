#!/usr/bin/env python3
"""Kills the program with SIGKILL at many moments while a Job with a large copy
state (50,000 recorded files) copies new files with the collision mode
"rename", restarts it each time, and counts the files copied twice: a copy that
was put in place but whose record was lost to the kill is copied again after
the restart under a new name beside the first. There must be none, every file
must be copied to its own name, and nothing at a final name may differ from its
source."""

import hashlib
import json
import os
import random
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brantel_harness import Program, make_job, wait_port_free  # noqa: E402

RECORDS = int(os.environ.get("STATE_CRASH_RECORDS", "50000"))
KILLS = int(os.environ.get("STATE_CRASH_KILLS", "20"))
PER_WAVE = int(os.environ.get("STATE_CRASH_FILES", "40"))
ALTERNATE = re.compile(r"^(.*)-\d{8}-\d{6}-[0-9a-f]{8}(\.[^.]*)?$")
JOB_ID = "5ca1ab1e000000000000000000000001"


def write_data_folder(data, src, dst):
    """A Job whose first pass is taken in, with RECORDS files recorded."""
    os.makedirs(data, mode=0o700, exist_ok=True)
    job = make_job("large", src, dst, id=JOB_ID, collision="rename")
    with open(os.path.join(data, "jobs.json"), "w", encoding="utf-8") as f:
        json.dump([job], f, indent=2)
    done = {}
    for i in range(RECORDS):
        rel = os.path.join("old%03d" % (i % 500), "report-%06d.pdf" % i)
        done[os.path.join(src, rel)] = {"bytes": 1000 + i, "modified": 1700000000000000000 + i,
                                        "target": os.path.join(dst, rel), "ignored": False}
    with open(os.path.join(data, "state.json"), "w", encoding="utf-8") as f:
        json.dump({"initialized": {JOB_ID: True}, "done": {JOB_ID: dict(sorted(done.items()))}}, f,
                  indent=2)


def make_wave(src, n, rng, digests):
    folder = os.path.join(src, "w%03d" % n)
    os.makedirs(folder, exist_ok=True)
    old = time.time() - 60
    for i in range(PER_WAVE):
        data = rng.randbytes(rng.randint(1, 64 << 10))
        path = os.path.join(folder, "f%03d.bin" % i)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (old, old))
        digests[os.path.relpath(path, src)] = hashlib.sha256(data).digest()


def final_files(dst):
    out = []
    for dirpath, _, names in os.walk(dst):
        for name in names:
            if not name.startswith(".transfer-"):
                out.append(os.path.relpath(os.path.join(dirpath, name), dst))
    return out


def main():
    rng = random.Random(int(os.environ.get("STATE_CRASH_SEED", "1")))
    base = tempfile.mkdtemp(prefix="brantel-state-crash-")
    src = os.path.join(base, "src")
    dst = os.path.join(base, "dst")
    os.makedirs(src)
    prog = Program(base)
    write_data_folder(prog.data, src, dst)
    digests = {}
    make_wave(src, 0, rng, digests)
    wait_port_free()
    prog.start()
    for k in range(KILLS):
        # Kill at a random moment once copying has begun: with a large state a
        # whole rewrite of it takes long enough to be hit often.
        before = len(final_files(dst))
        deadline = time.time() + 30
        while len(final_files(dst)) == before and time.time() < deadline:
            time.sleep(0.005)
        time.sleep(rng.uniform(0, 0.4))
        prog.kill()
        make_wave(src, k + 1, rng, digests)
        prog.start()
    deadline = time.time() + 180
    while time.time() < deadline:
        if all(os.path.exists(os.path.join(dst, rel)) for rel in digests):
            time.sleep(3)
            break
        time.sleep(0.5)
    prog.quit()

    failures = []
    duplicates = 0
    for rel in final_files(dst):
        if rel in digests:
            with open(os.path.join(dst, rel), "rb") as f:
                if hashlib.sha256(f.read()).digest() != digests[rel]:
                    failures.append("%s differs from its source" % rel)
            continue
        m = ALTERNATE.match(rel)
        if m and (m.group(1) + (m.group(2) or "")) in digests:
            duplicates += 1
        else:
            failures.append("unexpected file in destination: %s" % rel)
    for rel in digests:
        if not os.path.exists(os.path.join(dst, rel)):
            failures.append("never copied: %s" % rel)
    if duplicates:
        failures.append("%d files copied twice under a new name" % duplicates)
    print("kills: %d, recorded files: %d, new files: %d, renamed duplicates: %d"
          % (KILLS, RECORDS, len(digests), duplicates))
    for f in failures[:30]:
        print("FAIL:", f)
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
