#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then fetches the
# single-file cpp-httplib and simdjson sources that the Windows build compiles.
# Safe to run again: it installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

linux_pkgs=(build-essential cmake ninja-build lld pkg-config git libgtest-dev nlohmann-json3-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev libsimdjson-dev)
win_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xdotool imagemagick dpkg-dev nsis icoutils)
test_pkgs=(curl python3 wrk rsync util-linux procps clang clang-format libclang-rt-14-dev chromium)

want=("${linux_pkgs[@]}")
case "${1:-all}" in
  linux) ;;
  all) want+=("${win_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 [linux|all]" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "${1:-all}" = all ] || exit 0
# Node.js with npm runs the browser tests; take Debian's only when none is there.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends nodejs npm
fi
"$here/scripts/fetch-sources.sh"
