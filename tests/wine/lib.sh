# Helpers shared by the Wine scripts (run.sh, field.sh, installer.sh), sourced
# after they have set:
#   work     a scratch folder of their own
#   base     the program's address, http://127.0.0.1:17682
#   passed, failed   the counts that check keeps
# and, before calling api, token (the running program's). api_seconds bounds
# each request (10 s unless the script sets another).

token=
api_seconds=10

check() {  # check NAME COMMAND...: runs the command and counts the outcome
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "PASS  $name"
  else
    failed=$((failed + 1))
    echo "FAIL  $name"
  fi
}

# Polls a command every 0.2 s until it succeeds or the seconds run out.
wait_for() {  # wait_for SECONDS COMMAND...
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

alive() {  # a child that has ended but is not reaped yet counts as ended
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $st != Z* ]]
}
ended() { ! alive "$1"; }

api() {  # api METHOD PATH [BODY]: prints the answer's body, then its status on a line of its own
  local args=(-s --noproxy '*' --max-time "$api_seconds" -o "$work/body" -w '%{http_code}' -X "$1"
    -H "X-App-Token: $token")
  if [ "$1" = POST ]; then
    args+=(-H "Origin: $base" -H 'Content-Type: application/json' --data-binary "${3:-}")
  fi
  local code
  code=$(curl "${args[@]}" "$base$2") || code=000
  cat "$work/body" 2>/dev/null
  echo
  echo "$code"
}

answers() {  # answers METHOD PATH BODY STATUS TEXT: the answer has STATUS and contains TEXT
  local out
  out=$(api "$1" "$2" "$3")
  echo "      $1 $2 -> $(echo "$out" | tr '\n' ' ' | cut -c1-200)"
  # No `| grep -q` on a pipe: with pipefail, grep leaving early would fail
  # the writer with SIGPIPE and so the check, depending on timing.
  [ "${out##*$'\n'}" = "$4" ] && [[ ${out%$'\n'*} == *"$5"* ]]
}
