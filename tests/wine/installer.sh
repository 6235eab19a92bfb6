#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh Wine prefix with an Xvfb
# screen: builds the installer (scripts/package-win.sh) and a second one that
# names a higher version; installs silently and finds the files, the Start
# menu entry, the Run entry and the registration; starts the program with its
# Run entry's command and sees its tray; saves a Job; installs the higher
# version over the running program, which is closed, replaced and started
# again with the Job kept; sees an install that cannot close the program
# stop with exit code 2; removes it silently and finds everything gone but
# the data folder, with no program left running. Then the interactive
# installer (a picture of its options page), its last page starting the
# program, the --quit switch, and the silent switch that leaves out the Run
# entry. Prints "N passed, N failed" and exits non-zero on a failure.
#
# The program always listens on 127.0.0.1:17682. Where the system allows it,
# the script runs in a network namespace of its own (unshare -n).
#
# Environment:
#   BRANTEL_INSTALLER_PREFIX  the Wine prefix, made anew on every run
#                             (default: build-win/wineprefix-installer)
#   BRANTEL_SCREENSHOT        where the picture of the options page goes
#                             (default: docs/screenshots/installer-wine.png)
set -uo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(realpath -m "${BRANTEL_INSTALLER_PREFIX:-$here/build-win/wineprefix-installer}")
screenshot=$(realpath -m "${BRANTEL_SCREENSHOT:-$here/docs/screenshots/installer-wine.png}")
packages=$here/build-win/installer-test

for tool in wine wineserver winepath Xvfb xdotool import curl makensis wrestool; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

# The installers are built before entering the namespace: the build starts
# Wine for its own prefix, which is stopped again here.
if [ -z "${BRANTEL_SETUP:-}" ]; then
  t0=$SECONDS
  rm -rf "$packages"
  if ! BRANTEL_SETUP=$("$here/scripts/package-win.sh" --output "$packages" | tail -n 1); then
    echo "FAIL  the installer is built"
    echo "0 passed, 1 failed"
    exit 1
  fi
  (source "$here/scripts/wine-env.sh" && wine_stop)
  old_version=$(basename "$BRANTEL_SETUP")
  old_version=${old_version#Brantel-}
  old_version=${old_version%-setup.exe}
  # A higher version: one part more, or with four parts the last one plus one.
  if [[ $old_version =~ ^([0-9]+\.[0-9]+\.[0-9]+)\.([0-9]+)$ ]]; then
    new_version=${BASH_REMATCH[1]}.$((BASH_REMATCH[2] + 1))
  else
    new_version=$old_version.1
  fi
  if ! BRANTEL_SETUP_NEXT=$("$here/scripts/package-win.sh" --no-build --version "$new_version" \
    --output "$packages" | tail -n 1); then
    echo "FAIL  the installer of a higher version is built"
    echo "0 passed, 1 failed"
    exit 1
  fi
  export BRANTEL_SETUP BRANTEL_SETUP_NEXT BRANTEL_BUILD_SECONDS=$((SECONDS - t0))
fi

if [ "${BRANTEL_WINE_NETNS:-}" != 1 ] && unshare -n true 2>/dev/null; then
  exec unshare -n env BRANTEL_WINE_NETNS=1 BRANTEL_INSTALLER_PREFIX="$prefix" \
    BRANTEL_SCREENSHOT="$screenshot" "$0" "$@"
fi
if [ "${BRANTEL_WINE_NETNS:-}" = 1 ]; then
  ip link set lo up || { echo "cannot bring up the loopback interface" >&2; exit 2; }
elif curl -s --noproxy '*' -o /dev/null --max-time 2 http://127.0.0.1:17682/; then
  echo "port 17682 is taken by another program and no network namespace is available" >&2
  exit 2
fi

source "$here/scripts/wine-env.sh"
export WINEPREFIX=$prefix
unset DISPLAY

base=http://127.0.0.1:17682
work=$(mktemp -d)
passed=0
failed=0
launch_pid=
xvfb_pid=
setup_pid=

cleanup() {
  [ -n "$launch_pid" ] && kill "$launch_pid" 2>/dev/null
  [ -n "$setup_pid" ] && kill "$setup_pid" 2>/dev/null
  wine_stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$here/tests/wine/lib.sh"

# Linux processes of this prefix that run a brantel.exe (the program, or the
# copy that the installer runs to close it). Others may run the program on
# this machine too, in prefixes of their own.
program_processes() {
  local pid
  for pid in $(pgrep -i -f 'brantel\.exe' 2>/dev/null); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "$pid"
  done
}
no_program_left() { [ -z "$(program_processes)" ]; }

port_answers() { curl -s --noproxy '*' -o /dev/null --max-time 2 "$base/"; }
port_free() { ! port_answers; }

# Reads the page address's token from session.json once it is there.
session_token() {
  [ -s "$data/session.json" ] || return 1
  local url
  url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$data/session.json")
  token=${url##*key=}
  [ ${#token} -eq 32 ]
}
tray_is_on() { [[ $(api GET /api/status) == *'"tray":true'* ]]; }

reg_value() {  # reg_value KEY NAME: prints the value's data; fails when it is missing
  local out
  out=$(wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
  out=$(grep -m1 "^ *$2 " <<<"$out") || return 1
  sed 's/^ *[^ ]* *REG_[A-Z_]* *//' <<<"$out"
}
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brantel'
no_run_entry() { ! reg_value "$run_key" Brantel >/dev/null; }
not_registered() { ! wine reg query "$uninstall_key" >/dev/null 2>&1; }

# Runs a Windows command line through cmd in the background ("start /wait"
# keeps cmd alive as long as the program); launch_pid is cmd's process.
launch() {
  printf '@echo off\r\nstart "" /wait %s\r\n' "$1" >"$work/launch.bat"
  wine cmd /c "$(winepath -w "$work/launch.bat" 2>/dev/null)" >"$work/launch.out" 2>&1 &
  launch_pid=$!
}

# ---- A screen and a fresh prefix ----

display=
for n in $(seq 151 210); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    display=:$n
    break
  fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 2; }
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
wait_for 10 test -e "/tmp/.X11-unix/X${display#:}" || { echo "Xvfb did not start" >&2; exit 2; }
export DISPLAY=$display

t_start=$SECONDS
wine_stop
rm -rf "$prefix"
wine_warm_up
echo "      fresh prefix in $((SECONDS - t_start)) s"
# The program opens its page at every start, through a file that forwards to
# it: a recorder takes the browser's place and records the address that the
# file forwards to, as a browser would follow it.
cat >"$work/browser.sh" <<REC
#!/bin/sh
case "\$1" in
  file://*) path=\$(python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1][7:]))' "\$1") ;;
  /*) path=\$1 ;;
  *) echo "\$1" >> "$work/urls"; exit 0 ;;
esac
sed -n 's/.*http-equiv="refresh" content="0;url=\\([^"]*\\)".*/\\1/p' "\$path" | sed 's/&amp;/\\&/g' >> "$work/urls"
REC
chmod +x "$work/browser.sh"
: >"$work/urls"
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/browser.sh" /f \
  >/dev/null 2>&1
# Windows opens .html files in the default browser; a fresh Wine prefix knows
# the class (winebrowser) but not the extension.
wine reg add 'HKCR\.html' /ve /t REG_SZ /d htmlfile /f >/dev/null 2>&1

local_win=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
local_unix=$(winepath -u "$local_win" 2>/dev/null)
appdata_unix=$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
install_win="$local_win\\Programs\\Brantel"
install=$local_unix/Programs/Brantel
shortcut="$appdata_unix/Microsoft/Windows/Start Menu/Programs/Brantel.lnk"
data=$local_unix/Brantel
version_of() { local v; v=$(basename "$1"); v=${v#Brantel-}; echo "${v%-setup.exe}"; }
old_version=$(version_of "$BRANTEL_SETUP")
new_version=$(version_of "$BRANTEL_SETUP_NEXT")
echo "      installers $old_version and $new_version built in ${BRANTEL_BUILD_SECONDS:-?} s"
passed=$((passed + 1))
echo "PASS  the installers are built"

# ---- Silent install ----

install_silently() {  # install_silently SETUP [SWITCH...]
  local setup=$1 t0=$SECONDS
  shift
  timeout 120 wine "$(winepath -w "$setup" 2>/dev/null)" /S "$@" >"$work/setup.out" 2>&1 || return 1
  echo "      $(basename "$setup") /S $* took $((SECONDS - t0)) s"
}
check "a silent install ends with success" install_silently "$BRANTEL_SETUP"
check "the program and its uninstaller are installed" \
  test -f "$install/brantel.exe" -a -f "$install/uninstall.exe"
check "the Start menu has its entry" test -f "$shortcut"
check "the Run entry starts the installed program" \
  [ "$(reg_value "$run_key" Brantel)" = "\"$install_win\\brantel.exe\"" ]

registered() {  # registered VERSION
  [ "$(reg_value "$uninstall_key" DisplayName)" = Brantel ] &&
    [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$1" ] &&
    [ "$(reg_value "$uninstall_key" Publisher)" = "Brantel developers" ] &&
    [ "$(reg_value "$uninstall_key" UninstallString)" = "\"$install_win\\uninstall.exe\"" ] &&
    [ "$(reg_value "$uninstall_key" QuietUninstallString)" = "\"$install_win\\uninstall.exe\" /S" ]
}
check "the installed apps list it with version, publisher and uninstaller" registered "$old_version"

resources() {
  local exe=$install/brantel.exe version
  version=$(wrestool -x --raw -t 16 "$exe" 2>/dev/null | tr -d '\0')
  [[ $version == *ProductNameBrantel*ProductVersion$old_version* ]] &&
    wrestool -x --raw -t 24 "$exe" 2>/dev/null | grep -q 'level="asInvoker"' &&
    [ -n "$(wrestool -l -t 14 "$exe" 2>/dev/null)" ]
}
check "the installed program carries its icon, version and manifest" resources
check "a silent first install does not start the program" no_program_left

# ---- The installed program runs ----

start_from_run_entry() {
  launch "$(reg_value "$run_key" Brantel)"
  wait_for 60 session_token
}
check "the program starts with the Run entry's command" start_from_run_entry
first_pid=$launch_pid
first_token=$token
check "it reports its tray" wait_for 60 tray_is_on
check "it opened its page" wait_for 10 grep -q "key=$first_token" "$work/urls"

job_body=$(printf '{"id":"","name":"Kept","source":"%s","destination":"%s","extensions":"",'`
  `'"recursive":false,"preserve":false,"collision":"rename","sha":true,"existing":false,'`
  `'"enabled":true}' 'C:\\kept-src' 'C:\\kept-dst')
mkdir -p "$prefix/drive_c/kept-src" "$prefix/drive_c/kept-dst"
check "a Job is saved" answers POST /api/jobs "$job_body" 200 '"ok":true'

# ---- Upgrade over the running program ----

# A date no build has: after the upgrade the file carries the new one's.
touch -d '2001-02-03 04:05:06' "$install/brantel.exe"
check "a higher version installs silently over the running program" \
  install_silently "$BRANTEL_SETUP_NEXT"
check "the running program was closed" ended "$first_pid"
ended "$first_pid" || kill "$first_pid"
wait "$first_pid" 2>/dev/null
launch_pid=
check "the program file was replaced" [ "$(stat -c %Y "$install/brantel.exe")" != \
  "$(date -d '2001-02-03 04:05:06' +%s)" ]
started_again() { session_token && [ "$token" != "$first_token" ]; }
check "the program was started again" wait_for 60 started_again
check "it reports its tray again" wait_for 60 tray_is_on
check "the Job saved before is still there" answers GET /api/jobs '' 200 '"name":"Kept"'
check "the registration names the higher version" registered "$new_version"
check "the Run entry is kept" [ "$(reg_value "$run_key" Brantel)" = "\"$install_win\\brantel.exe\"" ]

# ---- An install that cannot close the program ----

# session.json with another token: the program refuses the request to quit,
# and the installer gives up after waiting for its file.
install_blocked() {
  local rc=0 t0=$SECONDS
  cp "$data/session.json" "$work/session.json"
  sed -i "s/key=$token/key=ffffffffffffffffffffffffffffffff/" "$data/session.json"
  timeout 120 wine "$(winepath -w "$BRANTEL_SETUP" 2>/dev/null)" /S >"$work/setup.out" 2>&1 || rc=$?
  cp "$work/session.json" "$data/session.json"
  echo "      exit code $rc after $((SECONDS - t0)) s"
  [ "$rc" -eq 2 ]
}
check "an install that cannot close the program stops with exit code 2" install_blocked
check "the program goes on running" tray_is_on
still_installed() { test -f "$install/brantel.exe" && registered "$new_version"; }
check "the installed version stays, registered as before" still_installed

# ---- Removal ----

uninstall_silently() {
  local t0=$SECONDS
  # The uninstaller copies itself to the temporary folder and returns at
  # once; that copy does the work.
  timeout 120 wine "$install_win\\uninstall.exe" /S >"$work/uninstall.out" 2>&1 || return 1
  wait_for 60 test ! -e "$install" || return 1
  echo "      removed in $((SECONDS - t0)) s"
}
check "a silent removal takes the installed files away" uninstall_silently
check "no program process is left" wait_for 10 no_program_left
check "the port is free" wait_for 10 port_free
check "the Start menu entry is gone" test ! -e "$shortcut"
check "the Run entry is gone" no_run_entry
check "the registration is gone" not_registered
check "the data folder keeps the Job" grep -q '"name": *"Kept"' "$data/jobs.json"
check "the data folder keeps the history" test -s "$data/activity.jsonl"
check "session.json is gone" test ! -e "$data/session.json"

# ---- Interactive install ----

installer_window() {  # installer_window TITLE: finds the window, sets setup_window
  setup_window=$(xdotool search --name "$1" 2>/dev/null | head -n 1)
  [ -n "$setup_window" ]
}
window_gone() { ! installer_window "$1"; }
# Presses Return in the installer window: its default button goes on.
next_page() {
  xdotool key --window "$setup_window" Return 2>/dev/null
  sleep 1.5
}
windows() {  # the names of the screen's windows, for a failure's report
  local w
  for w in $(xdotool search --name . 2>/dev/null); do
    printf '"%s" ' "$(xdotool getwindowname "$w" 2>/dev/null)"
  done
}
picture() {  # picture FILE: the installer window as it is now
  mkdir -p "$(dirname "$1")"
  import -display "$DISPLAY" -window "$setup_window" "$1" 2>/dev/null || return 1
  echo "      saved $1"
}
interactive_install() {
  wine "$(winepath -w "$BRANTEL_SETUP" 2>/dev/null)" >"$work/setup-ui.out" 2>&1 &
  setup_pid=$!
  if ! wait_for 30 installer_window '^Brantel Setup$'; then
    echo "      no installer window; windows: $(windows)"
    return 1
  fi
  sleep 2
  next_page  # welcome -> folder
  next_page  # folder -> options
  picture "$screenshot" || return 1
  next_page  # options -> install; the last page follows by itself
  sleep 3
  next_page  # finish, with "Run Brantel" ticked
  wait_for 30 ended "$setup_pid" || return 1
  setup_pid=
  wait_for 60 session_token
}
rm -f "$data/session.json"
check "an interactive install starts the program from its last page" interactive_install
check "it reports its tray" wait_for 60 tray_is_on
check "the interactive install wrote the Run entry" \
  [ "$(reg_value "$run_key" Brantel)" = "\"$install_win\\brantel.exe\"" ]

quit_switch() {
  local t0=$SECONDS
  timeout 120 wine "$install_win\\brantel.exe" --quit >"$work/quit.out" 2>&1 || return 1
  echo "      --quit returned after $((SECONDS - t0)) s"
  test ! -e "$data/session.json" && ! port_answers
}
check "brantel.exe --quit ends the running program and waits for it" quit_switch
check "no program process is left after --quit" wait_for 10 no_program_left
check "brantel.exe --quit with nothing running succeeds at once" \
  timeout 60 wine "$install_win\\brantel.exe" --quit

uninstall_in_place() {
  timeout 120 wine "$install_win\\uninstall.exe" /S "_?=$install_win" >"$work/uninstall.out" 2>&1 &&
    test ! -e "$install/brantel.exe"
}
check "a removal in place (_?=) finishes before it returns" uninstall_in_place
rm -rf "$install"

# ---- Silent install without the Run entry ----

check "a silent install with /NOAUTOSTART ends with success" \
  install_silently "$BRANTEL_SETUP" /NOAUTOSTART
check "it writes no Run entry" no_run_entry
check "it registers the program all the same" registered "$old_version"
check "an upgrade keeps the choice" install_silently "$BRANTEL_SETUP_NEXT"
check "still without a Run entry" no_run_entry

# ---- Interactive removal ----

interactive_removal() {
  wine "$install_win\\uninstall.exe" >"$work/uninstall-ui.out" 2>&1 &
  setup_pid=$!
  if ! wait_for 30 installer_window '^Brantel Uninstall'; then
    echo "      no uninstaller window; windows: $(windows); uninstaller: $(tr '\r\n' '  ' <"$work/uninstall-ui.out" | cut -c1-200)"
    return 1
  fi
  sleep 2
  picture "$uninstall_screenshot" || return 1
  next_page  # confirm -> remove
  wait_for 30 test ! -e "$install" || return 1
  sleep 2
  next_page  # close
  wait_for 30 window_gone '^Brantel Uninstall' || return 1
  setup_pid=
}
uninstall_screenshot=$(dirname "$screenshot")/uninstaller-wine.png
check "an interactive removal takes the installed files away" interactive_removal
check "nothing of it is left registered" not_registered

echo "      whole run $((SECONDS - t_start)) s"
if [ "$failed" -eq 0 ]; then
  wine_stop
  rm -rf "$prefix"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
