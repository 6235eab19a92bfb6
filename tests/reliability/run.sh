#!/usr/bin/env bash
# The whole-program reliability tests against build/brantel: SIGKILL during
# copying, hostile HTTP input, and a short soak (SOAK_SECONDS, 30 by default;
# the 10-minute soak is `SOAK_SECONDS=600 tests/reliability/soak_test.py`).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
passed=0
failed=0
for t in crash_test.py hostile_test.py soak_test.py; do
  echo "--- $t"
  if SOAK_SECONDS=${SOAK_SECONDS:-30} python3 "$here/$t"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
