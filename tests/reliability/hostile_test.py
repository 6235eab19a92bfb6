#!/usr/bin/env python3
"""Hostile HTTP input against the running program: huge headers, bodies far
over every ceiling, deeply nested JSON, many slow connections that send their
header a byte a second (more than the service holds at once), and requests
for other hosts and origins. The program must stay up, close every slow
connection about 5 s after it was opened, answer normal requests within a
second meanwhile and afterwards, keep its memory bounded, and change no
file."""

import hashlib
import os
import resource
import selectors
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brantel_harness import Program, make_job, rss_kib, wait_port_free  # noqa: E402

failures = []
results = []


def snapshot(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        if os.path.isfile(p):
            with open(p, "rb") as f:
                out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def raw(data, read=True, timeout=10):
    """Sends bytes on a fresh connection and returns the status line (or what happened)."""
    s = socket.create_connection(("127.0.0.1", 17682), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except OSError as e:
            return "send: %s" % e.__class__.__name__
        if not read:
            return ""
        buf = b""
        try:
            while b"\r\n" not in buf:
                chunk = s.recv(4096)
                if not chunk:
                    break
                buf += chunk
        except OSError as e:
            return "recv: %s" % e.__class__.__name__
        return buf.split(b"\r\n", 1)[0].decode(errors="replace") or "closed"
    finally:
        s.close()


def request_head(prog, method, path, extra=b"", body=b"", origin="http://127.0.0.1:17682",
                 host="127.0.0.1:17682", token=True):
    """A request with the right host, token and origin unless told otherwise;
    token may be True (the run's), None (none) or a text."""
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: %s" % host]
    if token:
        lines.append("X-App-Token: %s" % (prog.token if token is True else token))
    if origin:
        lines.append("Origin: %s" % origin)
    if body:
        lines.append("Content-Type: application/json")
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n").encode() + extra + b"\r\n" + body


def expect(name, got, allowed):
    ok = any(got.startswith(a) for a in allowed)
    results.append((name, got, ok))
    if not ok:
        failures.append("%s: got %r, want one of %r" % (name, got, allowed))


def normal_request_fast(prog, when):
    t0 = time.perf_counter()
    try:
        status, _ = prog.request("GET", "/api/status", timeout=5)
    except OSError as e:
        failures.append("%s: normal request failed: %s" % (when, e))
        return
    took = time.perf_counter() - t0
    if status != 200 or took > 1.0:
        failures.append("%s: normal request answered %d after %.2f s" % (when, status, took))
    return took


def main():
    base = tempfile.mkdtemp(prefix="brantel-hostile-")
    os.makedirs(os.path.join(base, "src"))
    wait_port_free()
    prog = Program(base).start()
    prog.api("POST", "/api/jobs", make_job("watched", os.path.join(base, "src"), os.path.join(base, "dst")))
    time.sleep(1.5)
    before = snapshot(prog.data)
    rss0 = rss_kib(prog.proc.pid)

    # Headers far larger than the server accepts.
    expect("header of 1 MiB", raw(request_head(prog, "GET", "/api/status", b"X-Big: " + b"a" * (1 << 20) + b"\r\n")),
           ["HTTP/1.1 4", "closed", "recv:", "send:"])
    many = b"".join(b"X-H%d: v\r\n" % i for i in range(20000))
    # Many small headers are within what the server reads; they must do no harm.
    expect("20,000 headers", raw(request_head(prog, "GET", "/api/status", many)),
           ["HTTP/1.1 200", "HTTP/1.1 4", "closed", "recv:", "send:"])
    expect("malformed request line", raw(b"GARBAGE\r\n\r\n"), ["HTTP/1.1 400", "closed"])
    expect("request line of 100 KiB", raw(b"GET /" + b"a" * 102400 + b" HTTP/1.1\r\nHost: 127.0.0.1:17682\r\n\r\n"),
           ["HTTP/1.1 4", "closed", "recv:", "send:"])

    # Bodies far over every ceiling, with a valid token and origin.
    for path in ("/api/jobs", "/api/language", "/api/alerts", "/api/resolve", "/api/check", "/api/delete"):
        body = b'{"name":"' + b"x" * (8 << 20) + b'"}'
        expect("8 MiB body to " + path, raw(request_head(prog, "POST", path, body=body)),
               ["HTTP/1.1 400", "HTTP/1.1 413", "closed", "recv:", "send:"])
    # Acceptable bodies padded one byte past their route's ceiling.
    for path, body, limit in (("/api/language", b'{"language":"en"}', 1024),
                              ("/api/check", b'{"source":"/tmp","destination":"/tmp/x"}', 8192)):
        body += b" " * (limit + 1 - len(body))
        expect("valid body 1 byte over the ceiling of " + path, raw(request_head(prog, "POST", path, body=body)),
               ["HTTP/1.1 400"])
    # Declared far larger than what follows: the server must not wait for or reserve it.
    expect("Content-Length of 10 GB", raw(request_head(prog, "POST", "/api/jobs", b"Content-Length: 10000000000\r\n"), timeout=15),
           ["HTTP/1.1 4", "closed", "recv:"])

    # Deeply nested JSON inside the ceilings.
    for path, limit in (("/api/jobs", 65536), ("/api/language", 1024), ("/api/check", 8192)):
        depth = limit // 2 - 2
        body = b"[" * depth + b"]" * depth
        expect("nesting %d deep to %s" % (depth, path), raw(request_head(prog, "POST", path, body=body)), ["HTTP/1.1 400"])
        # Valid JSON whose only member is unknown: the route sees an empty record.
        body = b'{"a":' * (limit // 6) + b"1" + b"}" * (limit // 6)
        want = ["HTTP/1.1 200"] if path == "/api/check" else ["HTTP/1.1 400"]
        expect("objects %d deep to %s" % (limit // 6, path), raw(request_head(prog, "POST", path, body=body)), want)

    # Other hosts and origins: a page elsewhere, a DNS-rebinding host name.
    # Each request fails one check only, so that every check is tried alone.
    job = b'{"name":"evil","source":"/","destination":"/tmp/x","collision":"rename","enabled":true}'
    here, elsewhere = "127.0.0.1:17682", "attacker.example:17682"
    for name, method, target, host, token, origin in (
        ("rebinding host, GET with the token", "GET", "/api/status", elsewhere, prog.token, None),
        ("rebinding host, POST with token and origin", "POST", "/api/jobs", elsewhere, prog.token, "http://127.0.0.1:17682"),
        ("localhost host", "GET", "/api/status", "localhost:17682", prog.token, None),
        ("page from a rebinding host", "GET", "/?key=" + prog.token, elsewhere, None, None),
        ("page with a wrong key", "GET", "/?key=" + "0" * len(prog.token), here, None, None),
        ("API with a wrong token", "GET", "/api/status", here, "0" * len(prog.token), None),
        ("other origin", "POST", "/api/jobs", here, prog.token, "http://evil.example"),
        ("null origin", "POST", "/api/jobs", here, prog.token, "null"),
        ("POST without origin", "POST", "/api/jobs", here, prog.token, None),
        ("quit from another origin", "POST", "/api/quit", here, prog.token, "http://evil.example"),
    ):
        body = job if target == "/api/jobs" else b"{}" if method == "POST" else b""
        expect(name, raw(request_head(prog, method, target, body=body, origin=origin, host=host, token=token)),
               ["HTTP/1.1 403"])

    normal_request_fast(prog, "after the large and malformed requests")

    # More slow connections than the service holds at once (2,048), each
    # sending its header a byte a second: every one must be closed about 5 s
    # after it was opened (the header's deadline, or earlier to make room),
    # and normal requests answered meanwhile.
    n = 2100
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    opened = {}
    lifetimes = []
    head = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:17682\r\nX-Slow: " + b"z" * 1000
    t0 = time.monotonic()
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 17682))
        opened[s] = [time.monotonic(), 0]
        sel.register(s, selectors.EVENT_READ)
    worst = 0
    next_normal = t0 + 1
    next_byte = t0
    while opened and time.monotonic() - t0 < 20:
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                lifetimes.append(time.monotonic() - opened.pop(s)[0])
                sel.unregister(s)
                s.close()
        now = time.monotonic()
        if now >= next_byte:
            for s, st in opened.items():
                try:
                    s.send(head[st[1]:st[1] + 1])
                    st[1] += 1
                except OSError:
                    pass
            next_byte = now + 1
        if now >= next_normal and opened:
            took = normal_request_fast(prog, "during %d slow connections" % n)
            worst = max(worst, took or 0)
            next_normal = time.monotonic() + 0.5
    for s in opened:
        s.close()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    lifetimes.sort()
    closed_ok = not opened and lifetimes and lifetimes[-1] <= 7.0
    results.append(("%d slow connections closed by the server" % n,
                    "%d, median %.1f s, max %.1f s" % (len(lifetimes), lifetimes[len(lifetimes) // 2],
                                                     lifetimes[-1]) if lifetimes else "none",
                    bool(closed_ok)))
    if not closed_ok:
        failures.append("slow connections: %d still open after 20 s, slowest closed after %.1f s"
                        % (len(opened), lifetimes[-1] if lifetimes else 0))
    results.append(("normal requests during %d slow connections" % n, "slowest %.3f s" % worst,
                    worst <= 1.0))
    normal_request_fast(prog, "after the slow connections")

    rss1 = rss_kib(prog.proc.pid)
    after = snapshot(prog.data)
    if before != after:
        failures.append("data files changed: %s" % sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k)))
    if rss1 - rss0 > 64 * 1024:
        failures.append("memory grew from %d to %d KiB" % (rss0, rss1))
    alive = prog.proc.poll() is None
    if not alive:
        failures.append("the program ended")
    jobs = prog.api("GET", "/api/jobs") if alive else []
    if jobs is None or len(jobs) != 1:
        failures.append("the Job list changed: %r" % jobs)
    prog.quit()

    for name, got, ok in results:
        print("%-56s %-28s %s" % (name, got[:28], "ok" if ok else "FAIL"))
    print("rss before %d KiB, after %d KiB" % (rss0, rss1))
    for f in failures:
        print("FAIL:", f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
