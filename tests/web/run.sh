#!/bin/sh
# Browser tests of the interface page: page.test.mjs against a stand-in of the
# API, program.test.mjs and usage.test.mjs against the real program
# (BRANTEL_BIN, by default build/brantel under the repository). Files given as
# arguments run instead.
set -eu
cd "$(dirname "$0")"
# Installs the pinned test tools unless they are already there as pinned, so
# that a run without network (a private network namespace) works once they are.
npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error
# The rest runs in a network namespace of its own, so that the program there
# meets no other instance on port 17682 (a user's, or another lane's).
if [ "${BRANTEL_WEB_NETNS:-}" != 1 ]; then
  export BRANTEL_WEB_NETNS=1
  exec ../program/netns.sh ./run.sh "$@"
fi
if [ "$#" -gt 0 ]; then
  exec node --test --test-concurrency=1 "$@"
fi
# The page against its stand-in (on a port of its own) runs beside the tests
# of the real program, which take port 17682 one at a time; most of either is
# waiting for the browser or the program.
log=$(mktemp)
lane=
trap '[ -n "$lane" ] && kill "$lane" 2>/dev/null; rm -f "$log"' EXIT
trap 'exit 130' INT TERM
node --test page.test.mjs >"$log" 2>&1 &
lane=$!
rc=0
node --test --test-concurrency=1 program.test.mjs usage.test.mjs || rc=1
wait "$lane" || rc=1
lane=
echo "--- page.test.mjs"
cat "$log"
exit "$rc"
