#!/usr/bin/env python3
"""Load on the real program's HTTP server: connections that never finish
their request header, by the thousand, with the usual limits of open files
and threads, while a Job keeps copying and normal requests must still be
answered within a second.

Usage: flood_test.py [BRANTEL] [unittest arguments]
BRANTEL defaults to $BRANTEL_BIN, then build/brantel. The program holds the
fixed port 127.0.0.1:17682; tests/reliability/run.sh runs this file in a
network namespace of its own.
"""

import heapq
import json
import os
import random
import resource
import select
import selectors
import socket
import sys
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "program"))

import program_test as base  # noqa: E402
from program_test import HOST, PORT, ProgramTest, job_for, request, wait_for  # noqa: E402


class Flood:
    """n connections that each send a request header a byte a second; one
    that the server closes is opened again at once, as an attacker's would
    be. Runs on a thread of its own until stop()."""

    HEAD = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:17682\r\nX-Slow: " + b"z" * 100000

    def __init__(self, n):
        self.n = n
        self.ended = []  # how long each connection that the server closed had lived
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        sel = selectors.DefaultSelector()
        conns = {}  # fd -> [socket, opened at, bytes sent]
        due = []  # (time, fd)

        def open_one(now):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((HOST, PORT))
            conns[s.fileno()] = [s, now, 0]
            sel.register(s, selectors.EVENT_READ)
            heapq.heappush(due, (now + random.random(), s.fileno()))

        now = time.monotonic()
        for _ in range(self.n):
            open_one(now)
        while not self._stop.is_set():
            for key, _ in sel.select(timeout=0.01):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    now = time.monotonic()
                    self.ended.append(now - conns.pop(s.fileno())[1])
                    sel.unregister(s)
                    s.close()
                    open_one(now)
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, fd = heapq.heappop(due)
                c = conns.get(fd)
                if c is None:
                    continue
                try:
                    c[0].send(self.HEAD[c[2]:c[2] + 1])
                    c[2] += 1
                except OSError:
                    pass  # not connected yet, or closed: the read side tells
                heapq.heappush(due, (now + 1.0, fd))
        for c in conns.values():
            c[0].close()


def file_limit(soft, hard=None):
    """A preexec that sets the program's limit of open files."""
    def apply():
        _, h = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, h if hard is None else hard))
    return apply


def as_nobody_with_threads(n):
    """A preexec that runs the program as nobody, with at most n threads for
    that user (root's limit is not enforced)."""
    def apply():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (n, n))
    return apply


class FloodTest(ProgramTest):
    def setUp(self):
        super().setUp()
        base.raise_open_files(self)

    def test_a_header_that_never_ends_is_closed_five_seconds_after_the_connection(self):
        p = self.prog.start_ready()
        silent = socket.create_connection((HOST, PORT))
        dribble = socket.create_connection((HOST, PORT))
        opened = time.monotonic()
        head = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:17682\r\nX-Slow: zzzzzzzzzzzzzzz"
        closed = {}
        for second in range(len(head)):
            for name, s in (("silent", silent), ("dribble", dribble)):
                if name in closed:
                    continue
                if name == "dribble":
                    try:
                        s.send(head[second:second + 1])
                    except OSError:
                        pass
                r, _, _ = select.select([s], [], [], 0)
                if r and not s.recv(1):
                    closed[name] = time.monotonic() - opened
            if len(closed) == 2:
                break
            time.sleep(max(0, opened + second + 1 - time.monotonic()))
        silent.close()
        dribble.close()
        print("closed after: %s" % ", ".join("%s %.2f s" % kv for kv in sorted(closed.items())))
        self.assertEqual(sorted(closed), ["dribble", "silent"])
        for name, after in closed.items():
            self.assertGreaterEqual(after, 4.5, name)
            self.assertLessEqual(after, 7.0, name)
        self.assertEqual(self.prog.quit(p), 0)

    def flood(self, n, preexec, seconds=15):
        """Starts the program, a Job and n slow connections; during the flood
        a file arrives every second and a normal request is made every 0.5 s.
        Returns the slowest normal answer."""
        for d in (self.root, self.prog.lad):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o777)
        src = os.path.join(self.root, "in")
        dst = os.path.join(self.root, "out")
        os.makedirs(src)
        os.makedirs(dst)
        os.chmod(src, 0o777)
        os.chmod(dst, 0o777)
        p = self.prog.start_ready(preexec)
        self.assertEqual(self.prog.api("POST", "/api/jobs", job_for(src, dst)).status, 200)

        flood = Flood(n)
        slowest = 0.0
        names = []
        start = time.monotonic()
        try:
            while time.monotonic() - start < seconds:
                name = "f%03d.bin" % len(names)
                with open(os.path.join(src, name), "wb") as f:
                    f.write(os.urandom(100000))
                names.append(name)
                for _ in range(2):
                    t0 = time.monotonic()
                    try:
                        a = request("GET", "/api/status", token=self.prog.token)
                        took = time.monotonic() - t0
                        self.assertEqual(a.status, 200)
                    except OSError as e:
                        took = float("inf")
                        print("normal request failed: %s" % e)
                    slowest = max(slowest, took)
                    time.sleep(max(0, t0 + 0.5 - time.monotonic()))
            self.assertIsNone(p.poll(), "the program ended during the flood")
        finally:
            flood.stop()
        lifetimes = sorted(flood.ended)
        print("%d slow connections: %d closed by the server, lifetimes median %.1f s, max %.1f s; "
              "slowest normal answer %.3f s"
              % (n, len(lifetimes), lifetimes[len(lifetimes) // 2] if lifetimes else 0,
                 lifetimes[-1] if lifetimes else 0, slowest))

        # Every file arrives, and the log tells of each.
        wait_for(lambda: sorted(os.listdir(dst)) == names, "every file to be copied", limit=60)

        def logged():
            with open(self.prog.path("activity.jsonl")) as f:
                return [json.loads(line) for line in f]

        # A copy is logged once it is recorded, a moment after its rename.
        def copied():
            return sorted(e["file"] for e in logged() if e.get("code") == "copied")

        wait_for(lambda: copied() == names, "every copy to be logged", limit=10)
        events = logged()
        self.assertEqual(copied(), names)
        self.assertEqual([e for e in events if e.get("status") == "HATA"], [])
        self.assertEqual(self.prog.quit(p), 0)
        self.assertFalse(os.path.exists(self.prog.path("error.txt")))
        return slowest

    def test_2100_slow_connections_with_the_common_limit_of_open_files(self):
        # 1,024 open files, which the program may raise.
        self.assertLessEqual(self.flood(2100, file_limit(1024)), 1.0)

    def test_2100_slow_connections_when_the_limit_of_open_files_stays_at_1024(self):
        self.assertLessEqual(self.flood(2100, file_limit(1024, 1024)), 1.0)

    def test_400_slow_connections_at_a_limit_of_300_threads(self):
        self.assertLessEqual(self.flood(400, as_nobody_with_threads(300), seconds=10), 1.0)


def main():
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        base.BRANTEL = os.path.abspath(sys.argv.pop(1))
    else:
        base.BRANTEL = os.environ.get("BRANTEL_BIN", os.path.join(ROOT, "build", "brantel"))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
