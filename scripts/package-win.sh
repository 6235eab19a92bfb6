#!/usr/bin/env bash
# Builds the Windows program and packs it with NSIS into
# build-win/Brantel-<version>-setup.exe, the version being the CMake
# project's. Prints the installer's path as its last line.
#
#   scripts/package-win.sh [--no-build] [--version X.Y[.Z[.W]]] [--output DIR]
#
#   --no-build   pack the build-win/brantel.exe that is there
#   --version    name the package as this version (the tests pack the same
#                program as a higher version to try an upgrade)
#   --output     where the installer goes (default build-win)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

build=1
version=
out=$here/build-win
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build=0 ;;
    --version) version=${2:?}; shift ;;
    --output) out=$(realpath -m "${2:?}"); shift ;;
    *) sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
  shift
done

command -v makensis >/dev/null || { echo "makensis is missing: scripts/deps.sh all" >&2; exit 2; }
[ "$build" = 0 ] || scripts/build-win.sh --target brantel -j2
exe=$here/build-win/brantel.exe
product=$here/build-win/win/product.nsh
for f in "$exe" "$product"; do
  [ -f "$f" ] || { echo "missing $f (build first: scripts/build-win.sh --target brantel)" >&2; exit 2; }
done

args=(-V2 -WX -DEXE="$exe" -DPRODUCT_NSH="$product" -DWIN_DIR="$here/win")
if [ -n "$version" ]; then
  [[ $version =~ ^[0-9]+(\.[0-9]+){1,3}$ ]] || { echo "not a version: $version" >&2; exit 2; }
  quad=$version
  while [[ $quad =~ ^[^.]+(\.[^.]+){0,2}$ ]]; do quad=$quad.0; done
  args+=(-DPRODUCT_VERSION="$version" -DPRODUCT_VERSION_QUAD="$quad")
else
  version=$(sed -n 's/^ *!define PRODUCT_VERSION "\(.*\)"$/\1/p' "$product")
fi
mkdir -p "$out"
setup=$out/Brantel-$version-setup.exe
makensis "${args[@]}" -DOUTFILE="$setup" installer/brantel.nsi >&2
echo "$setup"
