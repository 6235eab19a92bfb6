#!/usr/bin/env bash
# Load test of the running program, run by hand (not by ctest):
#
#   tests/program/load.sh build/brantel [seconds] [idle]
#
# Starts the program with a data folder of its own whose activity log holds
# 600 Events (so 500 are in memory), creates a Job with SHA-256 verification
# and keeps feeding its source folder with large files, so copies run the
# whole time. Then wrk (2 threads, 64 connections, --latency) loads
# /api/status and then /api/activity for the given time each (20 s by
# default) and the script prints requests per second and the 99th percentile
# latency of each, with how many files were copied meanwhile.
# Needs wrk, curl and python3; port 17682 must be free, or the script run in a
# network namespace of its own: tests/program/netns.sh tests/program/load.sh ...
set -euo pipefail

brantel=$(realpath "${1:?usage: load.sh path/to/brantel [seconds]}")
seconds=${2:-20}
idle=${3:-}
work=$(mktemp -d /var/tmp/brantel-load.XXXXXX)
pid=""
feeder=""

cleanup() {
  [[ -n $feeder ]] && kill "$feeder" 2>/dev/null || true
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    curl -s -o /dev/null -X POST -H "X-App-Token: $token" -H "Origin: http://127.0.0.1:17682" \
      http://127.0.0.1:17682/api/quit || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/in" "$work/out"
mkdir -m 700 -p "$work/lad/Brantel"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

python3 - "$work/lad/Brantel/activity.jsonl" <<'EOF'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(600):
        f.write(json.dumps({
            "jobId": "0" * 32, "source": "/in/file%04d.bin" % i,
            "time": "2026-03-01T12:%02d:%02d+01:00" % (i // 60 % 60, i % 60),
            "job": "Load <test> & co", "status": "BAŞARILI" if i % 7 else "HATA",
            "file": "file%04d.bin" % i, "destination": "/out/file%04d.bin" % i,
            "bytes": 1048576 + i, "attempt": 1, "duration": 25,
            "code": "copied" if i % 7 else "transferFailed",
            "message": "" if i % 7 else "disk full, will retry"}, ensure_ascii=False) + "\n")
EOF

LOCALAPPDATA="$work/lad" PATH="$work/bin:$PATH" "$brantel" >"$work/brantel.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  [[ -f $work/lad/Brantel/session.json ]] && break
  sleep 0.1
done
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"].split("key=")[1])' \
  "$work/lad/Brantel/session.json")

api() {
  curl -sf -H "X-App-Token: $token" -H "Origin: http://127.0.0.1:17682" "$@"
}
status() { api http://127.0.0.1:17682/api/status; }
copied() { status | python3 -c 'import json,sys; print(json.load(sys.stdin)["summary"]["successToday"])'; }

if [[ $idle != idle ]]; then
api -X POST --data-binary @- http://127.0.0.1:17682/api/jobs >/dev/null <<EOF
{"name":"Load","source":"$work/in","destination":"$work/out","collision":"overwrite",
 "recursive":true,"preserve":true,"sha":true,"existing":true,"enabled":true}
EOF

# Keeps the Job copying: a new 32 MiB file every half second, and what is
# older than 20 s removed from both folders so the disk does not fill.
(
  n=0
  while true; do
    head -c $((32 * 1024 * 1024)) /dev/urandom >"$work/in/.f$n" && mv "$work/in/.f$n" "$work/in/f$n.bin"
    n=$((n + 1))
    find "$work/in" "$work/out" -name 'f*.bin' -mmin +0.33 -delete 2>/dev/null || true
    sleep 0.5
  done
) &
feeder=$!

# Wait for the first copies, so the load meets a busy engine.
for _ in $(seq 300); do
  [[ $(copied) -gt 0 ]] && break
  sleep 0.1
done
fi
events=$(api http://127.0.0.1:17682/api/activity | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "events in memory: $events"

for route in /api/status /api/activity; do
  before=$(copied)
  out=$(wrk -t2 -c64 -d"${seconds}s" --latency -H "X-App-Token: $token" \
    "http://127.0.0.1:17682$route")
  after=$(copied)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" || true)
  echo "$route: $rps requests/s, p99 $p99, files copied meanwhile: $((after - before))${errors:+; $errors}"
done
