#!/usr/bin/env bash
# Whole-program tests of the Windows build under Wine: the tray on an Xvfb
# screen, the API, a copy, the page opened from a click on the icon, quitting,
# and a start without a display. Builds nothing: it runs build-win/brantel.exe
# (or $BRANTEL_EXE). Prints "N passed, N failed" and exits non-zero on a failure.
#
# The program always listens on 127.0.0.1:17682. Where the system allows it,
# the script runs in a network namespace of its own (unshare -n), so that an
# instance running elsewhere on the machine neither blocks nor answers it.
#
# Environment:
#   BRANTEL_EXE           the program (default: build-win/brantel.exe)
#   BRANTEL_WINEPREFIX    a Wine prefix used only by these tests (default:
#                         wineprefix-program beside the program; made on first use)
#   BRANTEL_SCREENSHOT    where the picture of the tray and a balloon goes
#                         (default: docs/screenshots/tray-wine.png)
set -uo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
exe=$(realpath -m "${BRANTEL_EXE:-$here/build-win/brantel.exe}")
prefix=$(realpath -m "${BRANTEL_WINEPREFIX:-$(dirname "$exe")/wineprefix-program}")
screenshot=$(realpath -m "${BRANTEL_SCREENSHOT:-$here/docs/screenshots/tray-wine.png}")

if [ ! -f "$exe" ]; then
  echo "no program at $exe (build it first: scripts/build-win.sh --target brantel)" >&2
  exit 2
fi
for tool in wine wineserver Xvfb xdotool import curl; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

if [ "${BRANTEL_WINE_NETNS:-}" != 1 ] && unshare -n true 2>/dev/null; then
  exec unshare -n env BRANTEL_WINE_NETNS=1 BRANTEL_EXE="$exe" BRANTEL_WINEPREFIX="$prefix" \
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
data_win='C:\brantel-wine-test'
data_unix=$prefix/drive_c/brantel-wine-test
passed=0
failed=0
wine_pid=
xvfb_pid=

cleanup() {
  [ -n "$wine_pid" ] && kill "$wine_pid" 2>/dev/null
  wine_stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$here/tests/wine/lib.sh"

# Starts the program with its data in C:\brantel-wine-test\<name>. Wine
# replaces LOCALAPPDATA from the prefix's profile, so it is set by cmd inside
# the prefix; "start /wait" keeps the Linux process alive as long as the program.
start_program() {
  rm -rf "${data_unix:?}/$1"
  mkdir -p "$data_unix/$1"
  launch "$1"
}
launch() {
  local name=$1
  current=$name
  data=$data_unix/$name/Brantel
  urls_at_start=$(wc -l <"$work/urls" 2>/dev/null || echo 0)
  local cwd_line=
  [ -n "${run_cwd:-}" ] && cwd_line="cd /d \"$(winepath -w "$run_cwd" 2>/dev/null)\""$'\r\n'
  printf '@echo off\r\nset LOCALAPPDATA=%s\\%s\r\n%sstart "" /wait "%s"\r\n' \
    "$data_win" "$name" "$cwd_line" "$(winepath -w "${run_exe:-$exe}" 2>/dev/null)" >"$work/start.bat"
  wine cmd /c "$(winepath -w "$work/start.bat" 2>/dev/null)" >"$work/$name.out" 2>&1 &
  wine_pid=$!
  if ! wait_for 60 test -s "$data/session.json"; then
    # The program makes its data folder first of all; without it, Wine never
    # ran the program (seen once, right after the wineserver was restarted
    # without a display). That is retried once; any other failure counts.
    [ -d "$data" ] && return 1
    echo "      Wine did not start the program ($(tr '\r\n' '  ' <"$work/$name.out" | cut -c1-200)); once more"
    kill "$wine_pid" 2>/dev/null
    wine_stop
    wine_warm_up
    wine cmd /c "$(winepath -w "$work/start.bat" 2>/dev/null)" >"$work/$name.out" 2>&1 &
    wine_pid=$!
    wait_for 60 test -s "$data/session.json" || return 1
  fi
  local url
  url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$data/session.json")
  token=${url##*key=}
  page_url=$url
  [ ${#token} -eq 32 ]
}

# Starts the program again on the data folder of the last start.
start_program_again() {
  rm -f "$data/session.json"
  launch "$current"
}

# Quits through the API and waits for the process to end.
quit_program() {
  answers POST /api/quit '' 200 '"ok":true' || return 1
  local t0=$SECONDS
  wait_for 15 ended "$wine_pid" || return 1
  wait "$wine_pid" 2>/dev/null
  echo "      ended $((SECONDS - t0)) s after the quit request"
  wine_pid=
}

tray_is_on() { [[ $(api GET /api/status) == *'"tray":true'* ]]; }
recorded() { [ "$(wc -l <"$work/urls" 2>/dev/null || echo 0)" -ge "$1" ]; }
tray_window() { tray=$(xdotool search --name '^Wine System Tray$' 2>/dev/null); tray=${tray%%$'\n'*}; [ -n "$tray" ]; }

# ---- With a display: the tray is shown ----

display=
for n in $(seq 90 150); do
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

# A fresh wineserver, so that the notification area belongs to this screen.
wine_stop
wine_warm_up
# The stand-in browser records what it is given (args) and, for a file, the
# address that the file forwards to (urls), as a browser would follow it.
cat >"$work/browser.sh" <<REC
#!/bin/sh
echo "\$1" >> "$work/args"
case "\$1" in
  file://*) path=\$(python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1][7:]))' "\$1") ;;
  /*) path=\$1 ;;
  *) echo "\$1" >> "$work/urls"; exit 0 ;;
esac
sed -n 's/.*http-equiv="refresh" content="0;url=\\([^"]*\\)".*/\\1/p' "\$path" | sed 's/&amp;/\\&/g' >> "$work/urls"
REC
chmod +x "$work/browser.sh"
: >"$work/urls"
: >"$work/args"
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/browser.sh" /f \
  >/dev/null 2>&1
# Windows opens .html files in the default browser; a fresh Wine prefix knows
# the class (winebrowser) but not the extension.
wine reg add 'HKCR\.html' /ve /t REG_SZ /d htmlfile /f >/dev/null 2>&1

check "the program starts and writes session.json" start_program display
check "the status route reports the tray" wait_for 60 tray_is_on
check "the page opens at start-up" wait_for 10 recorded $((urls_at_start + 1))
check "the start-up address is the page with the token" grep -qxF "$page_url" "$work/urls"
token_off_command_lines() { ! grep -q "$token" "$work/args"; }
check "the browser is given a file that forwards, never the token" token_off_command_lines
sed 's/^/      /' "$work/args"
check "the notification area shows the icon" wait_for 20 tray_window

click_opens_once() {
  local before
  before=$(wc -l <"$work/urls")
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  # The icon is the first square of the tray window.
  xdotool mousemove $((X + HEIGHT / 2)) $((Y + HEIGHT / 2)) click 1
  wait_for 10 recorded $((before + 1)) || return 1
  sleep 2  # a second opening would arrive by now
  [ "$(wc -l <"$work/urls")" -eq $((before + 1)) ] && [ "$(tail -n 1 "$work/urls")" = "$page_url" ]
}
check "a left click on the icon opens the page once" click_opens_once

check "the language changes to English" answers POST /api/language '{"language":"en"}' 200 '"language":"en"'
check "a test notification is queued" answers POST /api/testalert '' 200 '"queued":true'

screenshot_balloon() {
  sleep 5  # the balloon shows 3-4 s after it was posted
  mkdir -p "$(dirname "$screenshot")"
  import -display "$DISPLAY" -window root "$screenshot" 2>/dev/null && [ -s "$screenshot" ]
}
check "a screenshot of the icon and the balloon" screenshot_balloon
echo "      saved $screenshot"

job_copies() {
  mkdir -p "$data_unix/display/src" "$data_unix/display/dst"
  local body
  body=$(printf '{"id":"","name":"Wine","source":"%s","destination":"%s","extensions":"",'`
    `'"recursive":false,"preserve":false,"collision":"rename","sha":true,"existing":false,'`
    `'"enabled":true}' 'C:\\brantel-wine-test\\display\\src' 'C:\\brantel-wine-test\\display\\dst')
  answers POST /api/jobs "$body" 200 '"ok":true' || return 1
  sleep 2  # the worker's first scan records what is there; the file must come after it
  head -c 100000 /dev/urandom >"$work/payload"
  cp "$work/payload" "$data_unix/display/src/report.bin"
  wait_for 40 test -f "$data_unix/display/dst/report.bin" || return 1
  cmp -s "$work/payload" "$data_unix/display/dst/report.bin"
}
check "a Job created through the API copies a file" job_copies
check "the copy is counted" answers GET /api/status '' 200 '"successToday":1'
check "the copy is in the activity log" grep -q '"status":"BAŞARILI".*"code":"copied"' "$data/activity.jsonl"
check "quitting ends the process" quit_program
check "session.json is gone after quitting" test ! -e "$data/session.json"
check "no error.txt after quitting" test ! -e "$data/error.txt"

# The menu, after a restart on the same data folder. Under Wine the menu opens
# with nothing selected; Up selects its last entry ("exit"), the next Up the
# "errors" entry above the separator, the third the "open" entry.
menu_choose() {  # menu_choose UPS: opens the menu on the icon and chooses an entry
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  xdotool mousemove $((X + HEIGHT / 2)) $((Y + HEIGHT / 2)) click 3
  sleep 1.5
  if [ -n "${menu_picture:-}" ]; then
    import -display "$DISPLAY" -window root "$menu_picture" 2>/dev/null
    menu_picture=
  fi
  xdotool key --repeat "$1" --delay 100 Up
  sleep 0.3
  xdotool key Return
}
menu_opens() {  # menu_opens UPS ADDRESS
  local before
  before=$(wc -l <"$work/urls")
  menu_choose "$1"
  wait_for 10 recorded $((before + 1)) && [ "$(tail -n 1 "$work/urls")" = "$2" ]
}
menu_exits() {
  menu_choose 1
  local t0=$SECONDS
  wait_for 15 ended "$wine_pid" || return 1
  wait "$wine_pid" 2>/dev/null
  echo "      ended $((SECONDS - t0)) s after the menu's exit"
  wine_pid=
}
check "the program starts again on the same data" start_program_again
check "the tray comes up again" wait_for 60 tray_is_on
check "the page opens at start-up again" wait_for 10 recorded $((urls_at_start + 1))
check "the notification area shows the icon again" wait_for 20 tray_window
menu_picture=$(dirname "$screenshot")/tray-menu-wine.png
check "the menu's open entry opens the page" menu_opens 3 "$page_url"
check "the menu's errors entry opens the errors view" menu_opens 2 "$page_url&view=errors"
echo "      saved $(dirname "$screenshot")/tray-menu-wine.png"
check "the menu's exit entry ends the program" menu_exits
check "session.json is gone after the menu's exit" test ! -e "$data/session.json"

# ---- rundll32.exe planted beside the program and in the working folder ----

# A program of that name that leaves a mark where it lies when it runs.
cat >"$work/planted.c" <<'C'
#include <windows.h>
int main(void) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
  while (n > 0 && path[n - 1] != '\\') n--;
  lstrcpyA(path + n, "planted-ran.txt");
  CloseHandle(CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
  return 0;
}
C
planted_ok=1
mkdir -p "$work/app" "$work/cwd"
x86_64-w64-mingw32-gcc -O2 -o "$work/app/rundll32.exe" "$work/planted.c" 2>/dev/null || planted_ok=
cp "$work/app/rundll32.exe" "$work/cwd/rundll32.exe" 2>/dev/null || planted_ok=
cp "$exe" "$work/app/brantel.exe"
if [ -n "$planted_ok" ]; then
  run_exe=$work/app/brantel.exe
  run_cwd=$work/cwd
  check "the program starts beside a planted rundll32.exe" start_program planted
  check "the page opens through the system's rundll32" wait_for 10 recorded $((urls_at_start + 1))
  check "the planted page address is the page with the token" grep -qxF "$page_url" "$work/urls"
  sleep 2  # a planted program started with the page would have run by now
  check "no planted rundll32.exe ran" test ! -e "$work/app/planted-ran.txt" -a ! -e "$work/cwd/planted-ran.txt"
  check "quitting ends the program started beside it" quit_program
  run_exe=
  run_cwd=
else
  failed=$((failed + 1))
  echo "FAIL  building the planted rundll32.exe (x86_64-w64-mingw32-gcc)"
fi

# ---- Without a display: no tray, everything else runs ----

wine_stop
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
xvfb_pid=
unset DISPLAY
wine_warm_up

tray_warning() { grep -q '"status":"UYARI".*"code":"trayUnavailable"' "$data/activity.jsonl" 2>/dev/null; }
check "the program starts without a display" start_program nodisplay
check "the activity log records the missing tray" wait_for 20 tray_warning
grep -h 'trayUnavailable' "$data/activity.jsonl" 2>/dev/null | sed 's/^/      /'
check "the status route reports no tray" answers GET /api/status '' 200 '"tray":false'
check "a test notification is refused" answers POST /api/testalert '' 503 'tray unavailable'
check "quitting ends the process without a tray" quit_program

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
