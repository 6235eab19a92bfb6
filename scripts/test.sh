#!/usr/bin/env bash
# Installs what is missing, builds both programs and runs every test, fast
# checks first: the format, the Linux build with warnings as errors and its
# tests, the Windows tests under Wine, then the Windows program under Wine
# with a virtual display, the page in a real browser, crashes and hostile
# input, while beside them the clang builds with the lock annotations checked
# run their tests under AddressSanitizer and ThreadSanitizer, and fuzzing.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

passed=0
failed=0
times_file=$(mktemp)
# The checked builds run beside the other stages in a process group of their
# own (below); a stopped run stops them too instead of leaving them building.
checked=
stop_checked() { [ -n "$checked" ] && kill -TERM -- "-$checked" 2>/dev/null; }
trap 'stop_checked; rm -f "$times_file" "$times_file".*' EXIT
trap 'exit 130' INT TERM
# The CPU seconds that the finished child processes used so far, user and
# system, from the shell's `times` (run in this shell: a subshell has its own).
children_cpu() {
  times >"$times_file"
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.0f %.0f", u[1] * 60 + u[2], s[1] * 60 + s[2] }' "$times_file"
}
# Each stage reports its CPU seconds beside its wall time: on a shared machine
# they are the steadier measure of what it costs.
stage() {
  local name=$1
  shift
  local start=$SECONDS cpu0 cpu1 result
  children_cpu >"$times_file.start"
  read -r -a cpu0 <"$times_file.start"
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
    result=ok
  else
    failed=$((failed + 1))
    result=FAILED
  fi
  children_cpu >"$times_file.end"
  read -r -a cpu1 <"$times_file.end"
  echo "=== $name: $result ($((SECONDS - start)) s; CPU $((cpu1[0] - cpu0[0])) s user," \
    "$((cpu1[1] - cpu0[1])) s system)"
}

scripts/deps.sh all || exit 1

linux_tests() {
  BRANTEL_CMAKE_ARGS=-DBRANTEL_WERROR=ON scripts/build.sh &&
    (cd build && ctest --output-on-failure -j2 --timeout 600)
}
windows_tests() {
  source scripts/wine-env.sh
  # build-win.sh starts Wine; a failed build must not leave it running.
  BRANTEL_CMAKE_ARGS=-DBRANTEL_WERROR=ON scripts/build-win.sh || { wine_stop; return 1; }
  wine_warm_up
  (cd build-win && ctest --output-on-failure --timeout 600)
  local rc=$?
  wine_stop
  return $rc
}

# The checked builds and fuzzing keep both cores busy but take no port, no
# display and no fixed folder; the stages that run the programs mostly wait
# for them. So the former run beside the latter, in a shell of their own
# whose report is printed at the end.
checked_stages() {
  local report=$1
  passed=0
  failed=0
  # Its own files for the CPU seconds (removed with the others at the end).
  times_file=$times_file.checked-times
  stage "Checked build: AddressSanitizer, UBSan, lock annotations" scripts/build-checked.sh address
  stage "Checked build: ThreadSanitizer" scripts/build-checked.sh thread
  [ -x tests/fuzz/run.sh ] && stage "Fuzzing" tests/fuzz/run.sh
  echo "$passed $failed" >"$report"
}

stage "Format" scripts/check-format.sh
stage "Linux build and tests" linux_tests
stage "Windows build and tests under Wine" windows_tests
echo "=== Checked builds and fuzzing: beside the stages below, reported at the end"
set -m  # only to give the shell beside a process group of its own
checked_stages "$times_file.checked" >"$times_file.checked.log" 2>&1 &
checked=$!
set +m
[ -x tests/wine/run.sh ] && stage "Windows program under Wine" tests/wine/run.sh
[ -x tests/wine/field.sh ] && stage "Windows program in the field under Wine" tests/wine/field.sh
[ -x tests/wine/installer.sh ] && stage "Windows installer under Wine" tests/wine/installer.sh
[ -x tests/web/run.sh ] && stage "Page in a browser" tests/web/run.sh
[ -x tests/reliability/run.sh ] && stage "Crashes, hostile input and soak" tests/reliability/run.sh
start=$SECONDS
wait "$checked"
checked=
echo "=== (waited $((SECONDS - start)) s for the checked builds and fuzzing)"
cat "$times_file.checked.log"
if read -r more_passed more_failed <"$times_file.checked" 2>/dev/null; then
  passed=$((passed + more_passed))
  failed=$((failed + more_failed))
else
  echo "=== the checked builds and fuzzing ended without a report"
  failed=$((failed + 1))
fi

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
