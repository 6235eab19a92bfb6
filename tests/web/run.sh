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
if [ "$#" -eq 0 ]; then
  set -- page.test.mjs program.test.mjs usage.test.mjs
fi
exec node --test --test-concurrency=1 "$@"
