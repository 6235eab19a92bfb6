#!/usr/bin/env bash
# Runs the tests in lanes, each of which builds what it needs:
#
#   scripts/test.sh [LANE ...]
#
#   fast         the format, the Linux build with warnings as errors, the unit
#                tests and the include check
#   program      the whole-program tests, side by side, each in a network
#                namespace of its own
#   windows      the Windows build and its unit tests under Wine
#   wine         the Windows program, its use in the field and its installer
#                under Wine with a virtual display
#   page         the page in a real browser
#   reliability  crashes, hostile input, floods of connections and a soak
#   checked      the clang builds with the lock annotations checked, their unit
#                tests under AddressSanitizer and UBSan, then ThreadSanitizer
#   fuzz         the fuzz targets
#
# With no lane it runs every lane, as CI does on a clean machine, after
# installing what is missing; the checked builds and fuzzing then run beside
# the lanes that run programs, which mostly wait. A lane installs only what it
# needs and, on a machine that has it all, installs nothing. Every stage
# reports its wall and CPU times; the last line says how many passed and failed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

all_lanes=(fast program windows wine page reliability checked fuzz)
usage() { echo "usage: $0 [LANE ...], LANE one of: ${all_lanes[*]}" >&2; exit 2; }
lanes=("$@")
[ ${#lanes[@]} -gt 0 ] || lanes=("${all_lanes[@]}")
for lane in "${lanes[@]}"; do
  case " ${all_lanes[*]} " in *" $lane "*) ;; *) usage ;; esac
done
wants() {
  local lane
  for lane in "${lanes[@]}"; do [ "$lane" = "$1" ] && return 0; done
  return 1
}

passed=0
failed=0
beside_pids=()
beside_names=()
times_file=$(mktemp)
# Groups of stages run beside the others in process groups of their own
# (beside, below); a stopped run stops them too instead of leaving them
# building.
stop_beside() {
  local pid
  for pid in "${beside_pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
}
trap 'stop_beside; rm -f "$times_file" "$times_file".*' EXIT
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

# What the lanes need installed: all of it for the whole run (CI starts from a
# clean machine), else only the groups of the lanes asked for.
if [ $# -eq 0 ]; then
  scripts/deps.sh all || exit 1
else
  groups=()
  wants fast && groups+=(linux format)
  wants program && groups+=(linux program)
  wants windows && groups+=(windows)
  wants wine && groups+=(windows wine)
  wants page && groups+=(linux program page)
  wants reliability && groups+=(linux program)
  { wants checked || wants fuzz; } && groups+=(linux checked)
  scripts/deps.sh "${groups[@]}" || exit 1
fi

# Every lane builds with warnings as errors, so that lanes run one after
# another share one configuration of each build tree.
export BRANTEL_CMAKE_ARGS=-DBRANTEL_WERROR=ON

unit_tests() {
  # The label is required: a tree whose unit tests carry none fails here
  # rather than passing with nothing run.
  (cd build && ctest -L unit --no-tests=error --output-on-failure -j2 --timeout 600)
}
program_tests() {
  (cd build && ctest -L program --no-tests=error --output-on-failure -j2 --timeout 600)
}
windows_tests() {
  source scripts/wine-env.sh
  # build-win.sh starts Wine; a failed build must not leave it running.
  scripts/build-win.sh || { wine_stop; return 1; }
  wine_warm_up
  (cd build-win && ctest --output-on-failure --timeout 600)
  local rc=$?
  wine_stop
  return $rc
}
windows_program() {
  source scripts/wine-env.sh
  scripts/build-win.sh --target brantel
  local rc=$?
  wine_stop
  return $rc
}

# The checked builds and fuzzing keep both cores busy but take no port, no
# display and no fixed folder, and the page's tests run in a network
# namespace of their own; the stages that run the programs mostly wait. So in
# a run of several lanes these run beside the others, each group in a shell
# of its own whose report is printed at the end.
checked_stages() {
  if wants checked; then
    stage "Checked build: AddressSanitizer, UBSan, lock annotations" scripts/build-checked.sh address
    stage "Checked build: ThreadSanitizer" scripts/build-checked.sh thread
  fi
  if wants fuzz; then
    [ -x tests/fuzz/run.sh ] && stage "Fuzzing" tests/fuzz/run.sh
  fi
}
page_stages() {
  [ -x tests/web/run.sh ] && stage "Page in a browser" tests/web/run.sh
}
# beside NAME FUNCTION: runs FUNCTION's stages in the background; its pid,
# log and report go by NAME (collected by collect_beside).
beside() {
  local name=$1 fn=$2
  echo "=== $name: beside the stages below, reported at the end"
  set -m  # only to give the shell beside a process group of its own
  (
    passed=0
    failed=0
    # Its own files for the CPU seconds (removed with the others at the end).
    times_file=$times_file.$fn-times
    "$fn"
    echo "$passed $failed" >"$times_file.report"
  ) >"$times_file.$fn.log" 2>&1 &
  beside_pids+=($!)
  beside_names+=("$fn")
  set +m
}
collect_beside() {
  local i start=$SECONDS more_passed more_failed
  for i in "${!beside_pids[@]}"; do
    wait "${beside_pids[$i]}"
  done
  beside_pids=()
  echo "=== (waited $((SECONDS - start)) s for the stages beside)"
  for i in "${!beside_names[@]}"; do
    local fn=${beside_names[$i]}
    cat "$times_file.$fn.log"
    if read -r more_passed more_failed <"$times_file.$fn-times.report" 2>/dev/null; then
      passed=$((passed + more_passed))
      failed=$((failed + more_failed))
    else
      echo "=== the stages of $fn ended without a report"
      failed=$((failed + 1))
    fi
  done
}

if wants fast; then
  stage "Format" scripts/check-format.sh
  stage "Linux build" scripts/build.sh
  stage "Unit tests" unit_tests
  [ -f scripts/check-includes.sh ] && stage "Include check" bash scripts/check-includes.sh
fi
if ! wants fast && { wants program || wants page || wants reliability; }; then
  stage "Linux program build" scripts/build.sh --target brantel
fi
wants windows && stage "Windows build and tests under Wine" windows_tests
wants wine && ! wants windows && stage "Windows program build" windows_program

runs_programs() { wants program || wants wine || wants page || wants reliability; }
if { wants checked || wants fuzz; } && runs_programs; then
  beside "Checked builds and fuzzing" checked_stages
elif wants checked || wants fuzz; then
  checked_stages
fi
if wants page && { wants wine || wants reliability; }; then
  beside "Page in a browser" page_stages
elif wants page; then
  page_stages
fi
wants program && stage "Whole-program tests" program_tests
if wants wine; then
  [ -x tests/wine/run.sh ] && stage "Windows program under Wine" tests/wine/run.sh
  [ -x tests/wine/field.sh ] && stage "Windows program in the field under Wine" tests/wine/field.sh
  [ -x tests/wine/installer.sh ] && stage "Windows installer under Wine" tests/wine/installer.sh
fi
wants reliability && [ -x tests/reliability/run.sh ] &&
  stage "Crashes, hostile input, floods and soak" tests/reliability/run.sh
[ ${#beside_names[@]} -eq 0 ] || collect_beside

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
