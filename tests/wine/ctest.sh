#!/usr/bin/env bash
# Runs the test programs of a Windows build under Wine through ctest.
# Usage: tests/wine/ctest.sh [BUILD_DIR] [ctest arguments...]
#   BUILD_DIR defaults to build-win; its prefix is BUILD_DIR/wineprefix unless
#   BRANTEL_WINEPREFIX names another. Example: tests/wine/ctest.sh build-win -R Tray
# Wine is started first with its output detached: a first Wine process started
# under ctest hands its pipes to Wine's background services, and ctest then
# waits for them forever.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$here/build-win}")
[ $# -gt 0 ] && shift
source "$here/scripts/wine-env.sh"
export WINEPREFIX=${BRANTEL_WINEPREFIX:-$build/wineprefix}
unset DISPLAY
wine_warm_up
cd "$build"
ctest --output-on-failure --timeout 300 "$@"
