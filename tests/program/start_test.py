#!/usr/bin/env python3
"""Whole-program tests of how a start begins and how the process ends: whom
the page address (with its token) may be sent to, which data folders the
program refuses, the system's requests to end the process, exit statuses.

Usage: start_test.py BRANTEL [unittest arguments]

Runs listeners and the program as other users: it needs root.
"""

import json
import os
import pwd
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

import program_test as base
from program_test import (BUSY, HOST, ORIGIN, PORT, PREFIX, FakeInstance, ProgramTest,
                          port_free, snapshot, wait_for)

FOREIGN = "port 17682 is used by another program or another user's session"
NOBODY = 65534
# A user that the passwd database does not know: no home folder either.
HOMELESS = 4741
TOKEN = "5" * 32
# An interpreter that other users may run (one under root's home is not).
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# A page that looks like the program's, served by another account; every
# request line and header it receives goes to the log file.
SQUATTER = r"""
import http.server, socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
log = sys.argv[3]
class Server(http.server.HTTPServer):
    address_family = family
    allow_reuse_address = True
    def server_bind(self):
        if family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()
class Handler(http.server.BaseHTTPRequestHandler):
    def record(self):
        with open(log, "a") as f:
            f.write(self.requestline + "\n" + str(self.headers) + "\n")
    def answer(self):
        self.record()
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            with open(log, "a") as f:
                f.write(self.rfile.read(n).decode("latin-1") + "\n")
        body = b'<!doctype html><h1 id="appTitle">Brantel</h1>'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = answer
    do_POST = answer
    def log_message(self, *args):
        pass
Server((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
"""


def as_user(uid):
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return drop


def run_log(prog, p):
    """What the start p wrote to its output."""
    with open(os.path.join(prog.root, "run%d.log" % prog.procs.index(p)), "rb") as f:
        return f.read().decode("utf-8", "replace")


class StartTest(ProgramTest):
    def squat(self, address, uid=NOBODY):
        """Another account's program on the port, dressed as the page."""
        spot = os.path.join(self.root, "squatter")
        os.makedirs(spot, exist_ok=True)
        os.chmod(self.root, 0o755)
        os.chmod(spot, 0o777)
        script = os.path.join(spot, "squatter.py")
        with open(script, "w") as f:
            f.write(SQUATTER)
        log = os.path.join(spot, "requests.log")
        p = subprocess.Popen([SYSTEM_PYTHON, script, address, str(PORT), log],
                             preexec_fn=as_user(uid), stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.kill(), p.wait()))

        def answers():
            if p.poll() is not None:
                raise AssertionError("the squatter ended with %s" % p.returncode)
            try:
                with socket.create_connection((HOST, PORT), timeout=1):
                    return True
            except OSError:
                return False

        wait_for(answers, "the squatter to listen")
        return log

    def write_session(self, url):
        os.makedirs(self.prog.data, mode=0o700, exist_ok=True)
        with open(self.prog.path("session.json"), "w") as f:
            json.dump({"url": url}, f)

    def run_quit(self):
        return subprocess.run([base.BRANTEL, "--quit"], env=self.prog.env, cwd=self.root,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)


class ForeignPortTest(StartTest):
    def test_another_users_listener_never_gets_the_token(self):
        want = FOREIGN + ": its listener belongs to user nobody (uid %d)" % NOBODY
        for address in ("127.0.0.1", "0.0.0.0", "::"):
            with self.subTest(address=address):
                shutil_rmtree(self.prog.lad)
                self.write_session(PREFIX + TOKEN)
                log = self.squat(address)
                p = self.prog.start()
                self.assertEqual(self.prog.wait_end(p, limit=15), 1)
                with open(self.prog.path("error.txt")) as f:
                    self.assertEqual(f.read(), want)
                self.assertIn(want, run_log(self.prog, p))
                self.assertEqual(self.prog.opened(), [])
                self.assertFalse(os.path.exists(self.prog.path("open.html")))

                q = self.run_quit()
                self.assertEqual(q.returncode, 1)
                self.assertEqual(q.stderr.decode(), "brantel --quit: " + want + "\n")

                seen = open(log).read() if os.path.exists(log) else ""
                self.assertNotIn(TOKEN, seen)
                self.doCleanups()
                wait_for(port_free, "the port to be free again")


def shutil_rmtree(path):
    import shutil
    shutil.rmtree(path, ignore_errors=True)


class DataFolderTest(StartTest):
    def test_no_home_never_uses_a_folder_prepared_in_the_working_folder(self):
        # A world-writable working folder where another account prepared
        # Brantel/ with a link to the user's own file.
        os.chmod(self.root, 0o755)
        shared = os.path.join(self.root, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        planted = os.path.join(shared, "Brantel")
        os.makedirs(planted)
        victim = os.path.join(self.root, "victim.txt")
        with open(victim, "w") as f:
            f.write("the user's own file\n")
        os.chown(victim, HOMELESS, HOMELESS)
        os.symlink(victim, os.path.join(planted, "activity.jsonl"))
        with open(os.path.join(planted, "jobs.json"), "w") as f:
            f.write("[]")
        for n in (planted, os.path.join(planted, "jobs.json")):
            os.lchown(n, NOBODY, NOBODY)
        os.lchown(os.path.join(planted, "activity.jsonl"), NOBODY, NOBODY)
        os.chmod(planted, 0o777)
        before = snapshot(planted), sorted(os.listdir(planted))

        env = {k: v for k, v in self.prog.env.items()
               if k not in ("HOME", "XDG_CONFIG_HOME", "LOCALAPPDATA", "APPDATA")}
        self.assertRaises(KeyError, pwd.getpwuid, HOMELESS)
        log = os.path.join(self.root, "homeless.log")
        with open(log, "wb") as out:
            p = subprocess.Popen([base.BRANTEL], env=env, cwd=shared, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT,
                                 preexec_fn=as_user(HOMELESS))
        self.prog.procs.append(p)
        self.assertEqual(self.prog.wait_end(p, limit=15), 1)
        with open(log) as f:
            self.assertIn("no data folder", f.read())
        self.assertEqual((snapshot(planted), sorted(os.listdir(planted))), before)
        with open(victim) as f:
            self.assertEqual(f.read(), "the user's own file\n")
        self.assertEqual(os.listdir(shared), ["Brantel"])

    def test_a_folder_or_file_that_others_can_change_is_refused_and_left_alone(self):
        data = self.prog.data
        victim = os.path.join(self.root, "victim.txt")
        jobs = self.prog.path("jobs.json")
        activity = self.prog.path("activity.jsonl")
        cases = [
            ("the folder writable by others", lambda: os.chmod(data, 0o777),
             "data folder refused: other users may write " + data),
            ("the folder writable by its group", lambda: os.chmod(data, 0o770),
             "data folder refused: other users may write " + data),
            ("the folder another user's", lambda: os.chown(data, NOBODY, NOBODY),
             "data folder refused: %s belongs to user nobody (uid %d)" % (data, NOBODY)),
            ("the log a link", lambda: os.symlink(victim, activity),
             "data file refused: %s is a link" % activity),
            ("the Jobs another user's", lambda: os.chown(jobs, NOBODY, NOBODY),
             "data file refused: %s belongs to user nobody (uid %d)" % (jobs, NOBODY)),
            ("the Jobs writable by others", lambda: os.chmod(jobs, 0o666),
             "data file refused: other users may write " + jobs),
        ]
        for name, spoil, want in cases:
            with self.subTest(name):
                shutil_rmtree(self.prog.lad)
                os.makedirs(data, mode=0o700)
                with open(jobs, "w") as f:
                    f.write("[]")
                with open(victim, "w") as f:
                    f.write("mine\n")
                spoil()
                before = snapshot(data), sorted(os.listdir(data))
                p = self.prog.start()
                self.assertEqual(self.prog.wait_end(p, limit=15), 1)
                self.assertIn(want, run_log(self.prog, p))
                self.assertEqual((snapshot(data), sorted(os.listdir(data))), before)
                with open(victim) as f:
                    self.assertEqual(f.read(), "mine\n")
                wait_for(port_free, "the port to be free again")


class StopSignalTest(StartTest):
    def test_the_browser_takes_the_signals_that_end_a_program(self):
        # A stand-in launcher that notes which signals it starts with
        # blocked (a shell would clear them first).
        blocked = os.path.join(self.root, "blocked.txt")
        launcher = os.path.join(self.root, "bin", "xdg-open")
        with open(launcher, "w") as f:
            f.write("#!%s\nimport re, sys\n" % SYSTEM_PYTHON +
                    "mask = re.search(r'SigBlk:\\s*(\\w+)', open('/proc/self/status').read())\n"
                    "open(%r, 'a').write(mask.group(1) + '\\n')\n" % blocked +
                    "open(%r, 'a').write(sys.argv[1] + '\\n')\n" % self.prog.opened_file)
        p = self.prog.start_ready()
        wait_for(lambda: os.path.exists(blocked) and open(blocked).read(), "the launcher")
        with open(blocked) as f:
            self.assertEqual(int(f.read().strip(), 16), 0)
        self.assertEqual(self.prog.quit(p), 0)

    def test_the_systems_requests_to_end_close_in_order(self):
        cases = [
            ("SIGTERM", [signal.SIGTERM]),
            ("SIGINT", [signal.SIGINT]),
            ("SIGHUP", [signal.SIGHUP]),
            ("SIGTERM, then more during the shutdown",
             [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGTERM]),
        ]
        checkpoint = self.prog.path("activity-checkpoint.json")
        for name, signals in cases:
            with self.subTest(name):
                p = self.prog.start_ready()
                if os.path.exists(checkpoint):
                    os.remove(checkpoint)
                for s in signals:
                    p.send_signal(s)
                self.assertEqual(self.prog.wait_end(p), 0)
                self.assertTrue(os.path.exists(checkpoint), "no checkpoint written")
                for gone in ("session.json", "open.html", "open-errors.html", "error.txt"):
                    self.assertFalse(os.path.exists(self.prog.path(gone)), gone)
                self.assertTrue(port_free())


class ExitStatusTest(StartTest):
    def test_failed_starts_end_with_one_and_orderly_ends_with_zero(self):
        # Busy port: a program of the user's own that is not the instance.
        self.write_session(PREFIX + TOKEN)
        fake = FakeInstance(200, b"<h1>something else</h1>")
        try:
            p = self.prog.start()
            self.assertEqual(self.prog.wait_end(p), 1)
        finally:
            fake.close()
        with open(self.prog.path("error.txt")) as f:
            self.assertTrue(f.read().startswith(BUSY))
        wait_for(port_free, "the port to be free again")

        # Jobs that do not load.
        shutil_rmtree(self.prog.lad)
        os.makedirs(self.prog.data, mode=0o700)
        with open(self.prog.path("jobs.json"), "w") as f:
            f.write("{not json")
        p = self.prog.start()
        self.assertEqual(self.prog.wait_end(p), 1)
        self.assertTrue(os.path.exists(self.prog.path("error.txt")))
        wait_for(port_free, "the port to be free again")

        # A hand-off, a --quit and the quit it asks for: all orderly.
        shutil_rmtree(self.prog.lad)
        p = self.prog.start_ready()
        second = self.prog.start()
        self.assertEqual(self.prog.wait_end(second), 0)
        q = self.run_quit()
        self.assertEqual((q.returncode, q.stderr), (0, b""))
        self.assertEqual(self.prog.wait_end(p), 0)
        # Nothing runs: --quit has nothing to do, and says so with 0.
        self.assertEqual(self.run_quit().returncode, 0)


def main():
    base.run(__doc__)


if __name__ == "__main__":
    main()
