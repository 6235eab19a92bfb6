#!/usr/bin/env python3
"""Bytes the program writes per copy when its copy state is large: a Job with
100,000 recorded files copies 10,000 new one-byte files. Reads the program's
/proc/PID/io between the moment it serves and the moment every copy is in
place, and divides by the number of copies: "wchar" counts the bytes handed to
write calls (the data folder's files; the copies' bytes go through the system's
own copy), "write_bytes" what reached the disk.

The port is fixed, so start it inside a private network namespace:
  tests/program/netns.sh bench/state_writes.py [BRANTEL]
Environment: STATE_RECORDS (100000), STATE_COPIES (10000).

Measured on a shared 2-core machine (state.json 26.7 MB): with the whole state
rewritten in batches, 128,683 and 203,639 bytes handed to write calls per copy
in two runs (137,984 and 213,289 reaching the disk); with the journal, 619
(14,173 to 14,628 reaching the disk: the blocks of three flushed files)."""

import json
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "reliability"))
if len(sys.argv) > 1:
    os.environ["BRANTEL_BIN"] = os.path.abspath(sys.argv[1])
from brantel_harness import Program, make_job, wait_port_free  # noqa: E402

RECORDS = int(os.environ.get("STATE_RECORDS", "100000"))
COPIES = int(os.environ.get("STATE_COPIES", "10000"))
JOB_ID = "5ca1ab1e000000000000000000000002"


def io_of(pid):
    out = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            k, v = line.split(":")
            out[k] = int(v)
    return out


def main():
    base = tempfile.mkdtemp(prefix="brantel-state-writes-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    src, dst = os.path.join(base, "src"), os.path.join(base, "dst")
    prog = Program(base)
    os.makedirs(prog.data, mode=0o700)
    with open(os.path.join(prog.data, "jobs.json"), "w") as f:
        json.dump([make_job("large", src, dst, id=JOB_ID)], f, indent=2)
    done = {}
    for i in range(RECORDS):
        rel = os.path.join("old%03d" % (i % 500), "report-%06d.pdf" % i)
        done[os.path.join(src, rel)] = {"bytes": 1000 + i, "modified": 1700000000000000000 + i,
                                        "target": os.path.join(dst, rel), "ignored": False}
    with open(os.path.join(prog.data, "state.json"), "w") as f:
        json.dump({"initialized": {JOB_ID: True}, "done": {JOB_ID: dict(sorted(done.items()))}}, f, indent=2)
    state_mb = os.path.getsize(os.path.join(prog.data, "state.json")) / 1e6
    old = time.time() - 60
    for i in range(COPIES):
        p = os.path.join(src, "new%03d" % (i % 100), "f%05d.bin" % i)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(b"x")
        os.utime(p, (old, old))
    wait_port_free()
    prog.start()
    pid = prog.proc.pid
    before = io_of(pid)
    began = time.time()
    while True:
        n = sum(len([x for x in names if not x.startswith(".transfer-")]) for _, _, names in os.walk(dst))
        if n >= COPIES:
            break
        if time.time() - began > 1800:
            raise RuntimeError("only %d of %d copied" % (n, COPIES))
        time.sleep(0.2)
    took = time.time() - began
    # The last copies' records and Events follow their renames.
    time.sleep(2)
    after = io_of(pid)
    prog.quit()
    per = {k: (after[k] - before[k]) / COPIES for k in ("wchar", "write_bytes")}
    print("state.json %.1f MB (%d records), %d copies in %.1f s" % (state_mb, RECORDS, COPIES, took))
    print("per copy: wchar %.0f bytes, write_bytes %.0f bytes" % (per["wchar"], per["write_bytes"]))
    shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
