#!/usr/bin/env bash
# Cross-builds the Windows program at build-win/brantel.exe with MinGW-w64.
# Wine is started here, detached from any pipe, so that the tests that follow
# find it running.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
"$here/scripts/fetch-sources.sh"
source "$here/scripts/wine-env.sh"
wine_warm_up
source "$here/scripts/cmake-generator.sh"
# No precompiled headers for the tests here: MinGW's GCC 12 at -O3 then reports
# false -Wstringop-overflow warnings from inside the standard library's string
# code (their system-header status is lost in the precompiled header), which
# -Werror turns into failures.
cmake $(cmake_generator build-win) -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DBRANTEL_BENCH=OFF -DBRANTEL_TEST_PCH=OFF ${BRANTEL_CMAKE_ARGS:-} >/dev/null
cmake --build build-win -j"$(nproc)" "$@"
