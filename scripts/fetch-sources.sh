#!/usr/bin/env bash
# Debian ships cpp-httplib and simdjson compiled for Linux only. The Windows
# build compiles them from Debian's source packages (with Debian's patches
# applied), unpacked once into third_party/src (ignored by git).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/third_party/src"
mkdir -p "$out"
[ -f "$out/httplib.h" ] && [ -f "$out/simdjson.h" ] && [ -f "$out/simdjson.cpp" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A private apt configuration with a deb-src entry, so the system's sources stay untouched.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
mkdir -p "$work/apt/lists/partial" "$work/apt/sources.list.d"
cat > "$work/apt/sources.list" <<SRC
deb-src http://deb.debian.org/debian $codename main
deb-src http://deb.debian.org/debian $codename-updates main
deb-src http://deb.debian.org/debian-security $codename-security main
SRC
aptopts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/sources.list.d"
  -o Dir::State::Lists="$work/apt/lists" -o APT::Sandbox::User=root)
apt-get "${aptopts[@]}" update >/dev/null
cd "$work"
for pkg in cpp-httplib simdjson; do
  apt-get "${aptopts[@]}" source --download-only "$pkg" >/dev/null
  dsc=$(ls "$work"/${pkg}_*.dsc | head -n 1)
  dpkg-source --no-check -x "$dsc" "$work/$pkg" >/dev/null
done
cp "$work/cpp-httplib/httplib.h" "$out/httplib.h"
cp "$work/simdjson/singleheader/simdjson.h" "$out/simdjson.h"
cp "$work/simdjson/singleheader/simdjson.cpp" "$out/simdjson.cpp"
echo "fetched httplib.h, simdjson.h, simdjson.cpp into $out"
