"""Starts the real program in a private data folder and talks to its API."""

import atexit
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("BRANTEL_BIN", os.path.join(ROOT, "build", "brantel"))
HOST = "127.0.0.1:17682"
ORIGIN = "http://127.0.0.1:17682"


class Program:
    """One instance of build/brantel with LOCALAPPDATA in a temporary folder and a
    stand-in xdg-open that records the address instead of opening a browser."""

    def __init__(self, base):
        self.base = base
        self.appdata = os.path.join(base, "appdata")
        self.data = os.path.join(self.appdata, "Brantel")
        self.fakebin = os.path.join(base, "fakebin")
        self.opened = os.path.join(base, "opened.txt")
        os.makedirs(self.fakebin, exist_ok=True)
        opener = os.path.join(self.fakebin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % self.opened)
        os.chmod(opener, 0o755)
        self.proc = None
        self.token = None
        atexit.register(self.kill)  # also when a test fails half-way

    def env(self):
        env = dict(os.environ)
        env["LOCALAPPDATA"] = self.appdata
        env["PATH"] = self.fakebin + os.pathsep + env.get("PATH", "")
        return env

    def start(self, wait=True):
        self.proc = subprocess.Popen([BIN], env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        session = os.path.join(self.data, "session.json")
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("program ended: %s" % self.proc.stderr.read().decode(errors="replace"))
            try:
                with open(session) as f:
                    url = json.load(f)["url"]
                self.token = url.split("key=", 1)[1]
                if self.request("GET", "/api/status")[0] == 200:
                    return
            except (OSError, ValueError, KeyError, IndexError):
                pass
            time.sleep(0.05)
        raise RuntimeError("program did not come up")

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", 17682, timeout=timeout)
        h = {"Host": HOST, "X-App-Token": self.token or ""}
        if method == "POST":
            h["Origin"] = ORIGIN
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            h["Content-Type"] = "application/json"
        if headers:
            h.update(headers)
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def api(self, method, path, body=None):
        status, data = self.request(method, path, body)
        if status != 200:
            raise RuntimeError("%s %s: %d %s" % (method, path, status, data))
        return json.loads(data) if data.strip() else None

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def quit(self, timeout=20):
        if self.proc and self.proc.poll() is None:
            try:
                self.request("POST", "/api/quit", {})
            except OSError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise
        return self.proc.returncode


def rss_kib(pid):
    """Resident memory of a process in KiB (Linux)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def make_job(name, source, destination, **kw):
    job = {"id": "", "name": name, "source": source, "destination": destination,
           "extensions": "", "recursive": True, "preserve": True, "collision": "rename",
           "sha": False, "existing": True, "enabled": True}
    job.update(kw)
    return job


def wait_port_free(timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", 17682, timeout=0.5)
            c.request("GET", "/")
            c.getresponse()
            c.close()
            time.sleep(0.1)
        except OSError:
            return
    raise RuntimeError("port 17682 still busy")
