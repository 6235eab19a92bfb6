#!/usr/bin/env bash
# Fails when a file includes a header of a layer above its own, or when a
# portable file includes a Windows header. The layers, lowest first:
#   platform  platform/
#   core      core/, less the Manager's files
#   engine    core/engine/
#   manager   core/<unit>.cc and core/<unit>.h for each <unit>.cc that the
#             manager target of core/CMakeLists.txt lists
#   service   service/          tray  tray/          app  app/
# Tests and benchmarks sit above every layer. A Windows-only file is named
# *_windows.*, *_win32.* or windows_*; only such files include a Windows
# header, the system's or ours.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A may=(
  [platform]="platform"
  [core]="platform core"
  [engine]="platform core engine"
  [manager]="platform core engine manager"
  [service]="platform core manager service"
  [tray]="platform core tray"
  [app]="platform core engine manager service tray app"
)

manager_units=" $(sed -n '/^add_library(manager /,/^)/p' core/CMakeLists.txt |
  sed -n 's/^ *\([A-Za-z0-9_]*\)\.cc *$/\1/p' | tr '\n' ' ') "
[ "$manager_units" != "  " ] || { echo "no manager sources in core/CMakeLists.txt" >&2; exit 2; }

# Sets layer to the layer of the file $1.
layer_of() {
  case $1 in
    platform/*) layer=platform ;;
    core/engine/*) layer=engine ;;
    core/*)
      local unit=${1#core/}
      unit=${unit%.*}
      if [[ $manager_units == *" $unit "* ]]; then layer=manager; else layer=core; fi
      ;;
    service/* | tray/* | app/*) layer=${1%%/*} ;;
    *) layer=top ;;
  esac
}

windows_only() {
  local name=${1##*/}
  [[ $name == *_windows.* || $name == *_win32.* || $name == windows_* ]]
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]*)[">]'
windows_re='^(windows|winsock2?|ws2tcpip|shellapi|shlobj|shlwapi|bcrypt|winternl|winioctl|knownfolders|objbase)\.h$'
failed=0
while IFS=: read -r file line text; do
  [[ $text =~ $include_re ]] || continue
  header=${BASH_REMATCH[2]}
  if [ "${BASH_REMATCH[1]}" = '<' ]; then
    shopt -s nocasematch
    if [[ $header =~ $windows_re ]] && ! windows_only "$file"; then
      echo "$file:$line: a portable file includes the Windows header <$header>"
      failed=1
    fi
    shopt -u nocasematch
    continue
  fi
  if windows_only "$header" && ! windows_only "$file"; then
    echo "$file:$line: a portable file includes the Windows-only $header"
    failed=1
  fi
  layer_of "$file"
  from=$layer
  [ "$from" != top ] || continue
  layer_of "$header"
  to=$layer
  [ "$to" != top ] || continue
  [[ " ${may[$from]} " != *" $to "* ]] || continue
  echo "$file:$line: $header is of the $to layer, which $from may not include"
  failed=1
done < <(git ls-files -co --exclude-standard -- '*.cc' '*.h' '*.inc' |
  grep -v '^third_party/' | xargs grep -Hn '^[[:space:]]*#[[:space:]]*include' || true)
exit $failed
