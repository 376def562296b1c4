#!/bin/sh
# The window program started with one of its standard descriptors closed (`solvaren-desktop 2>&-`),
# each in turn, under a display (run it inside xvfb-run): while the window is up that descriptor
# is /dev/null, never one the program opened itself (the display's connection, where its log
# lines would go), and a SIGTERM closes the window and ends the program with status 143.
#   sh closed_streams.sh <solvaren-desktop>
# Exit status 0 when every check passes.
set -u
bin=$1
bound=60  # seconds, for the window to show and for it to end
h=$(mktemp -d)
trap 'rm -rf "$h"' EXIT
failed=0
bad=0
fail() { echo "FAIL $*"; failed=1; bad=1; }
# Whether the process still runs (an ended one not yet waited for is a zombie).
running() { case $(ps -o stat= -p "$1" 2>/dev/null) in '' | Z*) return 1 ;; esac; }
# The processes working in a folder below $1.
left_in() {
  for p in /proc/[0-9]*; do
    case $(readlink "$p/cwd" 2>/dev/null) in "$1"/*) echo "${p#/proc/}" ;; esac
  done
}

for n in 0 1 2; do
  bad=0
  d=$h/fd$n
  mkdir -p "$d/home" "$d/project"
  # The window without a key: it shows the setup dialog and needs nothing else.
  HOME=$d/home XDG_DATA_HOME=$d/data XDG_CACHE_HOME=$d/cache XDG_CONFIG_HOME=$d/config
  export HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
  (cd "$d/project" && eval 'exec "$bin" </dev/null >"$d/log" 2>&1 '"$n"'>&-') &
  pid=$!
  i=0
  until xwininfo -root -tree 2>/dev/null | grep -q '"Solvaren Desktop"'; do
    i=$((i + 1))
    if [ $i -gt $((bound * 5)) ] || ! running $pid; then break; fi
    sleep 0.2
  done
  if ! xwininfo -root -tree 2>/dev/null | grep -q '"Solvaren Desktop"'; then
    fail "fd $n closed: no window within ${bound}s"
  fi
  # The program keeps its /proc entries from the other processes of its user: only the superuser
  # sees where its descriptors lead.
  if [ "$(id -u)" -eq 0 ]; then
    to=$(readlink "/proc/$pid/fd/$n")
    [ "$to" = /dev/null ] || fail "fd $n closed: descriptor $n of the program is '$to', not /dev/null"
  elif to=$(readlink "/proc/$pid/fd/$n" 2>/dev/null); then
    fail "fd $n closed: descriptor $n of the program is open to its user's other processes ('$to')"
  fi
  kill -TERM $pid
  i=0
  while running $pid && [ $i -lt $((bound * 5)) ]; do
    i=$((i + 1))
    sleep 0.2
  done
  if running $pid; then
    fail "fd $n closed: still running ${bound}s after SIGTERM"
    kill -KILL $pid
  fi
  wait $pid
  rc=$?
  [ $rc -eq 143 ] || fail "fd $n closed: ended with status $rc, not 143"
  # WebKit's helper processes (working in the project folder) follow the window's own process
  # out; the folders are removed only after them.
  i=0
  while [ -n "$(left_in "$d")" ] && [ $i -lt $((bound * 5)) ]; do
    i=$((i + 1))
    sleep 0.2
  done
  for p in $(left_in "$d"); do
    fail "fd $n closed: $(cat /proc/$p/comm 2>/dev/null) ($p) still running ${bound}s after the window ended"
    kill -KILL "$p"
  done
  [ $bad -eq 0 ] && echo "ok   fd $n closed"
done
exit $failed
