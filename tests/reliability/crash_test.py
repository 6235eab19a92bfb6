#!/usr/bin/env python3
"""Kills the running program with SIGKILL at many moments while two Jobs copy a
few hundred files, restarts it each time, and checks that nothing is ever
half-written under a final name, no data file is broken, no complete activity
line is lost or glued to another, and in the end every file is copied."""

import json
import os
import random
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brantel_harness import Program, make_job, wait_port_free  # noqa: E402

KILLS = int(os.environ.get("CRASH_KILLS", "24"))
ALTERNATE = re.compile(r"^(.*)-\d{8}-\d{6}-[0-9a-f]{8}(\.[^.]*)?$")


def make_sources(root, rng):
    files = {}
    for half in ("plain", "verified"):
        for i in range(150):
            r = rng.random()
            size = 0 if r < 0.05 else rng.randint(1, 64 << 10) if r < 0.8 else rng.randint(1 << 20, 6 << 20)
            rel = os.path.join("d%02d" % (i % 7), "f%03d.bin" % i)
            path = os.path.join(root, half, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))
            old = time.time() - 60
            os.utime(path, (old, old))
            files[(half, rel)] = path
    return files


def check_data_files(data, failures, when):
    for name in ("jobs.json", "state.json", "alerts.json"):
        p = os.path.join(data, name)
        if os.path.exists(p):
            try:
                with open(p, encoding="utf-8") as f:
                    json.load(f)
            except ValueError as e:
                failures.append("%s: %s does not parse: %s" % (when, name, e))
    p = os.path.join(data, "activity.jsonl")
    if not os.path.exists(p):
        return 0
    decoder = json.JSONDecoder()
    complete = 0
    with open(p, "rb") as f:
        lines = f.read().split(b"\n")
    for n, raw in enumerate(lines):
        if not raw:
            continue
        text = raw.decode("utf-8", errors="replace")
        try:
            json.loads(text)
            complete += 1
        except ValueError:
            # A torn line (the program was killed while appending) is allowed,
            # but it must not hold a whole Event with another glued to it.
            try:
                _, end = decoder.raw_decode(text)
                failures.append("%s: activity line %d holds a complete Event and more: %r" % (when, n + 1, text[:200]))
            except ValueError:
                pass
    return complete


def main():
    rng = random.Random(int(os.environ.get("CRASH_SEED", "1")))
    base = tempfile.mkdtemp(prefix="brantel-crash-")
    src = os.path.join(base, "src")
    files = make_sources(src, rng)
    dst = {"plain": os.path.join(base, "dst-plain"), "verified": os.path.join(base, "dst-verified")}
    prog = Program(base)
    wait_port_free()
    prog.start()
    prog.api("POST", "/api/jobs", make_job("plain", os.path.join(src, "plain"), dst["plain"],
                                           collision="rename"))
    prog.api("POST", "/api/jobs", make_job("verified", os.path.join(src, "verified"), dst["verified"],
                                           collision="overwrite", sha=True))
    failures = []
    lines_before = 0
    kills = 0
    for k in range(KILLS):
        # Spread the kills over the run: some during the settling passes, most while copying.
        time.sleep(rng.uniform(0.3, 4.5))
        prog.kill()
        kills += 1
        lines = check_data_files(prog.data, failures, "after kill %d" % (k + 1))
        if lines < lines_before:
            failures.append("after kill %d: %d complete activity lines, %d before" % (k + 1, lines, lines_before))
        lines_before = lines
        prog.start()  # replays the whole log; a failure here ends the test
    # Let it finish.
    deadline = time.time() + 120
    while time.time() < deadline:
        done = all(os.path.exists(os.path.join(dst[h], rel)) for (h, rel) in files)
        if done:
            time.sleep(2)
            break
        time.sleep(0.5)
    prog.quit()
    check_data_files(prog.data, failures, "at the end")

    sources = {}
    for (half, rel), path in files.items():
        with open(path, "rb") as f:
            sources[(half, rel)] = f.read()
    temporaries = 0
    for half, folder in dst.items():
        for dirpath, _, names in os.walk(folder):
            for name in names:
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, folder)
                if name.startswith(".transfer-") and name.endswith(".part"):
                    temporaries += 1
                    continue
                key = (half, rel)
                if key not in sources:
                    m = ALTERNATE.match(rel)
                    key = (half, m.group(1) + (m.group(2) or "")) if m else key
                if key not in sources:
                    failures.append("unexpected file in destination: %s" % full)
                    continue
                with open(full, "rb") as f:
                    if f.read() != sources[key]:
                        failures.append("%s differs from its source" % full)
    for (half, rel) in files:
        if not os.path.exists(os.path.join(dst[half], rel)):
            failures.append("never copied: %s/%s" % (half, rel))
    with open(os.path.join(prog.data, "state.json"), encoding="utf-8") as f:
        state = json.load(f)
    for job_id, entries in state["done"].items():
        for path, stamp in entries.items():
            target = stamp.get("target", "")
            if target and os.path.exists(target) and os.path.getsize(target) != os.path.getsize(path):
                failures.append("state entry %s -> %s: size differs" % (path, target))

    print("kills survived: %d, files: %d, leftover temporary files: %d" % (kills, len(files), temporaries))
    for f in failures[:30]:
        print("FAIL:", f)
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
