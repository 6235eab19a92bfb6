#!/usr/bin/env python3
"""Whole-program tests of the copy engine in shared use: folders that
another account swaps for links, a destination disk that is unmounted, a
destination that is the source under another name through a bind mount,
two Jobs closed into a loop by links placed after saving, a target path
longer than the system looks up at once, and a Job moved to a new
destination. Mounts are made in a mount namespace of the test's own
(unshare -m), so they need root or a user namespace.

Usage: shared_use_test.py BRANTEL [unittest arguments]
"""

import os
import subprocess
import sys
import time
import unittest

import program_test as base
from program_test import ProgramTest, wait_for

OLD = time.time_ns() - 3600 * 10**9


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(OLD, OLD))


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def everything_below(folder):
    out = []
    for here, dirs, files in os.walk(folder):
        out += [os.path.relpath(os.path.join(here, f), folder) for f in files]
    return sorted(out)


class SharedUseTest(ProgramTest):
    def job(self, name, source, destination, **extra):
        j = {"name": name, "source": source, "destination": destination,
             "collision": "rename", "recursive": True, "preserve": True,
             "existing": True, "enabled": True}
        j.update(extra)
        return j

    def save(self, j, status=200):
        a = self.prog.api("POST", "/api/jobs", j)
        self.assertEqual(a.status, status, a.text())
        return a

    def messages(self):
        return [e.get("message", "") for e in self.prog.api("GET", "/api/activity").json()]

    def copied(self):
        return [e for e in self.prog.api("GET", "/api/activity").json()
                if e.get("code") == "copied"]

    def test_a_destination_swapped_for_a_link_or_unmounted_gets_nothing(self):
        src = os.path.join(self.root, "in")
        team = os.path.join(self.root, "team")
        disk = os.path.join(self.root, "disk")
        private = os.path.join(self.root, "home", ".ssh")
        for d in (src, team, disk, private):
            os.makedirs(d)
        mount("-t", "tmpfs", "-o", "size=4m", "tmpfs", disk)
        out = os.path.join(team, "out")
        os.makedirs(out)
        put(os.path.join(src, "a.txt"), b"a")
        p = self.prog.start_ready()
        self.save(self.job("Team", src, out))
        self.save(self.job("Disk", src, disk))
        wait_for(lambda: len(self.copied()) == 2, "both copies")

        # Another account renames the team's folder away and puts a link to
        # the user's private folder in its place; the disk is unmounted,
        # which leaves its bare mount point on the system disk.
        os.rename(out, out + ".away")
        os.symlink(private, out)
        subprocess.run(["umount", disk], check=True)
        put(os.path.join(src, "authorized_keys"), b"ssh-ed25519 AAAA... intruder\n")
        wait_for(lambda: sum("is not the folder that was set up" in m
                             for m in self.messages()) >= 2, "both refusals")
        time.sleep(5)
        self.assertEqual(os.listdir(private), [])
        self.assertEqual(os.listdir(disk), [])
        self.assertIn(out + " is not the folder that was set up", self.messages())
        self.assertIn(disk + " is not the folder that was set up", self.messages())
        issues = self.prog.api("GET", "/api/issues").json()
        self.assertEqual(len(issues), 2, issues)

        # Another disk mounted there is not the disk set up either.
        mount("-t", "tmpfs", "-o", "size=4m", "tmpfs", disk)
        time.sleep(4)
        self.assertEqual(os.listdir(disk), [])
        self.assertEqual(self.prog.quit(p), 0)

    def test_a_missing_destination_is_not_made_again(self):
        src = os.path.join(self.root, "in")
        media = os.path.join(self.root, "media")
        os.makedirs(src)
        os.makedirs(media)
        mount("-t", "tmpfs", "-o", "size=4m", "tmpfs", media)
        dst = os.path.join(media, "backup")
        put(os.path.join(src, "a.txt"), b"a")
        p = self.prog.start_ready()
        self.save(self.job("Backup", src, dst))
        wait_for(lambda: len(self.copied()) == 1, "the first copy")
        subprocess.run(["umount", media], check=True)
        put(os.path.join(src, "b.txt"), b"b")
        wait_for(lambda: dst + " is missing: is the drive or share connected?" in self.messages(),
                 "the missing destination reported")
        time.sleep(4)
        self.assertFalse(os.path.exists(dst))
        self.assertEqual(len(self.copied()), 1)
        self.assertEqual(self.prog.quit(p), 0)

    def test_loops_by_identity_are_refused(self):
        src = os.path.join(self.root, "in")
        alias = os.path.join(self.root, "alias")
        os.makedirs(src)
        os.makedirs(alias)
        # The source under another name, which no link shows.
        mount("--bind", src, alias)
        p = self.prog.start_ready()
        a = self.save(self.job("Bind", src, os.path.join(alias, "out")), 400)
        self.assertEqual(a.text(), "destination cannot be inside source\n")

        # Two Jobs saved apart, closed into a loop by links placed afterwards.
        one, two = os.path.join(self.root, "one"), os.path.join(self.root, "two")
        os.makedirs(one)
        os.makedirs(two)
        self.save(self.job("One", one, os.path.join(self.root, "one-out")))
        self.save(self.job("Two", two, os.path.join(self.root, "two-out")))
        os.symlink(two, os.path.join(self.root, "one-out"))
        os.symlink(one, os.path.join(self.root, "two-out"))
        put(os.path.join(one, "seed.txt"), b"seed")
        wait_for(lambda: any("jobs would copy into each other" in m for m in self.messages()),
                 "the loop reported")
        time.sleep(5)
        self.assertLessEqual(len(everything_below(one)) + len(everything_below(two)), 3,
                             everything_below(one) + everything_below(two))
        self.assertEqual(self.prog.quit(p), 0)

    def test_a_long_target_path_is_copied_once(self):
        src = os.path.join(self.root, "in")
        deep = os.path.join(self.root, "out")
        while len(deep) < 3900:
            deep = os.path.join(deep, "d" * 200)
        os.makedirs(deep)
        put(os.path.join(src, "s" * 250, "t" * 250, "scan.pdf"), b"%PDF")
        p = self.prog.start_ready()
        self.save(self.job("Deep", src, deep))
        wait_for(lambda: len(self.copied()) == 1, "the copy")
        time.sleep(8)
        self.assertEqual(len(self.copied()), 1)
        self.assertEqual(self.prog.quit(p), 0)

    def test_a_new_destination_receives_the_jobs_files(self):
        src = os.path.join(self.root, "in")
        first, second = os.path.join(self.root, "first"), os.path.join(self.root, "second")
        for i in range(3):
            put(os.path.join(src, "f%d.txt" % i), b"%d" % i)
        p = self.prog.start_ready()
        j = self.job("Move", src, first)
        self.save(j)
        wait_for(lambda: len(os.listdir(first)) == 3 if os.path.isdir(first) else False,
                 "the first destination")
        j["id"] = self.prog.api("GET", "/api/jobs").json()[0]["id"]
        j["destination"] = second
        self.save(j)
        wait_for(lambda: os.path.isdir(second) and len(os.listdir(second)) == 3,
                 "the new destination")
        self.assertEqual(self.prog.quit(p), 0)


def main():
    base.run(__doc__)


if __name__ == "__main__":
    main()
