#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs each for FUZZ_SECONDS (60 by default), two at a time, starting from the
# seeds in tests/fuzz/corpus/<target>/, which also keep every input that ever
# crashed.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"
seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -g -O1"
CC=clang CXX=clang++ cmake -S . -B $build -DBRANTEL_TESTS=OFF -DBRANTEL_BENCH=OFF -DBRANTEL_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null || exit 1
targets=$(cd tests/fuzz && ls fuzz_*.cc | sed 's/\.cc$//')
cmake --build $build -j"$(nproc)" --target $targets >/dev/null || {
  cmake --build $build -j1 --target $targets 2>&1 | grep -E 'error' | head -20
  exit 1
}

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
