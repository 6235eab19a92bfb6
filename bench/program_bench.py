#!/usr/bin/env python3
"""Whole-program benchmarks: the real brantel program with its own data
folder, measured from outside as a user meets it, each figure beside a
reference tool timed in the same run. Medians of several runs; the page cache
is warm (every input is read once before it is measured).

Usage (inside a private network namespace, since the program listens on the
fixed loopback port):
  unshare -n sh -c 'ip link set lo up && bench/program_bench.py build/brantel WHAT [--runs N]'

WHAT:
  startup  start-up to the first API answer with a log of 1,000,000 Events,
           from the whole log (no checkpoint) and from a checkpoint, beside
           `wc -l` of the log
  idle     CPU per second of the program polling 100,000 files (a Job whose
           files are all copied already), beside one
           `find -type f -printf '%s %T@\\n'` over them
  bigjob   a Job of 1,000,000 files: memory (RSS) while it polls and after a
           restart, start-up to the first answer, and the API's p99 while it
           polls and copies

Test data lives under /var/tmp/bench-scale (BENCH_DIR), made on first use.
"""

import argparse
import http.client
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time

HOST, PORT = "127.0.0.1", 17682
BENCH = os.environ.get("BENCH_DIR", "/var/tmp/bench-scale")
TICKS = os.sysconf("SC_CLK_TCK")


def median(xs):
    return statistics.median(xs)


def rng(xs, fmt="%.3f"):
    return (fmt % min(xs)) + "-" + (fmt % max(xs))


class Program:
    """One data folder and one running instance at a time."""

    def __init__(self, binary, root):
        self.binary = binary
        self.root = root
        self.lad = os.path.join(root, "lad")
        self.data = os.path.join(self.lad, "Brantel")
        os.makedirs(self.data, exist_ok=True)
        bindir = os.path.join(root, "bin")
        os.makedirs(bindir, exist_ok=True)
        opener = os.path.join(bindir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o755)
        self.env = dict(os.environ, LOCALAPPDATA=self.lad,
                        PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        self.p = None
        self.token = None

    def path(self, name):
        return os.path.join(self.data, name)

    def start(self):
        """Starts the program; returns seconds until its first API answer."""
        for name in ("session.json",):
            try:
                os.remove(self.path(name))
            except FileNotFoundError:
                pass
        t0 = time.monotonic()
        self.p = subprocess.Popen([self.binary], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  cwd=self.root)
        while True:
            if self.p.poll() is not None:
                raise SystemExit("brantel ended at start-up with %s" % self.p.returncode)
            try:
                with open(self.path("session.json")) as f:
                    url = json.load(f)["url"]
                self.token = url.split("key=", 1)[1]
                if self.get("/api/status")[0] == 200:
                    return time.monotonic() - t0
            except (OSError, ValueError, KeyError, IndexError):
                pass
            time.sleep(0.002)

    def get(self, path, conn=None):
        own = conn is None
        if own:
            conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
        try:
            conn.request("GET", path, headers={"Host": "%s:%d" % (HOST, PORT),
                                               "X-App-Token": self.token})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            if own:
                conn.close()

    def quit(self):
        conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
        conn.request("POST", "/api/quit", headers={
            "Host": "%s:%d" % (HOST, PORT), "X-App-Token": self.token,
            "Origin": "http://%s:%d" % (HOST, PORT), "Content-Length": "0"})
        conn.getresponse().read()
        conn.close()
        self.p.wait(timeout=120)
        self.p = None

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def rss_mib(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stats(self):
        return json.loads(self.get("/api/status")[1])


def write_job(prog, source, destination, existing):
    job = {"id": "0123456789abcdef0123456789abcdef", "name": "Bench", "source": source,
           "destination": destination, "extensions": "", "recursive": True,
           "preserve": True, "collision": "overwrite", "sha": False, "existing": existing,
           "enabled": True}
    with open(prog.path("jobs.json"), "w") as f:
        json.dump([job], f)


def make_tree(root, dirs, per):
    done = root + ".done"
    if os.path.exists(done):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for d in range(dirs):
        p = os.path.join(root, "d%04d" % d)
        os.mkdir(p)
        for i in range(per):
            with open(os.path.join(p, "file-%06d.dat" % i), "wb") as f:
                f.write(b"x")
    open(done, "w").close()


def make_log(path, n):
    if os.path.exists(path):
        return
    statuses = ["BAŞARILI"] * 6 + ["HATA", "ATLANDI", "KURTARILDI"]
    base = 1767225600  # 2026-01-01
    with open(path + ".part", "w", encoding="utf-8") as f:
        for i in range(n):
            t = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(base + i * 2))
            st = statuses[i % len(statuses)]
            name = "report-%07d.pdf" % (i % 50000)
            e = {"jobId": "job%d" % (i % 4), "source": "/srv/share/in/d%03d/%s" % (i % 300, name),
                 "time": t, "job": "Scans %d" % (i % 4), "status": st, "file": name,
                 "destination": "/srv/archive/out/d%03d/%s" % (i % 300, name),
                 "bytes": 1000 + i % 99999, "attempt": 1, "duration": i % 900,
                 "code": "copied" if st == "BAŞARILI" else "transferFailed"}
            if st == "HATA":
                e["message"] = "open /srv/archive/out/d%03d/%s: permission denied" % (i % 300, name)
            f.write(json.dumps(e, ensure_ascii=False, separators=(",", ":")) + "\n")
    os.rename(path + ".part", path)


def warm(path):
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)


def timed(cmd, **kw):
    """Wall seconds and CPU seconds of a child."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, **kw)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def bench_startup(binary, runs):
    log = os.path.join(BENCH, "events-1m.jsonl")
    make_log(log, 1000000)
    size = os.path.getsize(log)
    root = os.path.join(BENCH, "startup")
    full, resumed, wc, rss = [], [], [], []
    for _ in range(runs):
        shutil.rmtree(root, ignore_errors=True)
        prog = Program(binary, root)
        shutil.copyfile(log, prog.path("activity.jsonl"))
        warm(prog.path("activity.jsonl"))
        wc.append(timed(["wc", "-l", prog.path("activity.jsonl")], stdout=subprocess.DEVNULL)[0])
        full.append(prog.start())
        prog.quit()  # leaves the checkpoint
        warm(prog.path("activity.jsonl"))
        resumed.append(prog.start())
        rss.append(prog.rss_mib())
        prog.quit()
    shutil.rmtree(root, ignore_errors=True)
    print("start-up to the first answer, log of 1,000,000 Events (%d MB), warm cache, %d runs"
          % (size // 1000000, runs))
    print("  from the whole log:    median %.3f s (%s)" % (median(full), rng(full)))
    print("  from the checkpoint:   median %.3f s (%s), RSS %.0f MiB" % (
        median(resumed), rng(resumed), median(rss)))
    print("  wc -l:                 median %.3f s (%s)" % (median(wc), rng(wc)))
    print("  ratios: whole log %.1fx, checkpoint %.2fx wc -l" % (
        median(full) / median(wc), median(resumed) / median(wc)))


def wait_initialized(prog, limit=600):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open(prog.path("state.json")) as f:
                head = f.read(4096)
            if '"0123456789abcdef0123456789abcdef": true' in head:
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise SystemExit("the Job's first pass did not end")


def job_over(binary, name, src):
    """A program with a fresh data folder under BENCH/name and one Job from src
    into name/dst, not started yet: (program, its folder, the destination)."""
    root = os.path.join(BENCH, name)
    shutil.rmtree(root, ignore_errors=True)
    prog = Program(binary, root)
    dst = os.path.join(root, "dst")
    os.makedirs(dst)
    write_job(prog, src, dst, existing=False)
    return prog, root, dst


def bench_idle(binary, runs, seconds):
    src = os.path.join(BENCH, "src100k")
    make_tree(src, 100, 1000)
    prog, root, dst = job_over(binary, "idle", src)
    prog.start()
    wait_initialized(prog)
    time.sleep(5)  # past the settling of the first passes
    ratios, program, find = [], [], []
    for _ in range(runs):
        c0, t0 = prog.cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        per = (prog.cpu_seconds() - c0) / (time.monotonic() - t0)
        ref = timed(["find", src, "-type", "f", "-printf", "%s %T@\n"],
                    stdout=subprocess.DEVNULL)[1]
        program.append(per)
        find.append(ref)
        ratios.append(per / ref)
    rss = prog.rss_mib()
    prog.quit()
    shutil.rmtree(root, ignore_errors=True)
    print("idle polling of 100,000 files, warm cache, %d runs of %d s" % (runs, seconds))
    print("  program:  median %.3f CPU-s per second (%s), RSS %.0f MiB" % (
        median(program), rng(program), rss))
    print("  find -printf once: median %.3f CPU-s (%s)" % (median(find), rng(find)))
    print("  ratio: median %.2fx (%s)" % (median(ratios), rng(ratios, "%.2f")))


def api_latencies(prog, seconds, paths=("/api/status", "/api/jobs", "/api/activity")):
    """Requests one after another on one connection for seconds; latencies in ms."""
    out = []
    conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        t0 = time.monotonic()
        status, _ = prog.get(paths[i % len(paths)], conn)
        out.append((time.monotonic() - t0) * 1000)
        assert status == 200, status
        i += 1
        time.sleep(0.01)
    conn.close()
    return out


def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.99))]


def bench_bigjob(binary, runs, seconds):
    src = os.path.join(BENCH, "src1m")
    make_tree(src, 1000, 1000)
    prog, root, dst = job_over(binary, "bigjob", src)
    first = prog.start()
    t0 = time.monotonic()
    wait_initialized(prog)
    taken = time.monotonic() - t0
    time.sleep(5)
    state_mb = os.path.getsize(prog.path("state.json")) / 1e6
    polling, copying, rss, cpu = [], [], [], []
    # New files arrive in a folder of their own while the Job polls.
    incoming = os.path.join(src, "incoming")
    for r in range(runs):
        c0, t0 = prog.cpu_seconds(), time.monotonic()
        polling += api_latencies(prog, seconds)
        cpu.append((prog.cpu_seconds() - c0) / (time.monotonic() - t0))
        rss.append(prog.rss_mib())
        os.makedirs(incoming, exist_ok=True)
        for i in range(200):
            with open(os.path.join(incoming, "new-%d-%d.dat" % (r, i)), "wb") as f:
                f.write(os.urandom(256 * 1024))
        copying += api_latencies(prog, seconds)
    copied = prog.stats()["summary"].get("successToday", 0)
    prog.quit()
    restarts, rss_after = [], []
    for _ in range(runs):
        restarts.append(prog.start())
        time.sleep(10)
        rss_after.append(prog.rss_mib())
        prog.quit()
    shutil.rmtree(incoming, ignore_errors=True)
    shutil.rmtree(root, ignore_errors=True)
    print("a Job of 1,000,000 files (state.json %.0f MB), warm cache, %d runs" % (state_mb, runs))
    print("  first start %.2f s, first pass taken in after %.1f s" % (first, taken))
    print("  RSS while polling: median %.0f MiB (%s); after a restart: median %.0f MiB (%s)" % (
        median(rss), rng(rss, "%.0f"), median(rss_after), rng(rss_after, "%.0f")))
    print("  restart to the first answer: median %.2f s (%s)" % (median(restarts), rng(restarts)))
    print("  CPU while polling: median %.2f CPU-s per second" % median(cpu))
    print("  API while polling: p99 %.1f ms, max %.1f ms over %d requests" % (
        p99(polling), max(polling), len(polling)))
    print("  API while copying: p99 %.1f ms, max %.1f ms over %d requests (%d copied)" % (
        p99(copying), max(copying), len(copying), copied))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("what", choices=["startup", "idle", "bigjob"])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=10)
    a = ap.parse_args()
    binary = os.path.abspath(a.binary)
    os.makedirs(BENCH, exist_ok=True)
    if a.what == "startup":
        bench_startup(binary, a.runs)
    elif a.what == "idle":
        bench_idle(binary, a.runs, a.seconds)
    else:
        bench_bigjob(binary, a.runs, a.seconds)


if __name__ == "__main__":
    sys.exit(main())
