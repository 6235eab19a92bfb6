#!/usr/bin/env python3
"""The program with 10 enabled Jobs over sources of 10,000 files each, polled
every second, while a page refreshes every 4 s: records the CPU use of the idle
polling, the memory, and the API latency, and fails when memory keeps growing.

    SOAK_SECONDS=600 tests/reliability/soak_test.py     # the 10-minute run
"""

import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from brantel_harness import Program, make_job, rss_kib, wait_port_free  # noqa: E402

SECONDS = int(os.environ.get("SOAK_SECONDS", "60"))
JOBS = int(os.environ.get("SOAK_JOBS", "10"))
FILES = int(os.environ.get("SOAK_FILES", "10000"))
PAGE_ROUTES = ["/api/jobs", "/api/activity", "/api/status", "/api/issues", "/api/alerts", "/api/language"]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def main():
    base = tempfile.mkdtemp(prefix="brantel-soak-")
    for j in range(JOBS):
        for i in range(FILES):
            d = os.path.join(base, "src%d" % j, "d%02d" % (i % 20))
            if i < 20:
                os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
                f.write("x")
    wait_port_free()
    prog = Program(base).start()
    for j in range(JOBS):
        prog.api("POST", "/api/jobs", make_job("soak %d" % j, os.path.join(base, "src%d" % j),
                                               os.path.join(base, "dst%d" % j), existing=False))
    pid = prog.proc.pid
    latencies = []
    errors = []
    stop = threading.Event()

    def page():
        # Six requests at once every 4 s, as the page does.
        while not stop.is_set():
            threads = []
            for route in PAGE_ROUTES:
                def one(route=route):
                    t0 = time.perf_counter()
                    try:
                        status, _ = prog.request("GET", route)
                        if status != 200:
                            errors.append("%s: %d" % (route, status))
                    except OSError as e:
                        errors.append("%s: %s" % (route, e))
                    latencies.append((time.perf_counter() - t0) * 1000)
                t = threading.Thread(target=one)
                t.start()
                threads.append(t)
            for t in threads:
                t.join()
            stop.wait(4)

    pager = threading.Thread(target=page)
    pager.start()
    time.sleep(min(20, SECONDS / 3))  # first scans recorded, caches warm
    cpu0, t0 = cpu_seconds(pid), time.time()
    rss_warm = rss_kib(pid)
    samples = [rss_warm]
    while time.time() - t0 < SECONDS:
        time.sleep(5)
        samples.append(rss_kib(pid))
    cpu1, t1 = cpu_seconds(pid), time.time()
    stop.set()
    pager.join()
    status = prog.api("GET", "/api/status")
    prog.quit()

    cpu = 100 * (cpu1 - cpu0) / (t1 - t0)
    lat = sorted(latencies)
    p50 = statistics.median(lat) if lat else 0
    p99 = lat[int(len(lat) * 0.99) - 1] if lat else 0
    grown = samples[-1] - rss_warm
    # Late half against the early half: growth without bound shows as a rising trend.
    half = len(samples) // 2
    trend = max(samples[half:]) - max(samples[:half]) if half else 0
    print("jobs %d x %d files, polled every second, %d s measured" % (JOBS, FILES, int(t1 - t0)))
    print("cpu of idle polling: %.1f%% of one core" % cpu)
    print("rss: warm %d KiB, end %d KiB, max %d KiB" % (rss_warm, samples[-1], max(samples)))
    print("api latency over %d page requests: p50 %.1f ms, p99 %.1f ms, max %.1f ms" %
          (len(lat), p50, p99, lat[-1] if lat else 0))
    print("running jobs at the end: %s" % status["summary"]["runningJobs"])
    failures = list(errors)
    if status["summary"]["runningJobs"] != JOBS:
        failures.append("not every Job running")
    if trend > 8 * 1024 and grown > 16 * 1024:
        failures.append("memory keeps growing: %d KiB over the run" % grown)
    for f in failures[:20]:
        print("FAIL:", f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
