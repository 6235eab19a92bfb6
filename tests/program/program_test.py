#!/usr/bin/env python3
"""Whole-program tests: the real brantel program with its own data folder
(through LOCALAPPDATA) and a stand-in `xdg-open` first on PATH that records
every argument it is given and, for a file, the address that the file
forwards the browser to.

Usage: program_test.py BRANTEL [unittest arguments]

The program holds the fixed port 127.0.0.1:17682, so one run of this file
holds it for its tests one after another. CTest runs every suite in a network
namespace of its own (netns.sh), where the suites run side by side and meet
no instance that the user runs; run by hand, the file shares the machine's.
"""

import concurrent.futures
import fcntl
import http.client
import http.server
import json
import os
import resource
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BRANTEL = None  # set from the command line
HOST = "127.0.0.1"
PORT = 17682
SERVICE = "127.0.0.1:17682"
ORIGIN = "http://127.0.0.1:17682"
PREFIX = "http://127.0.0.1:17682/?key="
BUSY = "port 17682 busy; close the previous instance: "
# How long the tests wait for things that take a moment: start-up, shutdown,
# a copy. Generous, since the machine may be busy; nothing is timed.
PATIENCE = 30.0


def wait_for(condition, what, limit=PATIENCE):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


def port_free():
    """Whether a listener could claim the port now, as the program does:
    connections of an ended instance lingering in TIME-WAIT do not count."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((HOST, PORT))
            return True
        except OSError:
            return False


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as sent
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)


def request(method, path, token=None, host=SERVICE, origin=None, body=None, headers=()):
    """One request on a fresh connection, with exactly the headers given."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=PATIENCE)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not None:
            conn.putheader("Host", host)
        if token is not None:
            conn.putheader("X-App-Token", token)
        if origin is not None:
            conn.putheader("Origin", origin)
        for k, v in headers:
            conn.putheader(k, v)
        data = None
        if body is not None:
            data = body.encode("utf-8") if isinstance(body, str) else body
            conn.putheader("Content-Type", "application/json")
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        r = conn.getresponse()
        return Answer(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def raw_exchange(data, limit=PATIENCE):
    """Sends bytes as they are and returns everything until the server closes
    or stays silent for a second after answering."""
    with socket.create_connection((HOST, PORT), timeout=limit) as s:
        s.sendall(data)
        s.settimeout(1.0)
        got = b""
        while True:
            try:
                part = s.recv(65536)
            except socket.timeout:
                if got:
                    break
                continue
            except ConnectionResetError:
                break
            if not part:
                break
            got += part
        return got


# The stand-in launcher: records its argument, and what a file: argument
# forwards to (the address of its refresh, as the browser would follow it).
LAUNCHER = r"""#!/bin/sh
printf '%s\n' "$1" >> "{args}"
case "$1" in
  file://*) sed -n 's/.*http-equiv="refresh" content="0;url=\([^"]*\)".*/\1/p' "${{1#file://}}" |
              sed 's/&amp;/\&/g' >> "{opened}" ;;
  *) printf '%s\n' "$1" >> "{opened}" ;;
esac
"""


class Program:
    """One data folder, one stand-in browser, any number of starts."""

    def __init__(self, root):
        self.root = root
        self.lad = os.path.join(root, "localappdata")
        self.data = os.path.join(self.lad, "Brantel")
        self.opened_file = os.path.join(root, "opened.txt")
        self.args_file = os.path.join(root, "launcher-args.txt")
        bindir = os.path.join(root, "bin")
        os.makedirs(bindir)
        launcher = os.path.join(bindir, "xdg-open")
        with open(launcher, "w") as f:
            f.write(LAUNCHER.format(args=self.args_file, opened=self.opened_file))
        os.chmod(launcher, 0o755)
        self.env = dict(os.environ)
        self.env["LOCALAPPDATA"] = self.lad
        self.env["PATH"] = bindir + os.pathsep + self.env.get("PATH", "")
        self.procs = []

    def path(self, name):
        return os.path.join(self.data, name)

    def start(self, preexec=None):
        """Starts an instance; preexec runs in the new process before the
        program (limits, another user)."""
        log = open(os.path.join(self.root, "run%d.log" % len(self.procs)), "wb")
        p = subprocess.Popen([BRANTEL], env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, cwd=self.root, preexec_fn=preexec)
        log.close()
        self.procs.append(p)
        return p

    def opened(self):
        """The addresses that the browser was sent to."""
        try:
            with open(self.opened_file) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def launcher_args(self):
        """The arguments that the launcher was given."""
        try:
            with open(self.args_file) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def session_url(self):
        with open(self.path("session.json")) as f:
            return json.load(f)["url"]

    def start_ready(self, preexec=None):
        """Starts an instance and waits until it serves its page and has
        opened it in the browser."""
        before = len(self.opened())
        p = self.start(preexec)

        def serving():
            if p.poll() is not None:
                raise AssertionError("brantel ended with %s at start-up" % p.returncode)
            try:
                url = self.session_url()
                a = request("GET", url[len(ORIGIN):])
                return a.status == 200 and len(self.opened()) > before
            except (OSError, ValueError, KeyError):
                return False

        wait_for(serving, "the instance to serve its page")
        self.url = self.session_url()
        self.token = self.url[len(PREFIX):]
        return p

    def api(self, method, path, body=None):
        origin = ORIGIN if method == "POST" else None
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        return request(method, path, token=self.token, origin=origin, body=body)

    def quit(self, p):
        a = self.api("POST", "/api/quit")
        assert a.status == 200, a.status
        return self.wait_end(p)

    def wait_end(self, p, limit=PATIENCE):
        try:
            return p.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise AssertionError("brantel did not end")

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()


def snapshot(folder):
    """Names, modes and contents of every file below folder."""
    out = {}
    for dirpath, _, files in os.walk(folder):
        for name in files:
            full = os.path.join(dirpath, name)
            st = os.stat(full)
            with open(full, "rb") as f:
                out[os.path.relpath(full, folder)] = (stat.S_IMODE(st.st_mode), st.st_mtime_ns,
                                                      f.read())
    return out


class ProgramTest(unittest.TestCase):
    def setUp(self):
        # Another program on the same network (a developer's instance, a
        # suite run by hand beside this one) may hold the port for a while.
        wait_for(port_free, "port 17682 to be free", limit=900)
        self.root = tempfile.mkdtemp(prefix="brantel-program-")
        self.prog = Program(self.root)

    def tearDown(self):
        self.prog.stop_all()
        shutil.rmtree(self.root, ignore_errors=True)


class StartupTest(ProgramTest):
    def test_start_writes_session_and_opens_the_page(self):
        p = self.prog.start_ready()
        url = self.prog.url
        self.assertRegex(url, "^" + re.escape(PREFIX) + "[0-9a-f]{32}$")
        self.assertEqual(self.prog.opened(), [url])
        session = self.prog.path("session.json")
        self.assertEqual(stat.S_IMODE(os.stat(session).st_mode), 0o600)
        with open(session) as f:
            self.assertEqual(f.read(), '{\n  "url": "%s"\n}' % url)
        self.assertEqual(stat.S_IMODE(os.stat(self.prog.data).st_mode), 0o700)

        page = request("GET", url[len(ORIGIN):])
        self.assertEqual(page.status, 200)
        self.assertIn(b'id="appTitle"', page.body)
        self.assertNotIn(b"@@TOKEN@@", page.body)

        # Without a tray the service runs on and says so.
        status = self.prog.api("GET", "/api/status").json()
        self.assertEqual(status["tray"], False)
        events = self.prog.api("GET", "/api/activity").json()
        warnings = [e for e in events if e.get("code") == "trayUnavailable"]
        self.assertEqual(len(warnings), 1)
        self.assertEqual(warnings[0]["status"], "UYARI")
        test = self.prog.api("POST", "/api/testalert")
        self.assertEqual((test.status, test.text()), (503, "tray unavailable\n"))

        self.assertEqual(self.prog.quit(p), 0)

    def test_new_token_on_every_start(self):
        p = self.prog.start_ready()
        first = self.prog.url
        self.assertEqual(self.prog.quit(p), 0)
        p = self.prog.start_ready()
        self.assertNotEqual(self.prog.url, first)
        self.assertEqual(self.prog.quit(p), 0)

    def test_session_left_by_a_crash_does_no_harm(self):
        os.makedirs(self.prog.data, mode=0o700)
        with open(self.prog.path("session.json"), "w") as f:
            json.dump({"url": PREFIX + "0" * 32}, f)
        p = self.prog.start_ready()
        self.assertNotEqual(self.prog.url, PREFIX + "0" * 32)
        self.assertEqual(self.prog.quit(p), 0)

    def test_quit_removes_session_and_writes_no_error(self):
        p = self.prog.start_ready()
        self.assertEqual(self.prog.quit(p), 0)
        self.assertFalse(os.path.exists(self.prog.path("session.json")))
        self.assertFalse(os.path.exists(self.prog.path("error.txt")))
        self.assertTrue(port_free())

    def test_two_quits_at_once_shut_down_once(self):
        p = self.prog.start_ready()
        barrier = threading.Barrier(2)

        def quit_now():
            barrier.wait()
            try:
                return self.prog.api("POST", "/api/quit").status
            except OSError:
                return None  # the listener was already closed

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(lambda _: quit_now(), range(2)))
        self.assertIn(200, answers)
        self.assertEqual(self.prog.wait_end(p), 0)
        self.assertFalse(os.path.exists(self.prog.path("session.json")))
        self.assertFalse(os.path.exists(self.prog.path("error.txt")))


class GuardTest(ProgramTest):
    def test_guard_end_to_end(self):
        p = self.prog.start_ready()
        t = self.prog.token
        cases = [
            # method, path, host, token header, origin, status, body
            ("GET", "/?key=" + t, SERVICE, None, None, 200, None),
            ("GET", "/?key=" + t, "localhost:17682", None, None, 403, "invalid host\n"),
            ("GET", "/", "evil.example", None, None, 403, "invalid host\n"),
            ("GET", "/?key=" + t, None, None, None, 403, "invalid host\n"),
            ("GET", "/", SERVICE, t, None, 403, "unauthorized\n"),
            ("GET", "/?key=" + t.upper(), SERVICE, None, None, 403, "unauthorized\n"),
            ("GET", "/api/jobs?key=" + t, SERVICE, None, None, 403, "unauthorized\n"),
            ("GET", "/api/status", SERVICE, t.upper(), None, 403, "unauthorized\n"),
            ("GET", "/api/status", SERVICE, t, None, 200, None),
            ("POST", "/api/language", SERVICE, t, None, 403, "invalid origin\n"),
            ("POST", "/api/language", SERVICE, t, ORIGIN + "/", 403, "invalid origin\n"),
            ("POST", "/api/language", SERVICE, t, "http://localhost:17682", 403,
             "invalid origin\n"),
            ("PUT", "/api/jobs", SERVICE, t, "http://evil.example", 405, "method\n"),
            ("DELETE", "/api/jobs", SERVICE, t, None, 405, "method\n"),
            ("PATCH", "/api/alerts", SERVICE, t, None, 405, "method\n"),
            ("HEAD", "/api/status", SERVICE, t, None, 405, ""),
            ("GET", "/api/quit", SERVICE, t, None, 405, "method\n"),
            ("GET", "/index.html", SERVICE, t, None, 404, "404 page not found\n"),
            ("GET", "/index.html", SERVICE, None, None, 403, "unauthorized\n"),
        ]
        for method, path, host, token, origin, status, body in cases:
            with self.subTest(method=method, path=path, host=host, token=token, origin=origin):
                a = request(method, path, token=token, host=host, origin=origin)
                self.assertEqual(a.status, status)
                if body is not None:
                    self.assertEqual(a.text(), body)
                self.assertEqual(a.header("Cache-Control"), "no-store")
                self.assertEqual(a.header("Referrer-Policy"), "no-referrer")
                self.assertEqual(a.header("X-Content-Type-Options"), "nosniff")
        # The refused quit did not close anything.
        self.assertEqual(self.prog.api("GET", "/api/status").status, 200)
        self.assertEqual(self.prog.quit(p), 0)

    def test_a_burst_of_connections_waits_in_the_backlog(self):
        # With the program frozen nothing is accepted, so every connection
        # that completes waits in the listening socket's backlog. A small
        # backlog drops the rest, which then retry after a second or more.
        p = self.prog.start_ready()
        burst = 64
        socks = []
        os.kill(p.pid, signal.SIGSTOP)
        try:
            for _ in range(burst):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", 17682))
                socks.append(s)
            deadline = time.monotonic() + 0.5
            pending = set(socks)
            while pending and time.monotonic() < deadline:
                _, writable, _ = select.select([], list(pending), [], 0.05)
                pending -= {s for s in writable if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0}
            self.assertEqual(burst - len(pending), burst)
        finally:
            os.kill(p.pid, signal.SIGCONT)
            for s in socks:
                s.close()
        self.assertEqual(self.prog.api("GET", "/api/status").status, 200)
        self.assertEqual(self.prog.quit(p), 0)

    def test_redirect_keeps_the_query_and_escapes_the_path(self):
        p = self.prog.start_ready()
        got = raw_exchange(b"GET /x/..//%3F?a=%20 HTTP/1.1\r\nHost: evil\r\nConnection: close\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 301 "), got[:40])
        self.assertIn(b"\r\nLocation: /%3F?a=%20\r\n", got)
        self.assertEqual(self.prog.quit(p), 0)

    def test_malformed_requests_are_refused_without_harm(self):
        p = self.prog.start_ready()
        bad = [
            b"GARBAGE\r\n\r\n",
            b"GET / HTTP/1.1 extra\r\nHost: " + SERVICE.encode() + b"\r\n\r\n",
            b"BREW /api/status HTTP/1.1\r\nHost: " + SERVICE.encode() + b"\r\n\r\n",
            b"GET /api/status HTTP/9.9\r\nHost: " + SERVICE.encode() + b"\r\n\r\n",
            b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: " + SERVICE.encode() + b"\r\n\r\n",
            b"GET /api/status HTTP/1.1\r\nHost: " + SERVICE.encode() + b"\r\nX-Big: " +
            b"b" * 20000 + b"\r\n\r\n",
            b"GET /api/status HTTP/1.1\r\nHost " + SERVICE.encode() + b"\r\n\r\n",
        ]
        for data in bad:
            with self.subTest(data=data[:40]):
                got = raw_exchange(data)
                if got:  # an answer, if any, is a refusal
                    self.assertRegex(got[:13], rb"^HTTP/1.1 4\d\d ")
                self.assertEqual(self.prog.api("GET", "/api/status").status, 200)
        # A request that stops half-way through its header is dropped after
        # the header time limit; the service goes on meanwhile.
        with socket.create_connection((HOST, PORT)) as slow:
            slow.sendall(b"GET /api/status HTTP/1.1\r\nHost: ")
            self.assertEqual(self.prog.api("GET", "/api/status").status, 200)
        self.assertEqual(self.prog.quit(p), 0)

    def test_the_http_layer_answers_whole_and_never_overrides_a_refusal(self):
        p = self.prog.start_ready()
        t = self.prog.token
        host = "Host: %s\r\n" % SERVICE
        token = "X-App-Token: %s\r\n" % t
        origin = "Origin: %s\r\n" % ORIGIN

        def post(path, headers, ctype, body):
            return (("POST %s HTTP/1.1\r\n" % path + headers +
                     "Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (ctype, len(body)))
                    .encode() + body)

        form = b'--b\r\nContent-Disposition: form-data; name="name"\r\n\r\nx\r\n--b--\r\n'
        big = b" " * (2 * 1024 * 1024)
        cases = [
            # request, status, body (or its start for 200)
            (("BREW /api/status HTTP/1.1\r\n" + host + token + "\r\n").encode(), 405,
             b"method\n"),
            (("get /api/status HTTP/1.1\r\n" + host + token + "\r\n").encode(), 405,
             b"method\n"),
            (("GET / HTTP/1.1 extra\r\n" + host + "\r\n").encode(), 400, b"bad request\n"),
            (("GET /api/status HTTP/1.1\r\n" + host + token + "Range: bytes=0-3\r\n\r\n")
             .encode(), 200, b'{"summary":'),
            (("GET /?key=%s HTTP/1.1\r\n" % t + host + "Range: bytes=x\r\n\r\n").encode(),
             200, b"<!doctype html>"),
            (post("/api/jobs", host + token, "application/json", big), 403, b"invalid origin\n"),
            (post("/api/jobs", host + token + origin, "multipart/form-data; boundary=b", form),
             400, b"http: unsupported request body\n"),
            (post("/api/quit", host + token, "multipart/form-data; boundary=b", form), 403,
             b"invalid origin\n"),
        ]
        for data, status, body in cases:
            with self.subTest(request=data[:40]):
                got, fields, rest = head_of(raw_exchange(data))
                self.assertEqual(got, status)
                self.assertIn("content-length", fields)  # a whole answer, the client never hangs
                self.assertEqual(len(rest), int(fields["content-length"]))
                if status == 200:
                    self.assertTrue(rest.startswith(body), rest[:40])
                else:
                    self.assertEqual(rest, body)
                self.assertNotIn("content-range", fields)
                self.assertEqual(fields.get("cache-control"), "no-store")
                self.assertEqual(fields.get("referrer-policy"), "no-referrer")
                self.assertEqual(fields.get("x-content-type-options"), "nosniff")
        # Nothing was done for the refused requests.
        self.assertEqual(self.prog.api("GET", "/api/jobs").body, b"null\n")
        self.assertEqual(self.prog.quit(p), 0)

    def test_quit_with_a_body_it_does_not_read_is_served_once(self):
        for ctype, body in (("application/json", b" " * (2 * 1024 * 1024)),
                            ("multipart/form-data; boundary=b",
                             b'--b\r\nContent-Disposition: form-data; name="x"\r\n\r\ny\r\n--b--\r\n')):
            with self.subTest(ctype=ctype):
                p = self.prog.start_ready()
                data = ("POST /api/quit HTTP/1.1\r\nHost: %s\r\nX-App-Token: %s\r\nOrigin: %s\r\n"
                        "Content-Type: %s\r\nContent-Length: %d\r\n\r\n"
                        % (SERVICE, self.prog.token, ORIGIN, ctype, len(body))).encode() + body
                status, fields, rest = head_of(raw_exchange(data))
                self.assertEqual((status, rest), (200, b'{"ok":true}\n'))
                self.assertEqual(self.prog.wait_end(p), 0)
                self.assertFalse(os.path.exists(self.prog.path("error.txt")))

    def test_oversized_body_is_400_not_413(self):
        p = self.prog.start_ready()
        a = self.prog.api("POST", "/api/jobs", " " * 65537)
        self.assertEqual((a.status, a.text()), (400, "http: request body too large\n"))
        a = self.prog.api("POST", "/api/jobs", '{"name":"x","enabled":"yes"}')
        self.assertEqual(a.status, 400)
        self.assertEqual(self.prog.api("GET", "/api/jobs").body, b"null\n")
        self.assertEqual(self.prog.quit(p), 0)


class FakeInstance:
    """Something else on the port: answers every GET with one status and body."""

    def __init__(self, status, body):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.paths = []
        http.server.HTTPServer.allow_reuse_address = True
        self.server = http.server.HTTPServer((HOST, PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class HandOffTest(ProgramTest):
    def listen_error(self):
        # What the system says when the port is taken.
        return "listen tcp 127.0.0.1:17682: " + os.strerror(98)

    def test_second_start_opens_the_running_instance(self):
        p = self.prog.start_ready()
        before = snapshot(self.prog.lad)
        second = self.prog.start()
        self.assertEqual(self.prog.wait_end(second), 0)
        # The launcher runs on after the second process has ended.
        wait_for(lambda: len(self.prog.opened()) == 2, "the browser to be asked")
        self.assertEqual(self.prog.opened(), [self.prog.url, self.prog.url])
        self.assertEqual(snapshot(self.prog.lad), before)
        self.assertFalse(os.path.exists(self.prog.path("error.txt")))
        self.assertEqual(self.prog.quit(p), 0)

    def test_second_start_with_a_wrong_token_reports_the_busy_port(self):
        p = self.prog.start_ready()
        good = self.prog.path("session.json")
        with open(good) as f:
            kept = f.read()
        with open(good, "w") as f:
            json.dump({"url": PREFIX + "f" * 32}, f)
        second = self.prog.start()
        self.assertEqual(self.prog.wait_end(second), 1)
        with open(self.prog.path("error.txt")) as f:
            self.assertEqual(f.read(), BUSY + self.listen_error())
        self.assertEqual(stat.S_IMODE(os.stat(self.prog.path("error.txt")).st_mode), 0o600)
        self.assertEqual(self.prog.opened(), [self.prog.url])
        with open(good, "w") as f:
            f.write(kept)
        self.assertEqual(self.prog.quit(p), 0)

    def test_port_held_by_another_program(self):
        cases = [
            # session url, status, body, hands over
            (None, 200, b'<h1 id="appTitle">', False),
            (ORIGIN + "/other?key=abc", 200, b'<h1 id="appTitle">', False),
            (PREFIX + "abc", 404, b'<h1 id="appTitle">', False),
            (PREFIX + "abc", 200, b"<h1>something else</h1>", False),
            (PREFIX + "abc", 200, b"x" * (2 * 1024 * 1024 - 13) + b'id="appTitle"', True),
            (PREFIX + "abc", 200, b"x" * (2 * 1024 * 1024 - 12) + b'id="appTitle"', False),
        ]
        for url, status, body, hands_over in cases:
            with self.subTest(url=url, status=status, size=len(body)):
                shutil.rmtree(self.prog.lad, ignore_errors=True)
                for recorded in (self.prog.opened_file, self.prog.args_file):
                    if os.path.exists(recorded):
                        os.remove(recorded)
                if url is not None:
                    os.makedirs(self.prog.data, mode=0o700)
                    with open(self.prog.path("session.json"), "w") as f:
                        json.dump({"url": url}, f)
                fake = FakeInstance(status, body)
                try:
                    p = self.prog.start()
                    self.assertEqual(self.prog.wait_end(p), 0 if hands_over else 1)
                finally:
                    fake.close()
                if hands_over:
                    wait_for(self.prog.opened, "the browser to be asked")
                    self.assertEqual(self.prog.opened(), [url])
                    self.assertFalse(os.path.exists(self.prog.path("error.txt")))
                else:
                    self.assertEqual(self.prog.opened(), [])
                    with open(self.prog.path("error.txt")) as f:
                        self.assertEqual(f.read(), BUSY + self.listen_error())
                if url is not None and url.startswith(PREFIX):
                    self.assertEqual(fake.paths, [url[len(ORIGIN):]])
                wait_for(port_free, "the port to be free again")


class CopyTest(ProgramTest):
    def test_job_created_over_the_api_copies_a_file(self):
        src = os.path.join(self.root, "in")
        dst = os.path.join(self.root, "out")
        os.makedirs(src)
        p = self.prog.start_ready()
        job = {"id": "", "name": "Reports", "source": src + "/", "destination": dst,
               "extensions": "", "recursive": True, "preserve": True, "collision": "rename",
               "sha": True, "existing": True, "enabled": True}
        a = self.prog.api("POST", "/api/jobs", job)
        self.assertEqual((a.status, a.json()), (200, {"ok": True}))
        jobs = self.prog.api("GET", "/api/jobs").json()
        self.assertEqual(len(jobs), 1)
        self.assertEqual(jobs[0]["source"], src)

        content = os.urandom(300000)
        with open(os.path.join(src, "report.pdf"), "wb") as f:
            f.write(content)
        target = os.path.join(dst, "report.pdf")

        def copied():
            if not os.path.exists(target):
                return False
            with open(target, "rb") as f:
                return f.read() == content

        wait_for(copied, "the copy")
        wait_for(lambda: self.prog.api("GET", "/api/status").json()["summary"]["successToday"] == 1,
                 "the success count")
        events = self.prog.api("GET", "/api/activity").json()
        self.assertIn("copied", [e.get("code") for e in events])

        export = self.prog.api("GET", "/api/export")
        self.assertEqual(export.status, 200)
        self.assertTrue(export.body.startswith(b"\xef\xbb\xbfZaman,Job,Durum,"))
        self.assertIn(",Reports,Başarılı,", export.text())
        self.assertEqual(self.prog.quit(p), 0)


def job_for(src, dst, name="Reports"):
    return {"id": "", "name": name, "source": src, "destination": dst, "extensions": "",
            "recursive": True, "preserve": True, "collision": "rename", "sha": False,
            "existing": True, "enabled": True}


def head_of(raw):
    """Status and header fields (names lower-cased) of a raw answer, and its body."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines[0].startswith("HTTP/1.1 ") else 0
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    return status, fields, body


class SecretTest(ProgramTest):
    def test_the_token_is_on_no_command_line_and_the_page_still_opens(self):
        p = self.prog.start_ready()
        token = self.prog.token
        args = self.prog.launcher_args()
        self.assertEqual(len(args), 1)
        self.assertNotIn(token, args[0])
        self.assertTrue(args[0].startswith("file://"), args[0])
        page = args[0][len("file://"):]
        self.assertEqual(os.path.dirname(page), self.prog.data)
        self.assertEqual(stat.S_IMODE(os.stat(page).st_mode), 0o600)
        # The browser is forwarded to the page with the token.
        self.assertEqual(self.prog.opened(), [self.prog.url])
        with open("/proc/%d/cmdline" % p.pid, "rb") as f:
            self.assertNotIn(token.encode(), f.read())

        # A second start hands over the same way.
        second = self.prog.start()
        self.assertEqual(self.prog.wait_end(second), 0)
        wait_for(lambda: len(self.prog.opened()) == 2, "the second start's launcher")
        self.assertEqual(self.prog.launcher_args(), [args[0], args[0]])
        self.assertEqual(self.prog.opened(), [self.prog.url, self.prog.url])

        self.assertEqual(self.prog.quit(p), 0)
        self.assertEqual([n for n in os.listdir(self.prog.data) if n.endswith(".html")], [])


class QuitTest(ProgramTest):
    def test_quit_serves_nothing_more_closes_idle_connections_and_ends_at_once(self):
        src = os.path.join(self.root, "in")
        os.makedirs(src)
        p = self.prog.start_ready()
        # The page's kept-alive connection, idle when the quit comes.
        idle = socket.create_connection((HOST, PORT), timeout=PATIENCE)
        status = ("GET /api/status HTTP/1.1\r\nHost: %s\r\nX-App-Token: %s\r\n\r\n"
                  % (SERVICE, self.prog.token)).encode()
        idle.sendall(status)
        got = b""
        while b"\r\n\r\n" not in got or not got.rstrip().endswith(b"}"):
            got += idle.recv(65536)
        self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:40])

        quit_at = time.monotonic()
        self.assertEqual(self.prog.api("POST", "/api/quit").status, 200)
        # A Job sent on the idle connection right after the quit is not served.
        body = json.dumps(job_for(src, os.path.join(self.root, "out"))).encode()
        try:
            idle.sendall(("POST /api/jobs HTTP/1.1\r\nHost: %s\r\nX-App-Token: %s\r\nOrigin: %s\r\n"
                          "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                          % (SERVICE, self.prog.token, ORIGIN, len(body))).encode() + body)
        except OSError:
            pass  # closed already
        answer = b""
        idle.settimeout(PATIENCE)
        try:
            while True:
                part = idle.recv(65536)
                if not part:
                    break
                answer += part
        except OSError:
            pass
        closed_after = time.monotonic() - quit_at
        idle.close()
        self.assertEqual(answer, b"")
        self.assertLess(closed_after, 1.0)

        self.assertEqual(self.prog.wait_end(p), 0)
        ended_after = time.monotonic() - quit_at
        print("idle connection closed %.3f s, process ended %.3f s after the quit"
              % (closed_after, ended_after))
        self.assertLess(ended_after, 2.0)
        self.assertFalse(os.path.exists(self.prog.path("jobs.json")))
        with open(self.prog.path("activity.jsonl")) as f:
            self.assertNotIn("jobSaved", f.read())


class SingleInstanceTest(ProgramTest):
    def hold_lock(self):
        os.makedirs(self.prog.data, mode=0o700, exist_ok=True)
        held = open(self.prog.path("instance.lock"), "a+")
        fcntl.flock(held, fcntl.LOCK_EX)
        return held

    def test_a_start_right_after_a_quit_never_runs_beside_the_old_instance(self):
        old = self.prog.start_ready()
        for _ in range(5):
            old_url = self.prog.url
            # The page holds a connection open, as a browser does.
            page = socket.create_connection((HOST, PORT), timeout=PATIENCE)
            page.sendall(("GET /api/status HTTP/1.1\r\nHost: %s\r\nX-App-Token: %s\r\n\r\n"
                          % (SERVICE, self.prog.token)).encode())
            page.recv(65536)
            self.assertEqual(self.prog.api("POST", "/api/quit").status, 200)
            new = self.prog.start()

            # Until the new instance has written its address, the old one may
            # run; from then on it must have ended.
            def started():
                if new.poll() is not None:
                    raise AssertionError("the new instance ended with %s" % new.returncode)
                try:
                    url = self.prog.session_url()
                except (OSError, ValueError, KeyError):
                    return False
                return url != old_url and url

            wait_for(started, "the new instance's session.json")
            self.assertIsNotNone(old.poll(), "two instances run on one data folder")
            page.close()
            self.assertEqual(old.wait(), 0)
            wait_for(lambda: request("GET", "/api/status",
                                     token=self.prog.session_url()[len(PREFIX):]).status == 200,
                     "the new instance to serve")
            # The old instance did not take the new one's session.json along.
            self.prog.url = self.prog.session_url()
            self.prog.token = self.prog.url[len(PREFIX):]
            old = new
        self.assertEqual(self.prog.quit(old), 0)

    def test_a_start_waits_while_another_process_holds_the_data_folder(self):
        held = self.hold_lock()
        p = self.prog.start()
        time.sleep(2)  # the start waits meanwhile
        self.assertIsNone(p.poll())
        self.assertFalse(os.path.exists(self.prog.path("session.json")))
        self.assertEqual(self.prog.opened(), [])
        held.close()  # as when the holder's process ends
        wait_for(lambda: os.path.exists(self.prog.path("session.json")), "the start to go on")
        self.prog.url = self.prog.session_url()
        self.prog.token = self.prog.url[len(PREFIX):]
        wait_for(lambda: self.prog.opened() == [self.prog.url], "the page to open")
        self.assertEqual(self.prog.quit(p), 0)

    def test_a_start_gives_up_when_the_data_folder_stays_held(self):
        held = self.hold_lock()
        try:
            p = self.prog.start()
            self.assertEqual(self.prog.wait_end(p), 1)
        finally:
            held.close()
        with open(self.prog.path("error.txt")) as f:
            self.assertRegex(f.read(), "^" + re.escape(
                "data folder busy; close the previous instance: lock " +
                self.prog.path("instance.lock") + ": "))
        self.assertFalse(os.path.exists(self.prog.path("session.json")))
        self.assertEqual(self.prog.opened(), [])
        wait_for(port_free, "the port to be free")


class ExportTest(ProgramTest):
    def test_names_that_a_spreadsheet_would_run_are_exported_as_text(self):
        src = os.path.join(self.root, "in")
        dst = os.path.join(self.root, "out")
        os.makedirs(src)
        p = self.prog.start_ready()
        self.assertEqual(self.prog.api("POST", "/api/jobs", job_for(src, dst, "+SUM(1;2)")).status,
                         200)
        name = '=HYPERLINK("http:evil.example","x")'
        with open(os.path.join(src, name), "wb") as f:
            f.write(b"data")
        wait_for(lambda: self.prog.api("GET", "/api/status").json()["summary"]["successToday"] == 1,
                 "the copy")
        text = self.prog.api("GET", "/api/export").text()
        self.assertIn(",\"'+SUM(1;2)\",Ba\u015far\u0131l\u0131,"
                      "\"'=HYPERLINK(\"\"http:evil.example\"\",\"\"x\"\")\",", text)
        self.assertEqual(self.prog.quit(p), 0)


def run(doc):
    """The command line of every whole-program test file: the program, then
    unittest's own arguments; doc is the file's usage text."""
    global BRANTEL
    if len(sys.argv) < 2:
        sys.exit(doc)
    BRANTEL = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", verbosity=2)


def raise_open_files(test, need=4096):
    """Takes this process's limit of open files to its hard limit, skipping
    test when that is below need (a flood opens thousands of connections)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < need:
        test.skipTest("this test needs %d open files of its own" % need)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    run(__doc__)


if __name__ == "__main__":
    main()
