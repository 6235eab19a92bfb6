#!/usr/bin/env python3
"""Whole-program tests of the copy engine against a source folder that other
programs keep changing under it: files swapped for pipes, for links to a
private folder elsewhere and to an endless device, folders swapped for
links, and Job folders that lead into each other. The program must keep
answering, copy nothing from outside its source, fill no disk, and quit.

Usage: engine_test.py BRANTEL [unittest arguments]
"""

import os
import random
import shutil
import stat
import sys
import threading
import time
import unittest

import program_test as base
from program_test import ProgramTest, wait_for


SECRET = b"secret of another account\n"


def put(path, data, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.utime(tmp, ns=(mtime, mtime))
    os.replace(tmp, path)


def remove(path):
    if os.path.islink(path) or not os.path.isdir(path):
        os.unlink(path)
    else:
        shutil.rmtree(path)


class HostileSourceTest(ProgramTest):
    def job(self, name, source, destination, **extra):
        j = {"name": name, "source": source, "destination": destination,
             "collision": "overwrite", "recursive": True, "preserve": True,
             "existing": True, "enabled": True}
        j.update(extra)
        return j

    def test_swaps_during_copying_are_never_followed_or_waited_for(self):
        src = os.path.join(self.root, "in")
        dst = os.path.join(self.root, "out")
        private = os.path.join(self.root, "private")
        os.makedirs(private, mode=0o700)
        for i in range(8):
            with open(os.path.join(private, "f%d.bin" % i), "wb") as f:
                f.write(SECRET)
        old = time.time_ns() - 3600 * 10**9
        files = {}
        for d in range(8):
            for i in range(8):
                rel = "d%d/f%d.bin" % (d, i)
                files[rel] = bytes([d * 8 + i]) * (256 * 1024)
                put(os.path.join(src, rel), files[rel], old)

        p = self.prog.start_ready()
        a = self.prog.api("POST", "/api/jobs", self.job("Hostile", src, dst))
        self.assertEqual(a.status, 200, a.text())

        # Another program swaps files and folders for pipes and links, and
        # back, as fast as it can, while the Job copies.
        stop = threading.Event()
        swaps = [0]

        def swapper():
            rnd = random.Random(7)
            while not stop.is_set():
                d = rnd.randrange(8)
                rel = "d%d/f%d.bin" % (d, rnd.randrange(8))
                path = os.path.join(src, rel)
                kind = rnd.randrange(3)
                try:
                    if kind == 0:
                        remove(path)
                        os.mkfifo(path)
                    elif kind == 1:
                        remove(path)
                        os.symlink("/dev/zero", path)
                    else:
                        folder = os.path.join(src, "d%d" % d)
                        os.rename(folder, folder + ".away")
                        os.symlink(private, folder)
                    time.sleep(0.05)
                    if kind == 2:
                        os.unlink(folder)
                        os.rename(folder + ".away", folder)
                    else:
                        remove(path)
                        # A new version each time, already old enough to copy.
                        put(path, files[rel], old + swaps[0] + 1)
                    swaps[0] += 1
                except OSError:
                    pass
                time.sleep(rnd.random() * 0.05)

        t = threading.Thread(target=swapper)
        t.start()
        try:
            end = time.monotonic() + 15
            while time.monotonic() < end:
                started = time.monotonic()
                status = self.prog.api("GET", "/api/status")
                self.assertEqual(status.status, 200)
                self.assertLess(time.monotonic() - started, 2.0, "the service stalled")
                time.sleep(0.5)
        finally:
            stop.set()
            t.join()
        self.assertGreater(swaps[0], 50)

        # Once the source is left alone, every file arrives as it is.
        def settled():
            for rel, data in files.items():
                try:
                    with open(os.path.join(dst, rel), "rb") as f:
                        if f.read() != data:
                            return False
                except OSError:
                    return False
            return True

        wait_for(settled, "the copies to settle", limit=60)
        # Disabling the Job and quitting never wait on a pipe.
        j = self.prog.api("GET", "/api/jobs").json()[0]
        j["enabled"] = False
        started = time.monotonic()
        self.assertEqual(self.prog.api("POST", "/api/jobs", j).status, 200)
        self.assertLess(time.monotonic() - started, 5.0)
        self.assertEqual(self.prog.quit(p), 0)

        # Nothing from outside the source, no device's endless bytes, and no
        # temporary file left behind.
        for dirpath, _, names in os.walk(dst):
            for name in names:
                full = os.path.join(dirpath, name)
                self.assertFalse(name.startswith(".transfer-"), full)
                self.assertLessEqual(os.path.getsize(full), 256 * 1024, full)
                with open(full, "rb") as f:
                    self.assertNotIn(b"secret", f.read(), full)

    def test_a_pipe_as_the_folder_to_check_is_answered(self):
        fifo = os.path.join(self.root, "pipe")
        os.mkfifo(fifo)
        p = self.prog.start_ready()
        a = self.prog.api("POST", "/api/check",
                          {"source": fifo, "destination": os.path.join(self.root, "out")})
        self.assertEqual(a.status, 200)
        self.assertEqual(a.json()["sourceOk"], False)
        self.assertEqual(self.prog.quit(p), 0)

    def test_folders_that_lead_into_each_other_are_refused(self):
        src = os.path.join(self.root, "in")
        other = os.path.join(self.root, "other")
        os.makedirs(os.path.join(src, "sub"))
        os.makedirs(other)
        os.symlink(os.path.join(src, "sub"), os.path.join(self.root, "into-source"))
        p = self.prog.start_ready()
        a = self.prog.api("POST", "/api/jobs",
                          self.job("Loop", src, os.path.join(self.root, "into-source")))
        self.assertEqual((a.status, a.text()), (400, "destination cannot be inside source\n"))
        self.assertEqual(self.prog.api("POST", "/api/jobs", self.job("A", src, other)).status, 200)
        a = self.prog.api("POST", "/api/jobs", self.job("B", other, os.path.join(src, "sub")))
        self.assertEqual(a.status, 400)
        self.assertIn("jobs would copy into each other", a.text())
        self.assertEqual(len(self.prog.api("GET", "/api/jobs").json()), 1)
        self.assertEqual(self.prog.quit(p), 0)


def main():
    base.run(__doc__)


if __name__ == "__main__":
    main()
