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
status=0
printf 'show me the notes\n/exit\n' |
  TMPDIR=$scratch TERM=dumb DEMO_BUILD_DIR=$build timeout 120 "$src/scripts/demo" console >"$out" 2>&1 || status=$?
fail() {
  echo "FAIL: $1" >&2
  cat "$out" >&2
  exit 1
}
[ "$status" = 0 ] || fail "the demo ended with $status"
grep -qF 'Now I would like to read the project' "$out" || fail "no first answer"
grep -qF '<tool_call>' "$out" && fail "the tool call text was shown"
grep -qF 'Thanks. The notes say that this is the demo project' "$out" || fail "no answer after the Read"
grep -qF 'That was the whole scripted conversation' "$out" && fail "the Read was not answered in order"
grep -qF '✓' "$out" || fail "no Read ran"
[ -z "$(ls -A "$scratch" | grep -v '^out$')" ] || fail "the demo left files behind: $(ls -A "$scratch")"
echo PASS
