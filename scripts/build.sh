#!/usr/bin/env bash
# Builds the Linux program at build/brantel (and its tests and benchmarks).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
# BRANTEL_CMAKE_ARGS adds options (the test command turns warnings into errors).
source scripts/cmake-generator.sh
cmake $(cmake_generator build) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo ${BRANTEL_CMAKE_ARGS:-} >/dev/null
cmake --build build -j"$(nproc)" "$@"
