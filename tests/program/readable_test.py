#!/usr/bin/env python3
"""Whole-program tests of what a copy looks like to the people who use it:
a sparse file arrives sparse on a small disk, a file that cannot fit is
refused without filling the disk at every retry, copies are readable by
those who share the destination folder (the umask, a default ACL), and a
verified copy goes on when no thread can be started.

Usage: readable_test.py BRANTEL [unittest arguments]

The tests mount small tmpfs disks, so the file runs itself again in a mount
namespace of its own (unshare -m), and run the program as other users: it
needs root.
"""

import hashlib
import os
import resource
import shutil
import subprocess
import sys
import threading
import time
import unittest

import program_test as base
from program_test import ProgramTest, wait_for

GiB = 1 << 30
MiB = 1 << 20
# Users that own nothing on this machine: the program's, and two readers.
OWNER, READER, STRANGER = 4731, 4732, 4733
OLD = time.time_ns() - 3600 * 10**9  # a modification time old enough to copy


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def allocated(path):
    return os.stat(path).st_blocks * 512


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(8 * MiB)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)


def as_user(uid, umask=0o022, nproc=None):
    """What setpriv --reuid=uid --regid=uid --clear-groups does, with a umask
    and a limit of the user's processes and threads (RLIMIT_NPROC)."""
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
        os.umask(umask)
        if nproc is not None:
            resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
    return drop


def job(name, src, dst, sha=False):
    return {"id": "", "name": name, "source": src, "destination": dst, "extensions": "",
            "recursive": True, "preserve": True, "collision": "overwrite", "sha": sha,
            "existing": True, "enabled": True}


def note(text):
    """A measurement, for the reader of the test's output."""
    sys.stderr.write("  measured: %s\n" % text)


class ReadableTest(ProgramTest):
    def setUp(self):
        super().setUp()
        self.mounts = []

    def tearDown(self):
        self.prog.stop_all()
        for m in self.mounts:
            subprocess.run(["umount", "-l", m])
        super().tearDown()

    def mount_tmpfs(self, path, size):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "none", path],
                       check=True)
        self.mounts.append(path)

    def add_job(self, j):
        a = self.prog.api("POST", "/api/jobs", j)
        self.assertEqual(a.status, 200, a.text())

    def events(self, code):
        return [e for e in self.prog.api("GET", "/api/activity").json() if e.get("code") == code]

    def test_a_sparse_file_arrives_sparse_on_a_small_disk(self):
        src = os.path.join(self.root, "in")
        dst = os.path.join(self.root, "out")
        os.makedirs(src)
        self.mount_tmpfs(dst, 300 * MiB)
        name = os.path.join(src, "disk.img")
        with open(name, "wb") as f:
            for at in (0, GiB + 12345, 2 * GiB - 4096):
                f.seek(at)
                f.write(os.urandom(4096))
            f.truncate(2 * GiB)
        os.utime(name, ns=(OLD, OLD))
        self.assertLess(allocated(name), MiB, "the source's disk keeps no holes")
        free_before = free_bytes(dst)

        p = self.prog.start_ready()
        self.add_job(job("Images", src, dst, sha=True))
        target = os.path.join(dst, "disk.img")
        wait_for(lambda: self.events("copied") or self.events("transferFailed"), "the copy",
                 limit=120)
        self.assertEqual(self.events("transferFailed"), [])
        self.assertEqual(os.path.getsize(target), 2 * GiB)
        self.assertLess(allocated(target), MiB)
        self.assertEqual(digest(target), digest(name))
        self.assertEqual(sorted(os.listdir(dst)), ["disk.img"])
        note("2 GiB sparse file into a 300 MiB tmpfs: copied, %d bytes allocated, "
             "free %d -> %d bytes" % (allocated(target), free_before, free_bytes(dst)))
        self.assertEqual(self.prog.quit(p), 0)

    def test_a_file_that_cannot_fit_is_refused_without_filling_the_disk(self):
        src = os.path.join(self.root, "in")
        dst = os.path.join(self.root, "out")
        os.makedirs(src)
        self.mount_tmpfs(dst, 64 * MiB)
        name = os.path.join(src, "big.bin")
        with open(name, "wb") as f:
            for _ in range(100):
                f.write(b"\xa5" * MiB)
        os.utime(name, ns=(OLD, OLD))
        free_before = free_bytes(dst)

        # The free space, watched all the while the program tries.
        lowest = [free_before]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                lowest[0] = min(lowest[0], free_bytes(dst))
                time.sleep(0.002)

        t = threading.Thread(target=watch)
        t.start()
        try:
            p = self.prog.start_ready()
            self.add_job(job("Big", src, dst))
            # The first attempt and two retries (after 2 and 4 seconds).
            failed = wait_for(lambda: len(self.events("transferFailed")) >= 3 and
                              self.events("transferFailed"), "three attempts", limit=60)
        finally:
            stop.set()
            t.join()
        want = "not enough space in %s: needs 100 MB, 64 MB free" % dst
        for e in failed:
            self.assertEqual(e.get("message"), want)
        self.assertEqual(lowest[0], free_before)
        self.assertEqual(os.listdir(dst), [])
        note("100 MiB file into a 64 MiB tmpfs, %d attempts: free %d, lowest %d, after %d "
             "bytes; \"%s\"" % (len(failed), free_before, lowest[0], free_bytes(dst), want))
        self.assertEqual(self.prog.quit(p), 0)

    def start_as(self, uid, umask=0o022, nproc=None):
        for dirpath, dirs, files in os.walk(self.root):
            for n in [dirpath] + [os.path.join(dirpath, x) for x in dirs + files]:
                os.lchown(n, uid, uid)
        os.chmod(self.root, 0o755)
        return self.prog.start_ready(preexec=as_user(uid, umask, nproc))

    def readable_by(self, uid, path):
        r = subprocess.run(["cat", path], preexec_fn=as_user(uid), stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        return r.returncode == 0

    def test_copies_are_readable_by_those_who_share_the_folder(self):
        if shutil.which("setfacl") is None:
            self.skipTest("setfacl (Debian package acl) is not installed")
        plain_src, plain_dst = os.path.join(self.root, "in"), os.path.join(self.root, "team")
        acl_src, acl_dst = os.path.join(self.root, "in-acl"), os.path.join(self.root, "acl")
        for d in (plain_src, plain_dst, acl_src, acl_dst):
            os.makedirs(d)
        # The folder shares its files with READER alone.
        subprocess.run(["setfacl", "-d", "-m", "u::rwx,u:%d:r,g::-,m::r,o::-" % READER, acl_dst],
                       check=True)
        content = os.urandom(100000)
        for d in (plain_src, acl_src):
            with open(os.path.join(d, "report.pdf"), "wb") as f:
                f.write(content)
            os.utime(os.path.join(d, "report.pdf"), ns=(OLD, OLD))

        p = self.start_as(OWNER, umask=0o022)
        self.add_job(job("Team", plain_src, plain_dst))
        self.add_job(job("Acl", acl_src, acl_dst, sha=True))
        plain, shared = os.path.join(plain_dst, "report.pdf"), os.path.join(acl_dst, "report.pdf")
        wait_for(lambda: len(self.events("copied")) == 2, "the copies")
        for path in (plain, shared):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content)
            self.assertEqual(os.stat(path).st_uid, OWNER)
        self.assertEqual(oct(os.stat(plain).st_mode & 0o7777), oct(0o644))
        self.assertTrue(self.readable_by(READER, plain))
        self.assertTrue(self.readable_by(STRANGER, plain))
        acl = subprocess.run(["getfacl", "-cp", shared], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
        self.assertIn("user:%d:r--" % READER, acl)
        self.assertEqual(oct(os.stat(shared).st_mode & 0o7777), oct(0o640))
        self.assertTrue(self.readable_by(READER, shared))
        self.assertFalse(self.readable_by(STRANGER, shared))
        note("as uid %d with umask 022: copy mode %s, readable by uid %d; with a default ACL: "
             "mode %s, ACL %s" % (OWNER, oct(os.stat(plain).st_mode & 0o7777), STRANGER,
                                   oct(os.stat(shared).st_mode & 0o7777),
                                   ",".join(acl.split())))
        self.assertEqual(self.prog.quit(p), 0)

    def test_a_verified_copy_goes_on_at_a_thread_limit(self):
        src, dst = os.path.join(self.root, "in"), os.path.join(self.root, "out")
        os.makedirs(src)
        os.makedirs(dst)
        limit = 64
        p = self.start_as(OWNER, nproc=limit)
        self.add_job(job("Verified", src, dst, sha=True))
        time.sleep(1.5)  # the worker and the service have their threads by now

        def threads():
            with open("/proc/%d/status" % p.pid) as f:
                for line in f:
                    if line.startswith("Threads:"):
                        return int(line.split()[1])

        # Other processes of the program's user take what is left, so that
        # the program cannot start one more thread.
        n = threads()
        sleepers = [subprocess.Popen(["sleep", "600"], preexec_fn=as_user(OWNER))
                    for _ in range(limit - n)]
        try:
            content = os.urandom(24 * MiB)
            name = os.path.join(src, "big.bin")
            with open(name, "wb") as f:
                f.write(content)
            os.utime(name, ns=(OLD, OLD))
            target = os.path.join(dst, "big.bin")

            def copied():
                self.assertIsNone(p.poll(), "the program ended")
                if not os.path.exists(target) or os.path.getsize(target) != len(content):
                    return False
                with open(target, "rb") as f:
                    return f.read() == content

            wait_for(copied, "the copy")
            time.sleep(1)
            self.assertIsNone(p.poll(), "the program ended")
        finally:
            for s in sleepers:
                s.kill()
                s.wait()
        note("verified 24 MiB copy with no thread to spare (RLIMIT_NPROC %d, the program's "
             "%d threads and %d other processes): copied, program still running"
             % (limit, n, len(sleepers)))
        self.assertEqual(self.prog.quit(p), 0)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if os.environ.get("BRANTEL_READABLE_NS") != "1":
        # Mounts made here stay here, and go with the namespace.
        env = dict(os.environ, BRANTEL_READABLE_NS="1")
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env)
    base.BRANTEL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
