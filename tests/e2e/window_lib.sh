# What the window walks share, sourced by them: a scratch home as $h (removed at the end with the
# loopback gateway and the window the walk started, $gw_pid and $win_pid), the XDG folders inside
# it, the tally of checks (ok, fail, $failures) and the loopback gateway (start_gateway).
h=$(mktemp -d)
gw_pid=
win_pid=
cleanup() {
  [ -n "$win_pid" ] && kill "$win_pid" 2>/dev/null && wait "$win_pid" 2>/dev/null
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null && wait "$gw_pid" 2>/dev/null
  rm -rf "$h"
}
trap cleanup EXIT
export XDG_DATA_HOME="$h/data" XDG_CACHE_HOME="$h/cache"
cd "$h" || exit 1

failures=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# start_gateway SCRIPT [ARGS...]: the loopback gateway answering from SCRIPT started, its address
# in $origin; a gateway that does not start in 30 s ends the walk failed.
start_gateway() {
  gw_script=$1
  shift
  "$gateway_bin" --port 0 --script "$gw_script" "$@" >"$h/gateway.out" 2>&1 &
  gw_pid=$!
  origin=
  i=0
  while [ $i -lt 300 ] && [ -z "$origin" ]; do
    origin=$(sed -n 's/^FAKE-GATEWAY \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$h/gateway.out")
    [ -z "$origin" ] && sleep 0.1
    i=$((i + 1))
  done
  [ -n "$origin" ] || { fail "the loopback gateway started"; exit 1; }
}

# end_walk: waits for the window started as $win_pid, shows its log, counts "the walk in the real
# window" (status 0, no FAIL line, its own end reported) and ends the script with the tally.
end_walk() {
  wait "$win_pid"
  local rc=$?
  win_pid=
  cat "$h/window.log"
  if [ "$rc" -eq 0 ] && ! grep -q '^FAIL' "$h/window.log" && grep -q '^ok   program ended with status 0' "$h/window.log"; then
    ok "the walk in the real window"
  else
    fail "the walk in the real window: status $rc"
  fi
  [ $failures -eq 0 ] && echo "all checks passed" || echo "$failures checks failed"
  [ $failures -eq 0 ]
  exit
}
