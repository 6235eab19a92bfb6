#!/usr/bin/env python3
"""Kills the running program with SIGKILL at many moments while two Jobs copy a
few hundred files that arrive in waves, restarts it each time, and checks that
no file at a final name is ever short while copying runs, and after every kill
that nothing at a final name differs from its source, no data file is broken
and no complete activity line is lost or glued to another; in the end every
file must be copied."""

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

KILLS = int(os.environ.get("CRASH_KILLS", "24"))
ALTERNATE = re.compile(r"^(.*)-\d{8}-\d{6}-[0-9a-f]{8}(\.[^.]*)?$")


def make_sources(root, rng):
    """Writes the files into root/incoming, with times a minute old; each wave
    moves some of them into root/<half> for the Jobs to find."""
    files = {}
    for half in ("plain", "verified"):
        for i in range(150):
            r = rng.random()
            size = 0 if r < 0.05 else rng.randint(1, 64 << 10) if r < 0.8 else rng.randint(1 << 20, 6 << 20)
            rel = os.path.join("d%02d" % (i % 7), "f%03d.bin" % i)
            path = os.path.join(root, "incoming", half, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))
            old = time.time() - 60
            os.utime(path, (old, old))
            files[(half, rel)] = path
    return files


def arrive(root, wave):
    for half, rel in wave:
        target = os.path.join(root, half, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.rename(os.path.join(root, "incoming", half, rel), target)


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


class Destinations:
    """Compares what lies at final names in the destinations with the sources:
    sizes while the program runs, contents whenever it is stopped."""

    def __init__(self, dst, files):
        self.dst = dst
        self.digests = {}
        self.sizes = {}
        for key, path in files.items():
            with open(path, "rb") as f:
                data = f.read()
            self.digests[key] = hashlib.sha256(data).digest()
            self.sizes[key] = len(data)
        self.seen = {}
        self.short = set()
        self.temporaries = 0

    def walk(self):
        """Yields (key, full path, is temporary) for every file in the destinations;
        key is None for a temporary file or a name that belongs to no source."""
        for half, folder in self.dst.items():
            for dirpath, _, names in os.walk(folder):
                for name in names:
                    full = os.path.join(dirpath, name)
                    if name.startswith(".transfer-") and name.endswith(".part"):
                        yield None, full, True
                        continue
                    rel = os.path.relpath(full, folder)
                    key = (half, rel)
                    if key not in self.digests:
                        m = ALTERNATE.match(rel)
                        key = (half, m.group(1) + (m.group(2) or "")) if m else None
                    yield (key if key in self.digests else None), full, False

    def watch(self, failures):
        """While the program runs: a file at a final name must already have its
        source's size (its contents are compared once the program is stopped).
        Returns how many files the destinations hold."""
        count = 0
        for key, full, temporary in self.walk():
            count += 1
            if temporary or key is None:
                continue
            try:
                size = os.stat(full).st_size
            except FileNotFoundError:
                continue
            if size != self.sizes[key] and full not in self.short:
                self.short.add(full)
                failures.append("while copying: %s has %d of %d bytes" % (full, size, self.sizes[key]))
        return count

    def check(self, failures, when):
        """Reads a file again only when its size or time changed."""
        self.temporaries = 0
        for key, full, temporary in self.walk():
            if temporary:
                self.temporaries += 1
                continue
            if key is None:
                failures.append("%s: unexpected file in destination: %s" % (when, full))
                continue
            st = os.stat(full)
            mark = (st.st_size, st.st_mtime_ns)
            if self.seen.get(full) == mark:
                continue
            self.seen[full] = mark
            with open(full, "rb") as f:
                if hashlib.sha256(f.read()).digest() != self.digests[key]:
                    failures.append("%s: %s differs from its source (%d bytes)" % (when, full, st.st_size))


def main():
    rng = random.Random(int(os.environ.get("CRASH_SEED", "1")))
    base = tempfile.mkdtemp(prefix="brantel-crash-")
    src = os.path.join(base, "src")
    files = make_sources(src, rng)
    dst = {"plain": os.path.join(base, "dst-plain"), "verified": os.path.join(base, "dst-verified")}
    dests = Destinations(dst, files)
    # Each wave holds files for both Jobs and arrives before a restart, so that
    # every kill finds copying to interrupt.
    order = sorted(files)
    rng.shuffle(order)
    waves = [order[i::KILLS + 1] for i in range(KILLS + 1)]
    arrive(src, waves[0])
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
    mid_copy = 0
    for k in range(KILLS):
        # Each kill lands at a random moment up to 60 ms after copying has
        # resumed (a wave takes about that long here), so that it interrupts a
        # copy rather than the settling passes that follow every restart.
        before = dests.watch(failures)
        deadline = time.time() + 30
        while dests.watch(failures) == before and time.time() < deadline:
            time.sleep(0.01)
        deadline = time.time() + rng.uniform(0, 0.06)
        while time.time() < deadline:
            dests.watch(failures)
            time.sleep(0.005)
        prog.kill()
        kills += 1
        when = "after kill %d" % (k + 1)
        temporaries = dests.temporaries
        dests.check(failures, when)
        if dests.temporaries > temporaries:
            mid_copy += 1
        lines = check_data_files(prog.data, failures, when)
        if lines < lines_before:
            failures.append("after kill %d: %d complete activity lines, %d before" % (k + 1, lines, lines_before))
        lines_before = lines
        arrive(src, waves[k + 1])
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

    dests.check(failures, "at the end")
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

    print("kills survived: %d (%d with a temporary file on disk), files: %d, leftover temporary files: %d"
          % (kills, mid_copy, len(files), dests.temporaries))
    for f in failures[:30]:
        print("FAIL:", f)
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
