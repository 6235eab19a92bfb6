#!/usr/bin/env bash
# Installs what is missing, builds both programs and runs every test: the
# Linux tests, the Windows tests under Wine, the Windows program under Wine
# with a virtual display, and the page in a real browser.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

passed=0
failed=0
stage() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "=== $name: ok"
  else
    failed=$((failed + 1))
    echo "=== $name: FAILED"
  fi
}

scripts/deps.sh all || exit 1

linux_tests() {
  scripts/build.sh && (cd build && ctest --output-on-failure -j2 --timeout 600)
}
windows_tests() {
  scripts/build-win.sh || return 1
  source scripts/wine-env.sh
  wine_warm_up
  (cd build-win && ctest --output-on-failure --timeout 600)
  local rc=$?
  wine_stop
  return $rc
}

stage "Linux build and tests" linux_tests
stage "Windows build and tests under Wine" windows_tests
[ -x tests/wine/run.sh ] && stage "Windows program under Wine" tests/wine/run.sh
[ -x tests/web/run.sh ] && stage "Page in a browser" tests/web/run.sh
[ -x tests/reliability/run.sh ] && stage "Crashes, hostile input and soak" tests/reliability/run.sh
[ -x tests/fuzz/run.sh ] && stage "Fuzzing" tests/fuzz/run.sh

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
