#!/usr/bin/env bash
# scripts/failed-output on a real ctest run of a small project: a failed test's failure lines and
# its last lines are written again, its passed checks and the passing test are not.
#   failed_output_test.sh <checkout>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.19)
project(failed_output_fixture NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo 'a line of the passing test'")
add_test(NAME "fails twice" COMMAND sh -c "echo 'ok   a passed check'; echo 'FAIL the first check'; for i in $(seq 1 30); do echo noise $i; done; echo 'FAIL the second check'; echo 'the last line'; exit 1")
CMAKE
cmake -S "$work/project" -B "$work/build" >/dev/null
(cd "$work/build" && ctest >/dev/null 2>&1) && { echo "FAIL the fixture's run should fail"; exit 1; }
out=$("$src/scripts/failed-output" "$work/build")
fail=0
expect() {
  if ! grep -qxF -- "$1" <<<"$out"; then echo "FAIL missing: $1"; fail=1; fi
}
refuse() {
  if grep -qF -- "$1" <<<"$out"; then echo "FAIL shown: $1"; fail=1; fi
}
expect "---- fails twice"
expect "FAIL the first check"
expect "FAIL the second check"
expect "the last line"
expect "noise 30"
refuse "noise 1 "
refuse "ok   a passed check"
refuse "a line of the passing test"
refuse "---- passes"
# Without a failed run it says nothing.
rm "$work/build/Testing/Temporary/LastTestsFailed.log"
[ -z "$("$src/scripts/failed-output" "$work/build")" ] || { echo "FAIL said something without a failure"; fail=1; }
[ $fail -eq 0 ] && echo "all checks passed"
exit $fail
