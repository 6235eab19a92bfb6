#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, then, for the
# Windows build, fetches the single-file cpp-httplib and simdjson sources.
# Safe to run again: it installs only what is missing, so on a machine that has
# everything it neither updates nor installs anything.
#
#   scripts/deps.sh [GROUP ...]    (all when none is given)
#
#   linux     the Linux build and its unit tests
#   format    the format check
#   program   the whole-program tests (python3, network namespaces)
#   windows   the MinGW build and its tests under Wine
#   wine      the Windows program and its installer under Wine, on Xvfb
#   page      the page in a browser (Chromium, Node.js)
#   checked   the clang builds under the sanitizers, and fuzzing
#   bench     the benchmarks' comparisons
#   all       every group
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages_of() {
  case "$1" in
    linux) echo build-essential cmake ninja-build lld ccache pkg-config git libgtest-dev nlohmann-json3-dev \
      libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev libsimdjson-dev ;;
    format) echo git clang-format ;;
    program) echo python3 util-linux iproute2 procps curl acl ;;
    windows) echo g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
      wine wine64 dpkg-dev ;;
    wine) echo wine wine64 xvfb xdotool imagemagick nsis icoutils curl util-linux iproute2 \
      libfuse3-dev fuse3 pkg-config gcc ;;
    page) echo chromium ;;
    checked) echo clang libclang-rt-14-dev ;;
    bench) echo rsync wrk ;;
    *) return 1 ;;
  esac
}

has() {
  local g
  for g in "${groups[@]}"; do [ "$g" = "$1" ] && return 0; done
  return 1
}
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(all)
has all && groups=(linux format program windows wine page checked bench)
want=()
for g in "${groups[@]}"; do
  list=$(packages_of "$g") || { echo "usage: $0 [linux|format|program|windows|wine|page|checked|bench|all ...]" >&2; exit 2; }
  read -r -a more <<<"$list"
  want+=("${more[@]}")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in $(printf '%s\n' "${want[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Node.js with npm runs the browser tests; take Debian's only when none is there.
if has page && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

if has windows || has wine; then
  "$here/scripts/fetch-sources.sh"
fi
