#!/usr/bin/env bash
# The start-up floor of a command-line entry: the probe driver started with no arguments (it loads,
# prints its usage and exits) against an empty C program, both as processes, in turn.
#   bench/startup_floor.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
runs=${2:-21}
probe="$build/tests/probe/probe"
[[ -x $probe ]] || { echo "missing $probe (build the target probe)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo 'int main(void) { return 0; }' > "$work/empty.c"
cc -O2 -o "$work/empty" "$work/empty.c"
python3 "$here/side_by_side.py" -n "$runs" --any-exit --label "start-up floor" "$probe" "$work/empty"
echo "libraries loaded at start: $(ldd "$probe" | wc -l)"
