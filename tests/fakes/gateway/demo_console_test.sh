#!/usr/bin/env bash
# scripts/demo in console mode against the built programs: one message, the Read (reading a project
# file asks no approval in the console), and the
# scripted answer that follows the tool round must arrive (it is only asked for once the console
# has run the Read of the project's notes).
#   usage: demo_console_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
# An unknown front end is refused before anything starts.
usage=$(DEMO_BUILD_DIR=$build "$src/scripts/demo" bogus 2>&1) && { echo "FAIL: bogus accepted" >&2; exit 1; }
[ "$usage" = "usage: ./scripts/demo [window|console]" ] || { echo "FAIL: usage text: $usage" >&2; exit 1; }
scratch=$(mktemp -d "$build/demo-console-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
out=$scratch/out
fail() {
  echo "FAIL: $1" >&2
  cat "$out" >&2
  exit 1
}
# The scratch folder (TMPDIR) and the build named as they are, and as paths relative to the folder
# the demo is started from (the program runs in the project's folder, where a relative path would
# name another).
for relative in no yes; do
  tmp=$scratch dir=$build
  if [ $relative = yes ]; then
    tmp=$(realpath --relative-to="$src" "$scratch")
    dir=$(realpath --relative-to="$src" "$build")
  fi
  status=0
  printf 'show me the notes\n/exit\n' |
    (cd "$src" && TMPDIR=$tmp TERM=dumb DEMO_BUILD_DIR=$dir timeout 120 ./scripts/demo console) >"$out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "TMPDIR=$tmp: the demo ended with $status"
  grep -qF 'Now I would like to read the project' "$out" || fail "TMPDIR=$tmp: no first answer"
  grep -qF '<tool_call>' "$out" && fail "TMPDIR=$tmp: the tool call text was shown"
  grep -qF 'Thanks. The notes say that this is the demo project' "$out" || fail "TMPDIR=$tmp: no answer after the Read"
  grep -qF 'That was the whole scripted conversation' "$out" && fail "TMPDIR=$tmp: the Read was not answered in order"
  grep -qF '✓' "$out" || fail "TMPDIR=$tmp: no Read ran"
  [ -z "$(ls -A "$scratch" | grep -v '^out$')" ] || fail "TMPDIR=$tmp: the demo left files behind: $(ls -A "$scratch")"
done
# The demo asked to end (SIGTERM to it alone, as a supervisor or `kill` sends it) ends the console
# it started and removes its scratch home at once, as the window's demo does.
mkfifo "$scratch/in"
(cd "$src" && TMPDIR=$scratch TERM=dumb DEMO_BUILD_DIR=$build exec ./scripts/demo console) <"$scratch/in" >"$out" 2>&1 &
demo=$!
exec 7>"$scratch/in"
for _ in $(seq 100); do
  [ -n "$(pgrep -P "$demo" -f solvaren-console)" ] && break
  sleep 0.1
done
[ -n "$(pgrep -P "$demo" -f solvaren-console)" ] || fail "the console did not start"
kill -TERM "$demo"
for _ in $(seq 100); do
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$demo" 2>/dev/null; then
  exec 7>&-
  wait "$demo" || true
  fail "the demo went on after SIGTERM until its console's input ended"
fi
exec 7>&-
status=0
wait "$demo" || status=$?
[ "$status" = 143 ] || fail "after SIGTERM the demo ended with $status"
[ -z "$(ls -A "$scratch" | grep -vxE 'out|in')" ] || fail "after SIGTERM the demo left files behind: $(ls -A "$scratch")"
echo PASS
