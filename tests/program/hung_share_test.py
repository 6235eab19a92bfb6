#!/usr/bin/env python3
"""Whole-program tests of a share that stops answering, as a hard-mounted
NFS or SMB share does when the NAS sleeps or the VPN drops: a FUSE folder
(tests/wine/dropfs.c) whose server is stopped, so that every call into it
waits. The program must go on answering: other Jobs' changes, the disabling
of the Job on the share, the page, and the quit, after which a new start
works while the share is still silent. Needs /dev/fuse, gcc and libfuse3
(scripts/deps.sh program); skipped where FUSE cannot be mounted.

Usage: hung_share_test.py BRANTEL [unittest arguments]
"""

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import program_test as base
from program_test import ProgramTest, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
DROPFS = os.path.join(HERE, "..", "wine", "dropfs.c")
OLD = time.time_ns() - 3600 * 10**9
# How long any answer may take while the share is silent: the look at the
# saved Job's folders and the wait for its worker are bounded well below it.
ANSWER_LIMIT = 8.0
QUIT_LIMIT = 15.0


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(OLD, OLD))


class Share:
    """A FUSE folder over a backing folder; stop() silences its server."""

    def __init__(self, root):
        self.backing = os.path.join(root, "backing")
        self.control = os.path.join(root, "control")
        self.mnt = os.path.join(root, "share")
        for d in (self.backing, self.control, self.mnt):
            os.makedirs(d)
        exe = os.path.join(root, "dropfs")
        cc = subprocess.run(["sh", "-c", 'gcc -O2 -o "$0" "$1" $(pkg-config --cflags --libs fuse3)',
                             exe, DROPFS], capture_output=True, text=True)
        if cc.returncode != 0:
            raise unittest.SkipTest("cannot build the FUSE share: " + cc.stderr[:300])
        self.log = open(os.path.join(root, "dropfs.log"), "wb")
        self.proc = subprocess.Popen([exe, self.backing, self.control, self.mnt, "-f"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: os.path.ismount(self.mnt), "the FUSE share", limit=10)
        except AssertionError:
            self.close()
            raise unittest.SkipTest("FUSE cannot be mounted here")

    def stop(self):
        self.proc.send_signal(signal.SIGSTOP)

    def answer(self):
        self.proc.send_signal(signal.SIGCONT)

    def close(self):
        self.answer()
        subprocess.run(["fusermount3", "-u", "-z", self.mnt], capture_output=True)
        subprocess.run(["umount", "-l", self.mnt], capture_output=True)
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


class HungShareTest(ProgramTest):
    def setUp(self):
        super().setUp()
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse")
        self.share = Share(os.path.join(self.root, "nas"))

    def tearDown(self):
        # The program first: its calls into the share end with it.
        self.prog.stop_all()
        self.share.close()
        super().tearDown()

    def job(self, name, source, destination, **extra):
        j = {"name": name, "source": source, "destination": destination,
             "collision": "rename", "recursive": True, "preserve": True,
             "existing": True, "enabled": True}
        j.update(extra)
        return j

    def timed(self, method, path, body=None):
        """An API call while the share is silent: answered, and quickly."""
        started = time.monotonic()
        a = self.prog.api(method, path, body)
        took = time.monotonic() - started
        self.assertLess(took, ANSWER_LIMIT, "%s %s took %.1f s" % (method, path, took))
        return a

    def jobs(self):
        return {j["name"]: j for j in self.prog.api("GET", "/api/jobs").json()}

    def test_a_silent_share_holds_up_no_job_change_and_no_quit(self):
        local_in = os.path.join(self.root, "local-in")
        local_out = os.path.join(self.root, "local-out")
        share_out = os.path.join(self.root, "share-out")
        os.makedirs(local_in)
        p = self.prog.start_ready()
        for j in (self.job("Scans", os.path.join(self.share.mnt, "scans"), share_out),
                  self.job("Invoices", os.path.join(self.share.mnt, "invoices"), share_out + "2"),
                  self.job("Local", local_in, local_out)):
            os.makedirs(j["source"].replace(self.share.mnt, self.share.backing), exist_ok=True)
            a = self.prog.api("POST", "/api/jobs", j)
            self.assertEqual(a.status, 200, a.text())
        put(os.path.join(self.share.backing, "scans", "a.pdf"), b"first")
        wait_for(lambda: os.path.exists(os.path.join(share_out, "a.pdf")), "the share's copy")

        # The NAS sleeps: every call into the share waits from now on, and
        # the share's workers are soon held in one.
        self.share.stop()
        time.sleep(3)

        # Another Job's change, the disabling of a Job on the share, and the
        # page all answer within seconds.
        # The other Job is saved while the disabling is still under way.
        jobs = self.jobs()
        scans = dict(jobs["Scans"], enabled=False)
        disabling = {}
        t = threading.Thread(target=lambda: disabling.update(
            answer=self.prog.api("POST", "/api/jobs", scans), at=time.monotonic()))
        started = time.monotonic()
        t.start()
        time.sleep(0.5)
        local = dict(jobs["Local"], name="Local 2")
        saved = time.monotonic()
        self.assertEqual(self.timed("POST", "/api/jobs", local).status, 200)
        print("\n      another Job was saved in %.2f s" % (time.monotonic() - saved), file=sys.stderr)
        t.join(timeout=60)
        self.assertIn("answer", disabling, "disabling the Job on the share never answered")
        self.assertEqual(disabling["answer"].status, 200, disabling["answer"].text())
        self.assertLess(disabling["at"] - started, ANSWER_LIMIT)
        print("\n      disabling the Job on the silent share answered in %.2f s"
              % (disabling["at"] - started), file=sys.stderr)
        self.assertEqual(self.timed("GET", "/api/status").status, 200)
        self.assertFalse(self.jobs()["Scans"]["enabled"])
        # The local Job still copies.
        put(os.path.join(local_in, "b.txt"), b"local")
        wait_for(lambda: os.path.exists(os.path.join(local_out, "b.txt")), "the local copy")

        # The quit ends the process within seconds, in order.
        started = time.monotonic()
        self.assertEqual(self.timed("POST", "/api/quit").status, 200)
        code = self.prog.wait_end(p, limit=QUIT_LIMIT)
        self.assertEqual(code, 0)
        self.assertLess(time.monotonic() - started, QUIT_LIMIT)
        print("      the quit ended the process in %.2f s" % (time.monotonic() - started),
              file=sys.stderr)
        self.assertFalse(os.path.exists(self.prog.path("session.json")))
        self.assertFalse(os.path.exists(self.prog.path("error.txt")))
        self.assertEqual([n for n in os.listdir(share_out) if n.endswith(".part")], [])

        # A new start works while the share is still silent (the Job
        # "Invoices" is held again at once), and quits again in time.
        p = self.prog.start_ready()
        self.assertEqual(self.timed("GET", "/api/status").status, 200)
        time.sleep(3)  # its worker's first pass is held
        started = time.monotonic()
        self.assertEqual(self.timed("POST", "/api/quit").status, 200)
        self.assertEqual(self.prog.wait_end(p, limit=QUIT_LIMIT), 0)
        print("      after a new start, the quit ended it in %.2f s" % (time.monotonic() - started),
              file=sys.stderr)

        # The share answers again: the Job on it copies what came meanwhile.
        self.share.answer()
        put(os.path.join(self.share.backing, "invoices", "c.pdf"), b"later")
        p = self.prog.start_ready()
        wait_for(lambda: os.path.exists(os.path.join(share_out + "2", "c.pdf")),
                 "the copy once the share answers")
        self.assertEqual(self.prog.quit(p), 0)
        # An orderly end folds the copy records of the run into state.json.
        journal = self.prog.path("state.journal")
        self.assertFalse(os.path.exists(journal) and os.path.getsize(journal) > 0,
                         "the copy state's journal was left unfolded")


def main():
    base.run(__doc__)


if __name__ == "__main__":
    main()
