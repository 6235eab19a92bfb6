#!/usr/bin/env python3
"""Copies one large file through the whole running program and prints the
duration of its "copied" Event beside the reference tools, timed in the same
run on the same file system: `cp` + `sync`, and with --sha also two
`openssl dgst -sha256` (one of the source, one of the copy).

The program runs with its own data folder (LOCALAPPDATA) and a Job made over
the API; each run drops a fresh file into the Job's source folder. The
Event's duration is the copy alone (open, copy, flush, checks, verification
and rename), not the seconds the file waits to settle.

The port is fixed, so start it inside a private network namespace:
  unshare -n sh -c 'ip link set lo up && bench/program_copy.py build/brantel'

Usage: program_copy.py BRANTEL [--dir /var/tmp] [--mib 1024] [--runs 5]
                       [--sha] [--cold]
--cold drops the page cache before each measured step (needs root);
without it the source is in the page cache (warm), as a file just written
to the source folder is.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HOST, PORT = "127.0.0.1", 17682
ORIGIN = "http://127.0.0.1:17682"


def request(method, path, token, body=None):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
    try:
        headers = {"Host": "127.0.0.1:17682", "X-App-Token": token}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
            headers["Origin"] = ORIGIN
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def wait_for(condition, what, limit=600.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    sys.exit("gave up waiting for " + what)


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def drop_caches(cold):
    os.sync()
    if cold:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")


def timed(cold, *steps):
    """Seconds the steps take one after another, after a sync."""
    drop_caches(cold)
    t = time.monotonic()
    for step in steps:
        sh(*step)
    return time.monotonic() - t


def make_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            # Every MiB differs, so nothing can be shared or compressed.
            f.write(i.to_bytes(8, "little") + block[8:])
    old = time.time() - 60
    os.utime(path, (old, old))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("brantel")
    ap.add_argument("--dir", default="/var/tmp")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sha", action="store_true")
    ap.add_argument("--cold", action="store_true")
    a = ap.parse_args()

    root = tempfile.mkdtemp(prefix="brantel-copy-bench-", dir=a.dir)
    lad, src, dst, ref, stage = (os.path.join(root, d) for d in
                                 ("localappdata", "in", "out", "ref", "stage"))
    for d in (lad, src, dst, ref, stage):
        os.makedirs(d)
    env = dict(os.environ, LOCALAPPDATA=lad)
    log = open(os.path.join(root, "brantel.log"), "wb")
    p = subprocess.Popen([os.path.abspath(a.brantel)], env=env, stdin=subprocess.DEVNULL,
                         stdout=log, stderr=subprocess.STDOUT, cwd=root)
    try:
        session = os.path.join(lad, "Brantel", "session.json")

        def token():
            if p.poll() is not None:
                sys.exit("brantel ended at start-up")
            try:
                with open(session) as f:
                    return json.load(f)["url"].split("?key=", 1)[1]
            except (OSError, ValueError, KeyError, IndexError):
                return None

        tok = wait_for(token, "session.json", 30)
        wait_for(lambda: request("GET", "/api/status", tok)[0] == 200, "the API", 30)
        job = {"name": "bench", "source": src, "destination": dst, "collision": "overwrite",
               "recursive": True, "preserve": True, "existing": True, "enabled": True,
               "sha": a.sha}
        status, body = request("POST", "/api/jobs", tok, job)
        if status != 200:
            sys.exit("job: %d %s" % (status, body.decode()))

        program, reference = [], []
        for run in range(a.runs):
            name = "big-%d.bin" % run
            staged = os.path.join(stage, name)
            make_file(staged, a.mib)
            copy = os.path.join(ref, name)
            steps = [("cp", staged, copy), ("sync",)]
            if a.sha:
                steps += [("openssl", "dgst", "-sha256", staged),
                          ("openssl", "dgst", "-sha256", copy)]
            reference.append(timed(a.cold, *steps))
            os.remove(copy)

            drop_caches(a.cold)
            os.rename(staged, os.path.join(src, name))

            def copied():
                status, body = request("GET", "/api/activity", tok)
                events = (json.loads(body) if status == 200 else None) or []
                for e in events:
                    if e.get("file") == name and e.get("code") in ("copied", "transferFailed"):
                        return e
                return None

            e = wait_for(copied, "the copied Event of " + name)
            if e["code"] != "copied":
                sys.exit("copy failed: " + e.get("message", ""))
            program.append(e["duration"] / 1000.0)
            print("run %d: brantel %.3f s, reference %.3f s" % (run + 1, program[-1],
                                                                 reference[-1]), flush=True)
            os.remove(os.path.join(src, name))
            os.remove(os.path.join(dst, name))

        what = "cp + sync" + (" + 2x openssl dgst -sha256" if a.sha else "")
        pm, rm = statistics.median(program), statistics.median(reference)
        print("%d MiB%s, %s cache, median of %d: brantel %.3f s, %s %.3f s, ratio %.2fx "
              "(runs %.2f-%.2fx)" %
              (a.mib, " with SHA-256" if a.sha else "", "cold" if a.cold else "warm", a.runs,
               pm, what, rm, pm / rm, min(x / y for x, y in zip(program, reference)),
               max(x / y for x, y in zip(program, reference))))
        request("POST", "/api/quit", tok, {})
        p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        log.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
