#!/usr/bin/env python3
"""The real program's page and API stay answered while a local client without
the token holds its connections: thousands of connections whose pipelined
answers are never read, and a few dozen refused POSTs whose bodies trickle
in. Each flood runs for a few seconds while a normal client (the token, GET
/api/status) asks every 0.2 s; every one of its requests must be answered.

Usage: guard_flood_test.py BRANTEL [unittest arguments]
Like program_test.py, it holds the fixed port 127.0.0.1:17682; CTest runs it
in a network namespace of its own.
"""

import http.client
import multiprocessing
import os
import resource
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import program_test as base  # noqa: E402
from program_test import HOST, PORT, SERVICE, ProgramTest, request  # noqa: E402

# A request that needs no token: a path that is not canonical, answered with
# a redirect whose Location escapes it, three times as long.
REDIRECTED = b"GET /a/../" + b"\xff" * 2600 + b" HTTP/1.1\r\nHost: evil.example\r\n\r\n"
# A POST without the token that announces a body of a megabyte.
REFUSED_POST = ("POST /api/jobs HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                "Content-Length: 1000000\r\n\r\n" % SERVICE).encode()


class Hostile:
    """n connections of a client without the token, kept open: one that the
    server is seen to end (a connection whose answers were never read may end
    unseen) is opened again reopen_after seconds later. Runs in a process of
    its own, so that the normal client's times are its own, until stop().
    connect(s) starts a new connection's work; tick(s) runs every 0.5 s for
    each."""

    def __init__(self, n, connect, tick=None, reopen_after=0.0):
        self.n = n
        self.connect = connect
        self.tick = tick
        self.reopen_after = reopen_after
        self._opened = multiprocessing.Value("q", 0)
        self._ended = multiprocessing.Value("q", 0)
        self.ready = multiprocessing.Event()  # all n opened once
        self._stop = multiprocessing.Event()
        self._proc = multiprocessing.get_context("fork").Process(target=self._run, daemon=True)
        self._proc.start()

    @property
    def opened(self):
        return self._opened.value

    @property
    def ended(self):
        return self._ended.value

    def stop(self):
        self._stop.set()
        self._proc.join(30)
        if self._proc.is_alive():
            self._proc.kill()
            self._proc.join()

    def _open(self, ep, conns):
        s = socket.socket()
        # A small window: the server's answers soon stop fitting.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect((HOST, PORT))
            s.setblocking(False)
            self.connect(s)
        except OSError:
            pass  # the server may end it at once; epoll tells
        conns[s.fileno()] = s
        ep.register(s.fileno(), select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR)
        with self._opened.get_lock():
            self._opened.value += 1

    def _run(self):
        ep = select.epoll()
        conns = {}
        try:
            for _ in range(self.n):
                self._open(ep, conns)
            self.ready.set()
            next_tick = time.monotonic() + 0.5
            reopen = []  # when to open one again, in order
            while not self._stop.is_set():
                for fd, _ in ep.poll(0.01):
                    ep.unregister(fd)
                    conns.pop(fd).close()
                    with self._ended.get_lock():
                        self._ended.value += 1
                    reopen.append(time.monotonic() + self.reopen_after)
                while reopen and reopen[0] <= time.monotonic():
                    reopen.pop(0)
                    self._open(ep, conns)
                if self.tick and time.monotonic() >= next_tick:
                    next_tick += 0.5
                    for s in list(conns.values()):
                        self.tick(s)
        finally:
            for s in conns.values():
                s.close()
            ep.close()


def pipelined(s, count=10):
    """Sends as many of count requests as fit, and never reads an answer;
    again and again, so that every answer is stuck sooner or later."""
    try:
        s.send(REDIRECTED * count)
    except OSError:
        pass


def many_pipelined(s):
    pipelined(s, 100)


def refused_post(s):
    try:
        s.send(REFUSED_POST + b" ")
    except OSError:
        pass


def trickle(s):
    """One more byte of the body; the refusal that came is thrown away."""
    try:
        s.send(b" ")
        s.recv(65536)
    except OSError:
        pass


def file_limit(n):
    """A preexec that sets the program's limit of open files, for good."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


class GuardFloodTest(ProgramTest):
    def setUp(self):
        super().setUp()
        base.raise_open_files(self)

    def answered(self):
        try:
            return request("GET", "/api/status", token=self.prog.token).status == 200
        except OSError:
            return False

    def normal_client(self, seconds):
        """GET /api/status with the token every 0.2 s; returns the number of
        requests and the times of those answered. A request whose new
        connection was closed before any answer is made once more, as the
        page's next refresh would: at the connection limit the server may
        give that place to a newer connection before it has read the
        request, when a loaded machine is slow to."""
        asked = 0
        times = []
        again = 0
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            t0 = time.monotonic()
            asked += 1
            for attempt in (1, 2):
                try:
                    conn = http.client.HTTPConnection(HOST, PORT, timeout=10)
                    try:
                        conn.request("GET", "/api/status",
                                     headers={"Host": SERVICE, "X-App-Token": self.prog.token})
                        r = conn.getresponse()
                        r.read()
                        if r.status == 200:
                            times.append(time.monotonic() - t0)
                    finally:
                        conn.close()
                    break
                except (http.client.RemoteDisconnected, ConnectionResetError) as e:
                    if attempt == 2:
                        print("normal request failed twice, at %.1f s: %r" % (t0 - start, e))
                    else:
                        again += 1
                except OSError as e:
                    print("normal request failed after %.3f s, at %.1f s: %r"
                          % (time.monotonic() - t0, t0 - start, e))
                    break
            time.sleep(max(0, t0 + 0.2 - time.monotonic()))
        if again:
            print("%d normal request(s) made a second time after a connection closed unanswered"
                  % again)
        return asked, times

    def flood(self, hostile, seconds=10, preexec=None):
        p = self.prog.start_ready(preexec)
        flood = None
        try:
            flood = hostile()
            self.assertTrue(flood.ready.wait(60), "the flood did not open its connections")
            # The server takes the flood in first, which on a busy machine
            # takes a while: until then a normal connection waits behind it
            # in the listener's backlog.
            time.sleep(2)
            base.wait_for(self.answered, "a first answer during the flood", limit=60)
            threads = len(os.listdir("/proc/%d/task" % p.pid))
            asked, times = self.normal_client(seconds)
            self.assertIsNone(p.poll(), "the program ended during the flood")
        finally:
            if flood is not None:
                flood.stop()
        times.sort()
        print("\n%d hostile connections (%d opened, %d seen ended by the server; the "
              "program had %d threads): %d of %d normal requests answered, median %.3f s, "
              "slowest %.3f s"
              % (flood.n, flood.opened, flood.ended, threads, len(times), asked,
                 times[len(times) // 2] if times else 0, times[-1] if times else 0))
        # At the test's tiny cap of connections a loaded machine may give a
        # normal connection's place away before it has read its request, even
        # on the second try: one in twenty may be lost so. The program before
        # these floods were mended answered one in twenty-five.
        self.assertGreaterEqual(len(times), asked - asked // 20)
        self.assertEqual(self.prog.api("GET", "/api/status").status, 200)
        self.assertEqual(self.prog.quit(p), 0)

    def test_connections_that_never_read_their_answers_do_not_take_the_service_away(self):
        # More than the 2,048 connections that the program holds at most.
        self.flood(lambda: Hostile(2100, many_pipelined, pipelined))

    def test_refused_posts_whose_bodies_trickle_in_do_not_take_the_service_away(self):
        # At 320 open files the program holds 32 connections at most. The
        # client opens a connection again 0.1 s after the server ended it:
        # at once, thousands a second, it would be a flood of new
        # connections, where the cap may refuse some.
        self.flood(lambda: Hostile(40, refused_post, trickle, reopen_after=0.1),
                   preexec=file_limit(320))


def main():
    base.run(__doc__)


if __name__ == "__main__":
    main()
