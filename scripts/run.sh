#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/deps.sh linux
scripts/build.sh --target brantel
exec build/brantel
