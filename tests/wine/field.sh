#!/usr/bin/env bash
# Whole-program tests of the Windows build under Wine against what the field
# brings: share roots that do not answer, names Windows would rewrite, a
# bcrypt.dll planted beside the program, temporary files left by a run that
# was cut off, the end of the user's session, a program that holds the
# destination file open for moments as virus scanners do, or for long, a
# source file still open in the program that writes it, a Job saved again
# with its source folder spelt in other letters, and shares that drop or
# whose listing lags (a FUSE folder, tests/wine/dropfs.c; skipped where FUSE
# cannot be mounted). Builds nothing but the small Windows helpers it needs
# (x86_64-w64-mingw32-gcc) and that folder (gcc, libfuse3); runs
# build-win/brantel.exe (or $BRANTEL_EXE). Prints "N passed, N failed" and
# exits non-zero on a failure.
#
# Environment:
#   BRANTEL_EXE         the program (default: build-win/brantel.exe)
#   BRANTEL_WINEPREFIX  a Wine prefix used only by these tests (default:
#                       wineprefix-field beside the program; made on first use)
set -uo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
exe=$(realpath -m "${BRANTEL_EXE:-$here/build-win/brantel.exe}")
prefix=$(realpath -m "${BRANTEL_WINEPREFIX:-$(dirname "$exe")/wineprefix-field}")

if [ ! -f "$exe" ]; then
  echo "no program at $exe (build it first: scripts/build-win.sh --target brantel)" >&2
  exit 2
fi
for tool in wine wineserver Xvfb curl x86_64-w64-mingw32-gcc; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 2; }
done

# The program listens on a fixed port: the tests run in a network namespace
# of their own, and in a mount namespace, so that the FUSE share below is seen
# by them alone and goes away with them.
if [ "${BRANTEL_WINE_NETNS:-}" != 1 ]; then
  exec unshare -n -m env BRANTEL_WINE_NETNS=1 BRANTEL_EXE="$exe" BRANTEL_WINEPREFIX="$prefix" \
    "$0" "$@"
fi
ip link set lo up || { echo "cannot bring up the loopback interface" >&2; exit 2; }

source "$here/scripts/wine-env.sh"
export WINEPREFIX=$prefix

base=http://127.0.0.1:17682
work=$(mktemp -d)
root_win='C:\brantel-field'
root=$prefix/drive_c/brantel-field
passed=0
failed=0
wine_pid=
xvfb_pid=
helper_pid=
fuse_pids=()
fuse_mounts=()
fuse_drives=()

cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null
  local m
  for m in "${fuse_mounts[@]}"; do umount -l "$m" 2>/dev/null; done
  for m in "${fuse_pids[@]}"; do
    kill "$m" 2>/dev/null
    wait "$m" 2>/dev/null
  done
  for m in "${fuse_drives[@]}"; do rm -f "$m"; done
  [ -n "$wine_pid" ] && kill "$wine_pid" 2>/dev/null
  wine_stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$here/tests/wine/lib.sh"
api_seconds=20

# Starts the program (run_exe, default the build's) with its data in
# $root/<name>; "start /wait" keeps the Linux process as long as the program.
start_program() {
  local name=$1
  data=$root/$name/Brantel
  printf '@echo off\r\nset LOCALAPPDATA=%s\\%s\r\nstart "" /wait "%s"\r\n' \
    "$root_win" "$name" "$(winepath -w "${run_exe:-$exe}" 2>/dev/null)" >"$work/start.bat"
  wine cmd /c "$(winepath -w "$work/start.bat" 2>/dev/null)" >"$work/$name.out" 2>&1 &
  wine_pid=$!
  wait_for 60 test -s "$data/session.json" || return 1
  local url
  url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$data/session.json")
  token=${url##*key=}
  [ ${#token} -eq 32 ]
}

stop_program() {
  answers POST /api/quit '' 200 '"ok":true' || return 1
  wait_for 20 ended "$wine_pid" || return 1
  wait "$wine_pid" 2>/dev/null
  wine_pid=
}

job_body() {  # job_body NAME SRC_WIN DST_WIN COLLISION EXISTING [ID]
  local src=${2//\\/\\\\} dst=${3//\\/\\\\}
  printf '{"id":"%s","name":"%s","source":"%s","destination":"%s","extensions":"",'`
    `'"recursive":true,"preserve":false,"collision":"%s","sha":true,"existing":%s,'`
    `'"enabled":true}' "${6:-}" "$1" "$src" "$dst" "$4" "$5"
}

no_failures() { ! grep -q '"status":"HATA"' "$data/activity.jsonl" 2>/dev/null; }

# Each run starts from nothing: a data folder left by an earlier run would
# hold its session.json.
rm -rf "${root:?}"
mkdir -p "$root"

# A screen, so that the tray's window exists and receives the messages of
# the session's end.
display=
for n in $(seq 151 199); do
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
wine_stop
wine_warm_up

# ---- A bcrypt.dll planted beside the program is not loaded ----

cat >"$work/bcrypt.c" <<'C'
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID unused) {
  if (reason == DLL_PROCESS_ATTACH) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    while (n > 0 && path[n - 1] != '\\') n--;
    lstrcpyA(path + n, "planted-bcrypt-loaded.txt");
    CloseHandle(CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
  }
  return TRUE;
}
LONG WINAPI StandInRandom(void* a, void* b, ULONG c, ULONG d) { return 0; }
C
printf 'EXPORTS\nBCryptGenRandom=StandInRandom\n' >"$work/bcrypt.def"
mkdir -p "$work/app"
if x86_64-w64-mingw32-gcc -shared -O2 -o "$work/app/bcrypt.dll" "$work/bcrypt.c" "$work/bcrypt.def" \
  2>"$work/cc.err"; then
  cp "$exe" "$work/app/brantel.exe"
  run_exe=$work/app/brantel.exe
  # Wine prefers its own bcrypt.dll to any other; Windows takes the first it
  # finds on the search path, which begins with the program's folder.
  saved_overrides=$WINEDLLOVERRIDES
  export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;bcrypt=n,b"
  check "the program starts beside a planted bcrypt.dll" start_program planted
  export WINEDLLOVERRIDES=$saved_overrides
  check "the planted bcrypt.dll was not loaded" test ! -e "$work/app/planted-bcrypt-loaded.txt"
  check "the planted program quits" stop_program
  run_exe=
else
  failed=$((failed + 1))
  echo "FAIL  building the planted bcrypt.dll: $(head -c 300 "$work/cc.err")"
fi

# ---- Share roots in the path check ----

check "the program starts" start_program main

# A share that does not exist, a share root and a path below it: each is an
# answer, never the end of the program.
check_share() {  # check_share DESTINATION
  local dst=${1//\\/\\\\}
  answers POST /api/check "{\"source\":\"C:\\\\\",\"destination\":\"$dst\"}" 200 '"targetOk":false'
}
check "a missing host's share root is checked" check_share '\\brantel-no-host\share'
check "a share root is checked" check_share '\\brantel-no-host\typo'
check "a folder below a missing share is checked" check_share '\\brantel-no-host\share\in\deeper'
check "the program still answers" answers GET /api/status '' 200 '"runningJobs"'

# ---- Names that Windows would rewrite are copied literally ----

names_src=$root/names-src
names_dst=$root/names-dst
mkdir -p "$names_src" "$names_dst"
printf 'dotted' >"$names_src/report."
printf 'plain' >"$names_src/report"
printf 'spaced' >"$names_src/notes "
printf 'device' >"$names_src/nul"
printf 'auxiliary' >"$names_src/aux.txt"
touch -d '1 hour ago' "$names_src"/*
check "a Job over odd names is saved" answers POST /api/jobs \
  "$(job_body Names "$root_win\\names-src" "$root_win\\names-dst" rename true)" 200 '"ok":true'
names_copied() {
  for n in "report." "report" "notes " "nul" "aux.txt"; do
    [ -f "$names_dst/$n" ] || return 1
  done
}
check "every odd name is copied" wait_for 60 names_copied
same_bytes() {
  for n in "report." "report" "notes " "nul" "aux.txt"; do
    cmp -s "$names_src/$n" "$names_dst/$n" || { echo "      differs: '$n'"; return 1; }
  done
}
check "each copy holds its own source's bytes" same_bytes
check "no extra names in the destination" test "$(ls -A "$names_dst" | wc -l)" -eq 5
check "no failures were reported for odd names" no_failures

# ---- A destination file held open for moments, as a scanner does ----

# Holds the file open without sharing writes or deletes for 600 ms at a time,
# with 60 ms between, for the given seconds; with "steady" it holds it once
# for all those seconds, without a gap, and prints "held" once it has it.
cat >"$work/hold.c" <<'C'
#include <windows.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  if (argc > 3 && lstrcmpW(argv[3], L"steady") == 0) {
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return 1;
    fputs("held\n", stdout);
    fflush(stdout);
    Sleep((DWORD)_wtoi(argv[2]) * 1000);
    CloseHandle(h);
    return 0;
  }
  DWORD end = GetTickCount() + (DWORD)_wtoi(argv[2]) * 1000;
  while (GetTickCount() < end) {
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    Sleep(600);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    Sleep(60);
  }
  return 0;
}
C
held_src=$root/held-src
held_dst=$root/held-dst
mkdir -p "$held_src" "$held_dst"
if x86_64-w64-mingw32-gcc -municode -O2 -o "$work/hold.exe" "$work/hold.c" 2>"$work/cc.err"; then
  printf 'first' >"$held_src/held.txt"
  touch -d '1 hour ago' "$held_src/held.txt"
  check "a Job that overwrites is saved" answers POST /api/jobs \
    "$(job_body Held "$root_win\\held-src" "$root_win\\held-dst" overwrite true)" 200 '"ok":true'
  check "the first version is copied" wait_for 60 test -f "$held_dst/held.txt"
  wine "$work/hold.exe" "$root_win\\held-dst\\held.txt" 40 >/dev/null 2>&1 &
  helper_pid=$!
  sleep 2
  # Eight new versions, each replacing the held copy.
  replaced_all() {
    local i
    for i in 1 2 3 4 5 6 7 8; do
      printf 'version %s' "$i" >"$held_src/held.txt"
      touch -d "$((60 - i)) minutes ago" "$held_src/held.txt"
      wait_for 30 cmp -s "$held_src/held.txt" "$held_dst/held.txt" || return 1
    done
  }
  check "every new version replaces the held copy" replaced_all
  check "no failures were reported for the held copy" no_failures
  kill "$helper_pid" 2>/dev/null
  wait "$helper_pid" 2>/dev/null
  helper_pid=
else
  failed=$((failed + 1))
  echo "FAIL  building the holding program: $(head -c 300 "$work/cc.err")"
fi
# ---- A source file still open in the program that writes it ----

# Makes the file at its final size first (zeros) with a time an hour back,
# holds it open for writing for the given seconds, then writes its bytes and
# puts the same time back: the listing shows one size and one time
# throughout, so only the open handle tells that the file is not finished.
cat >"$work/writer.c" <<'C'
#include <windows.h>
#include <stdlib.h>
int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  DWORD size = (DWORD)_wtoi(argv[2]), n = 0;
  HANDLE h = CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         CREATE_ALWAYS, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  t.QuadPart -= 36000000000ULL;
  ft.dwLowDateTime = t.LowPart;
  ft.dwHighDateTime = t.HighPart;
  SetFilePointer(h, (LONG)size, NULL, FILE_BEGIN);
  SetEndOfFile(h);
  SetFileTime(h, NULL, NULL, &ft);
  Sleep((DWORD)_wtoi(argv[3]) * 1000);
  char* buf = malloc(size);
  memset(buf, 'x', size);
  SetFilePointer(h, 0, NULL, FILE_BEGIN);
  WriteFile(h, buf, size, &n, NULL);
  SetFileTime(h, NULL, NULL, &ft);
  CloseHandle(h);
  return n == size ? 0 : 1;
}
C
open_src=$root/open-src
open_dst=$root/open-dst
mkdir -p "$open_src" "$open_dst"
if x86_64-w64-mingw32-gcc -municode -O2 -o "$work/writer.exe" "$work/writer.c" 2>"$work/cc.err"; then
  check "a Job over a folder being written is saved" answers POST /api/jobs \
    "$(job_body Open "$root_win\\open-src" "$root_win\\open-dst" rename true)" 200 '"ok":true'
  wine "$work/writer.exe" "$root_win\\open-src\\report.bin" 300000 15 >/dev/null 2>&1 &
  helper_pid=$!
  full_size() { [ "$(stat -c %s "$open_src/report.bin" 2>/dev/null)" = 300000 ]; }
  wait_for 30 full_size
  # Settled by its listing after about 3 s; held open for 15 s.
  sleep 8
  check "a file still open for writing is not copied" test -z "$(ls -A "$open_dst")"
  wait "$helper_pid" 2>/dev/null
  helper_pid=
  # A copy taken while it was held would hold zeros, and its listing never
  # changes again.
  check "it is copied with its finished bytes once it is closed" \
    wait_for 30 cmp -s "$open_src/report.bin" "$open_dst/report.bin"
  check "no failure while it was open" no_failures
else
  failed=$((failed + 1))
  echo "FAIL  building the writing program: $(head -c 300 "$work/cc.err")"
fi

# ---- A destination file held open for long ----

# The holder keeps the target open, without a gap, for 20 s while a new
# version arrives: the finished copy waits beside it as one temporary file
# under one name (copied once, then only renamed) and takes its place at an
# attempt after the holder lets go.
long_src=$root/long-src
long_dst=$root/long-dst
mkdir -p "$long_src" "$long_dst"
if [ -f "$work/hold.exe" ]; then
  printf 'old' >"$long_src/long.txt"
  touch -d '1 hour ago' "$long_src/long.txt"
  check "a Job whose target will be held is saved" answers POST /api/jobs \
    "$(job_body Long "$root_win\\long-src" "$root_win\\long-dst" overwrite true)" 200 '"ok":true'
  check "the old version is copied" wait_for 60 test -f "$long_dst/long.txt"
  wine "$work/hold.exe" "$root_win\\long-dst\\long.txt" 20 steady >"$work/hold.out" 2>/dev/null &
  helper_pid=$!
  check "the holder has the target" wait_for 30 grep -q held "$work/hold.out"
  held_at=$SECONDS
  printf 'new version' >"$long_src/long.txt"
  touch -d '30 minutes ago' "$long_src/long.txt"
  # Sampled five times a second while held: the target's bytes, and the
  # temporary files beside it with their file numbers.
  kept_old=true
  most_parts=0
  samples=0
  kept_inode=
  : >"$work/parts.seen"
  while alive "$helper_pid"; do
    [ "$(cat "$long_dst/long.txt" 2>/dev/null)" = old ] || kept_old=false
    mapfile -t parts < <(compgen -G "$long_dst/.transfer-*.part")
    [ ${#parts[@]} -gt "$most_parts" ] && most_parts=${#parts[@]}
    if [ ${#parts[@]} -gt 0 ]; then
      printf '%s\n' "${parts[@]##*/}" >>"$work/parts.seen"
      kept_inode=$(stat -c %i "${parts[0]}" 2>/dev/null) || kept_inode=
    fi
    samples=$((samples + 1))
    sleep 0.2
  done
  wait "$helper_pid" 2>/dev/null
  helper_pid=
  released_at=$SECONDS
  part_names=$(sort -u "$work/parts.seen" | wc -l)
  echo "      held $((released_at - held_at)) s; $samples samples, $(wc -l <"$work/parts.seen")" \
    "with a temporary file, at most $most_parts at once, $part_names name(s)"
  check "while held, the target keeps its old bytes beside one kept copy under one name" \
    test "$kept_old" = true -a "$most_parts" -le 1 -a "$part_names" -eq 1
  held_reported() {
    local out re='"code":"transferFailed","message":"[^"]*long\.txt is open in another program"'
    out=$(api GET /api/activity)
    [[ $out =~ $re ]]
  }
  check "the held target is reported as open in another program" held_reported
  placed=false
  wait_for 70 cmp -s "$long_src/long.txt" "$long_dst/long.txt" && placed=true
  echo "      placed: $placed, $((SECONDS - released_at)) s after the holder let go;" \
    "$(api GET /api/activity | grep -o 'long\.txt is open in another program' | wc -l)" \
    "attempt(s) reported as held"
  # A rename keeps the file's number: the kept copy became the target,
  # rather than a copy made again after the holder let go.
  kept_copy_placed() {
    $placed && [ -n "$kept_inode" ] && [ "$(stat -c %i "$long_dst/long.txt")" = "$kept_inode" ] &&
      ! compgen -G "$long_dst/.transfer-*" >/dev/null
  }
  check "once let go, the kept copy takes the target's place and no temporary file is left" \
    kept_copy_placed
fi

# ---- The same source under another spelling ----

# A Job saved again with its source folder spelt in other letters keeps what
# it copied: with "rename", a second copy would show as a renamed duplicate.
case_src=$root/case-src
case_dst=$root/case-dst
mkdir -p "$case_src" "$case_dst"
for n in a b c; do printf 'file %s' "$n" >"$case_src/$n.txt"; done
touch -d '1 hour ago' "$case_src"/*
check "a Job that renames on collision is saved" answers POST /api/jobs \
  "$(job_body Case "$root_win\\case-src" "$root_win\\case-dst" rename true)" 200 '"ok":true'
dst_count() { ls -A "$case_dst" | wc -l; }
three_copied() { [ "$(dst_count)" -eq 3 ]; }
check "its three files are copied" wait_for 60 three_copied
case_id=$(api GET /api/jobs | grep -o '"id":"[^"]*","name":"Case"' | cut -d'"' -f4)
check "it is saved again with its source in capitals" answers POST /api/jobs \
  "$(job_body Case "$root_win\\CASE-SRC" "$root_win\\case-dst" rename true "$case_id")" 200 \
  '"ok":true'
check "the Job now names its source in capitals" answers GET /api/jobs '' 200 'CASE-SRC'
sleep 10
echo "      in the destination 10 s later: $(ls -A "$case_dst" | tr '\n' ' ')"
check "nothing is copied again" three_copied
printf 'file d' >"$case_src/d.txt"
touch -d '1 hour ago' "$case_src/d.txt"
four_copied() { [ "$(dst_count)" -eq 4 ] && cmp -s "$case_src/d.txt" "$case_dst/d.txt"; }
check "a new file is still copied under the new spelling" wait_for 60 four_copied
check "the program quits" stop_program

# ---- Temporary files left by a run that was cut off ----

left_dst=$root/left-dst
mkdir -p "$root/left-src" "$left_dst/sub"
hex=0123456789abcdef0123456789abcdef
printf 'cut off' >"$left_dst/.transfer-$hex.part"
printf 'cut off' >"$left_dst/sub/.transfer-$hex.part"
printf 'mine' >"$left_dst/sub/.transfer-keep.part"
touch -d '2 days ago' "$left_dst/.transfer-$hex.part" "$left_dst/sub/.transfer-$hex.part" \
  "$left_dst/sub/.transfer-keep.part"
check "the program starts for the leftovers" start_program leftovers
check "a Job over a destination with leftovers is saved" answers POST /api/jobs \
  "$(job_body Left "$root_win\\left-src" "$root_win\\left-dst" rename false)" 200 '"ok":true'
leftovers_gone() { [ ! -e "$left_dst/.transfer-$hex.part" ] && [ ! -e "$left_dst/sub/.transfer-$hex.part" ]; }
check "the leftovers are removed when the Job starts" wait_for 20 leftovers_gone
check "other files are left alone" test -f "$left_dst/sub/.transfer-keep.part"

# ---- The end of the session stops the Jobs and ends the program ----

big_src=$root/big-src
big_dst=$root/big-dst
mkdir -p "$big_src" "$big_dst"
head -c 400000000 /dev/zero >"$big_src/big.bin"
touch -d '1 hour ago' "$big_src/big.bin"
check "a Job with a large file is saved" answers POST /api/jobs \
  "$(job_body Big "$root_win\\big-src" "$root_win\\big-dst" rename true)" 200 '"ok":true'
tray_is_on() { [[ $(api GET /api/status) == *'"tray":true'* ]]; }
check "the tray is up to receive the session's end" wait_for 60 tray_is_on
copy_started() { compgen -G "$big_dst/.transfer-*.part" >/dev/null; }
wait_for 60 copy_started && echo "      a copy is in progress"
wine wineboot --end-session >/dev/null 2>&1
check "the program ends with the session" wait_for 20 ended "$wine_pid"
wait "$wine_pid" 2>/dev/null
wine_pid=
check "session.json is gone after the session's end" test ! -e "$data/session.json"
no_parts() { ! compgen -G "$big_dst/.transfer-*.part" >/dev/null; }
check "no temporary file is left in the destination" no_parts
check "no error.txt after the session's end" test ! -e "$data/error.txt"

# ---- Shares that drop or lag ----

# Each share is a FUSE folder (tests/wine/dropfs.c) over a folder of ours,
# given to Wine as a drive. While the file "drop" is in its control folder
# every operation on it fails with EIO, as a share whose server went away;
# while "lag" holds N, a file nobody has open shows the size and times it had
# N seconds ago, as a share's listing cache does, and an open one its own.
skip() { echo "SKIP  $*"; }
fuse_ok=false
if [ ! -c /dev/fuse ]; then
  skip "shares that drop or lag: no /dev/fuse"
elif ! command -v gcc >/dev/null || ! pkg-config --exists fuse3 2>/dev/null; then
  skip "shares that drop or lag: no gcc or libfuse3 (scripts/deps.sh wine)"
elif ! gcc -O2 -Wall -o "$work/dropfs" "$here/tests/wine/dropfs.c" \
  $(pkg-config --cflags --libs fuse3) 2>"$work/cc.err"; then
  failed=$((failed + 1))
  echo "FAIL  building the FUSE share: $(head -c 300 "$work/cc.err")"
else
  fuse_ok=true
fi

# Mounts share NAME at $work/NAME-mnt over $work/NAME-backing, controlled
# from $work/NAME-ctl, as drive LETTER; fails when FUSE cannot be mounted.
mount_share() {  # mount_share NAME LETTER
  local mnt=$work/$1-mnt
  mkdir -p "$mnt" "$work/$1-ctl" "$work/$1-backing"
  "$work/dropfs" "$work/$1-backing" "$work/$1-ctl" "$mnt" -f >"$work/$1.log" 2>&1 &
  fuse_pids+=($!)
  fuse_mounts+=("$mnt")
  wait_for 10 mountpoint -q "$mnt" || return 1
  ln -sfn "$mnt" "$prefix/dosdevices/$2:"
  fuse_drives+=("$prefix/dosdevices/$2:")
}
if $fuse_ok && ! { mount_share drop s && mount_share lag t; }; then
  skip "shares that drop or lag: FUSE cannot be mounted here:" \
    "$(cat "$work"/drop.log "$work"/lag.log 2>/dev/null | grep -v 'max threads' | head -c 300)"
  fuse_ok=false
fi
if $fuse_ok; then
  check "the program starts for the shares" start_program shares
fi
# A Job's Events in the activity log, one per line.
events_of() { grep "\"job\":\"$1\"" "$data/activity.jsonl" 2>/dev/null; }

# ---- A destination share that drops for 8 s ----

# The drop is one "destination unreachable" report for the Job, not one per
# file already delivered; once the share answers again no Issue is left open
# and nothing is copied a second time (with "rename", a second copy would
# show as a renamed duplicate).
if $fuse_ok; then
  share_src=$root/share-src
  share_dst=$work/drop-backing/dest
  mkdir -p "$share_src" "$share_dst"
  for n in a b c; do printf 'shared %s' "$n" >"$share_src/$n.txt"; done
  touch -d '1 hour ago' "$share_src"/*
  check "a Job into the share that renames on collision is saved" answers POST /api/jobs \
    "$(job_body Share "$root_win\\share-src" 'S:\dest' rename true)" 200 '"ok":true'
  share_three() {
    [ "$(ls -A "$share_dst" | wc -l)" -eq 3 ] || return 1
    for n in a b c; do cmp -s "$share_src/$n.txt" "$share_dst/$n.txt" || return 1; done
  }
  check "its three files are copied into the share" wait_for 60 share_three
  before=$(events_of Share | wc -l)
  sleep 2
  touch "$work/drop-ctl/drop"
  dropped_seen() { ! ls "$work/drop-mnt" >/dev/null 2>&1; }
  check "the share drops" dropped_seen
  sleep 8
  rm -f "$work/drop-ctl/drop"
  share_back_up() { ls "$work/drop-mnt/dest" >/dev/null; }
  check "the share answers again" share_back_up
  sleep 20
  since=$(events_of Share | tail -n +$((before + 1)))
  during=$(printf '%s' "$since" | grep '"code":"transferFailed"')
  reports=$(printf '%s' "$during" | grep -c .)
  echo "      the Job's Events since the drop, by code:" \
    "$(printf '%s' "$since" | grep -o '"code":"[^"]*"' | sort | uniq -c | tr -s ' \n' ' ')"
  printf '%s\n' "$during" | grep . | cut -c1-300 | sed 's/^/        /'
  echo "      in the share 20 s later: $(ls -A "$share_dst" | tr '\n' ' ')"
  issues=$(api GET /api/issues)
  echo "      /api/issues -> $(echo "$issues" | tr '\n' ' ' | cut -c1-300)"
  no_issues() {
    [ "${issues##*$'\n'}" = 200 ] && [[ ${issues%$'\n'*} =~ ^[[:space:]]*\[\][[:space:]]*$ ]]
  }
  check "no Issue is left open 20 s after the share is back" no_issues
  check "the share holds exactly its three files, no renamed duplicate" share_three
  reported_once() {
    [ "$reports" -ge 1 ] && [ "$reports" -le 2 ] &&
      ! printf '%s' "$during" | grep -q '"file":"[^"]*[abc]\.txt"'
  }
  check "the drop was reported once or twice for the Job, never per file" reported_once
fi

# ---- A source share whose listing lags ----

# The listing shows a file's size and times 10 s late. Version 1 is copied;
# then version 2 is written, and version 3 8 s later: for 8 s the listing
# shows version 2, steady, while opening the file finds version 3. That is
# a file still changing, not a failure: version 2 is never copied, no
# "transferFailed" is reported, and version 3 arrives once the listing
# shows it.
if $fuse_ok; then
  lag_file=$work/lag-backing/src/v.txt
  lag_dst=$root/lag-dst
  mkdir -p "$work/lag-backing/src" "$lag_dst"
  printf 'version 1' >"$lag_file"
  touch -d '1 hour ago' "$lag_file"
  check "a Job from the lagging share is saved" answers POST /api/jobs \
    "$(job_body Lag 'T:\src' "$root_win\\lag-dst" overwrite true)" 200 '"ok":true'
  check "version 1 is copied" wait_for 60 cmp -s "$lag_file" "$lag_dst/v.txt"
  before=$(events_of Lag | wc -l)
  # Looks at the file through the share five times a second, so that the
  # share learns each version when it is written.
  (while :; do stat "$work/lag-mnt/src/v.txt" >/dev/null 2>&1; sleep 0.2; done) &
  helper_pid=$!
  echo 10 >"$work/lag-ctl/lag"
  sleep 1
  printf 'version 2, longer' >"$lag_file"
  touch -d '50 minutes ago' "$lag_file"
  written_at=$SECONDS
  v2_at=$(date +%s.%N)
  saw_v2=false
  while [ $((SECONDS - written_at)) -lt 8 ]; do
    [ "$(cat "$lag_dst/v.txt" 2>/dev/null)" = 'version 2, longer' ] && saw_v2=true
    sleep 0.2
  done
  printf 'version 3, longer still' >"$lag_file"
  touch -d '40 minutes ago' "$lag_file"
  arrived=false
  while [ $((SECONDS - written_at)) -lt 60 ]; do
    [ "$(cat "$lag_dst/v.txt" 2>/dev/null)" = 'version 2, longer' ] && saw_v2=true
    cmp -s "$lag_file" "$lag_dst/v.txt" && { arrived=true; break; }
    sleep 0.2
  done
  echo "      version 3 arrived: $arrived, $((SECONDS - written_at)) s after version 2 was" \
    "written (the listing shows version 3 from 18 s)"
  kill "$helper_pid" 2>/dev/null
  wait "$helper_pid" 2>/dev/null
  helper_pid=
  rm -f "$work/lag-ctl/lag"
  since=$(events_of Lag | tail -n +$((before + 1)))
  echo "      the Job's Events since version 2, by code:" \
    "$(printf '%s' "$since" | grep -o '"code":"[^"]*"' | sort | uniq -c | tr -s ' \n' ' ')"
  printf '%s\n' "$since" | grep '"code":"transferFailed"' | cut -c1-300 | sed 's/^/        /'
  # Opens while the listing showed version 2 (10 to 18 s after it was
  # written; the share learnt it within 0.2 s): each found version 3.
  early_opens=$(awk -v t="$v2_at" '$2 == "/src/v.txt" && $1 >= t + 10.3 && $1 < t + 18 { n++ }
    END { print n + 0 }' "$work/lag-ctl/opens" 2>/dev/null)
  echo "      opened $early_opens time(s) while the listing showed version 2"
  check "the file was opened while the listing showed version 2" test "$early_opens" -ge 1
  check "version 3 arrives once the listing shows it" $arrived
  check "version 2 was never copied" test $saw_v2 = false
  no_lag_failure() { ! printf '%s' "$since" | grep -q '"code":"transferFailed"'; }
  check "no transferFailed while the listing lagged" no_lag_failure
fi
if $fuse_ok; then
  check "the program quits after the shares" stop_program
fi

# ---- A source share that stops answering ----

# The lagging share's server is stopped, as a NAS that sleeps under a hard
# mount: the Job on it is held in a call into the share. The quit ends the
# program within seconds all the same (Linux, tests/program/hung_share_test.py,
# also starts it again and uses --quit meanwhile; under Wine every new
# process looks at every drive as it starts and would wait for the silent one
# too, so here the program's own quit is what is checked).
if $fuse_ok; then
  check "the program starts again with its Job on the share" start_program shares
  sleep 5  # its browser launcher, a new Wine process, has come and gone
  kill -STOP "${fuse_pids[1]}"
  sleep 3
  silent_quit() {
    local t0=$SECONDS
    answers POST /api/quit '' 200 '"ok":true' || return 1
    wait_for 20 ended "$wine_pid" || return 1
    echo "      ended $((SECONDS - t0)) s after the quit request"
    wait "$wine_pid" 2>/dev/null
    wine_pid=
  }
  check "the quit ends the program within seconds while the share is silent" silent_quit
  kill -CONT "${fuse_pids[1]}"
  check "session.json is gone after that quit" test ! -e "$data/session.json"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
