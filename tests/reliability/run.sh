#!/usr/bin/env bash
# The whole-program reliability tests against build/brantel (or $BRANTEL_BIN):
# SIGKILL during copying (also with a large copy state), hostile HTTP input,
# thousands of connections that never finish their request, and a short soak
# (SOAK_SECONDS, 30 by default;
# the 10-minute soak is `SOAK_SECONDS=600 tests/reliability/soak_test.py`).
# Each runs in a network namespace of its own, so none of them meets another
# instance of the program on port 17682.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
netns=$here/../program/netns.sh
passed=0
failed=0
for t in crash_test.py state_crash_test.py hostile_test.py flood_test.py soak_test.py; do
  echo "--- $t"
  if SOAK_SECONDS=${SOAK_SECONDS:-30} "$netns" python3 "$here/$t"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
