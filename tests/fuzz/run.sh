#!/usr/bin/env bash
# Runs each fuzz target (libFuzzer with AddressSanitizer and UBSan, built in
# build-asan by scripts/build-checked.sh) for FUZZ_SECONDS (20 by default), two
# at a time, starting from the seeds in tests/fuzz/corpus/<target>/, which also
# keep every input that ever crashed.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-20}
build=build-asan
BRANTEL_CHECKED_BUILD_ONLY=1 scripts/build-checked.sh address >/dev/null || {
  BRANTEL_CHECKED_BUILD_ONLY=1 scripts/build-checked.sh address 2>&1 | grep -E 'error' | head -20
  exit 1
}
targets=$(cd tests/fuzz && ls fuzz_*.cc | sed 's/\.cc$//')

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0
failed=0
run_one() {
  local t=$1
  local seeds="tests/fuzz/corpus/$t"
  local work="$build/corpus/$t"
  mkdir -p "$seeds" "$work" "$build/crashes/$t"
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/crashes/$t/" "$work" "$seeds" >"$build/$t.log" 2>&1
}
pids=()
names=()
for t in $targets; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge 2 ]; then
    for i in "${!pids[@]}"; do
      if wait "${pids[$i]}"; then passed=$((passed + 1)); echo "fuzz ${names[$i]}: ok ($(grep -o 'Done [0-9]* runs' "$build/${names[$i]}.log"))"
      else failed=$((failed + 1)); echo "fuzz ${names[$i]}: CRASH, see $build/${names[$i]}.log"; tail -30 "$build/${names[$i]}.log"; fi
    done
    pids=()
    names=()
  fi
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then passed=$((passed + 1)); echo "fuzz ${names[$i]}: ok ($(grep -o 'Done [0-9]* runs' "$build/${names[$i]}.log"))"
  else failed=$((failed + 1)); echo "fuzz ${names[$i]}: CRASH, see $build/${names[$i]}.log"; tail -30 "$build/${names[$i]}.log"; fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
