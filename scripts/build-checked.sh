#!/usr/bin/env bash
# Builds the libraries and unit tests with clang, warnings as errors (the lock
# annotations checked by -Wthread-safety among them), under a sanitizer, and
# runs the unit tests:
#   scripts/build-checked.sh address   AddressSanitizer and UBSan, in build-asan;
#                                      also the fuzz targets (tests/fuzz/run.sh)
#   scripts/build-checked.sh thread    ThreadSanitizer, in build-tsan
# With BRANTEL_CHECKED_BUILD_ONLY=1 it builds and runs nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
kind=${1:?usage: $0 address|thread}
case "$kind" in
  address)
    dir=build-asan
    san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    # Coverage for libFuzzer; the fuzz targets add its driver when they link.
    extra="-fsanitize=fuzzer-no-link"
    fuzz=ON
    ;;
  thread) dir=build-tsan; san="-fsanitize=thread"; extra=""; fuzz=OFF ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac
source scripts/cmake-generator.sh
# Line tables are all that the sanitizers' reports read (file and line of every
# frame, inlined ones too); full debug information only adds compile and link time.
CC=clang CXX=clang++ cmake $(cmake_generator "$dir") -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DBRANTEL_BENCH=OFF -DBRANTEL_WERROR=ON -DBRANTEL_PROGRAM_TESTS=OFF -DBRANTEL_FUZZ=$fuzz \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DCMAKE_C_FLAGS="$san $extra -O1 -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="$san $extra -O1 -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
cmake --build "$dir" -j"$(nproc)"
[ "${BRANTEL_CHECKED_BUILD_ONLY:-}" = 1 ] && exit 0
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600
