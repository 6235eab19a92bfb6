#!/usr/bin/env bash
# Debian ships cpp-httplib and simdjson compiled for Linux only. The Windows
# build compiles them from Debian's source packages (with Debian's patches
# applied), unpacked once into third_party/src (ignored by git).
#
#   scripts/fetch-sources.sh [--output DIR]
#
# The source packages come from the archives that apt already uses on this
# machine: each of its `deb` entries, in the one-line form (sources.list and
# sources.list.d/*.list) or the deb822 form (sources.list.d/*.sources), is
# taken again as a `deb-src` entry in a private apt configuration, so the
# system's own stays untouched. BRANTEL_APT_ETC names another apt directory to
# read them from (/etc/apt by default).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/third_party/src"
while [ $# -gt 0 ]; do
  case "$1" in
    --output) out=$(realpath -m "${2:?--output needs a folder}"); shift 2 ;;
    *) echo "usage: $0 [--output DIR]" >&2; exit 2 ;;
  esac
done
etc=${BRANTEL_APT_ETC:-/etc/apt}
mkdir -p "$out"
[ -f "$out/httplib.h" ] && [ -f "$out/simdjson.h" ] && [ -f "$out/simdjson.cpp" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/sources.list.d"
: >"$work/apt/sources.list"

# One-line entries: "deb [options] URI suite [component ...]" becomes the same
# with deb-src; comments, deb-src entries and blank lines are left out.
for list in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$list"
done >"$work/apt/sources.list.d/binary.list"

# deb822 stanzas whose Types include deb (and that are not disabled) are
# copied whole with Types: deb-src; a field continued on further lines (an
# inline Signed-By key) stays as it is.
n=0
for sources in "$etc"/sources.list.d/*.sources; do
  [ -f "$sources" ] || continue
  n=$((n + 1))
  awk '
    function flush() {
      if (stanza != "" && binary && !disabled) printf "%s\n", stanza
      stanza = ""; binary = 0; disabled = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb") binary = 1
      stanza = stanza "Types: deb-src\n"
      next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
    { stanza = stanza $0 "\n" }
    END { flush() }
  ' "$sources" >"$work/apt/sources.list.d/binary-$n.sources"
done

if ! grep -qs -E '^(deb-src|Types:)' "$work"/apt/sources.list.d/*; then
  echo "no deb entries in the apt sources under $etc" >&2
  exit 1
fi
aptopts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/sources.list.d"
  -o Dir::State::Lists="$work/apt/lists" -o APT::Sandbox::User=root)
# An archive of the machine's that carries no sources (a vendor's) only
# warns; a source package that none of them carries fails below.
apt-get "${aptopts[@]}" update >/dev/null || echo "some apt sources could not be read" >&2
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
