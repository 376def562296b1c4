#!/usr/bin/env bash
# Glob and Grep as whole processes (`probe tool`, one tool call per process) against `find` and
# ripgrep started as processes, in turn, on a generated tree of 50,000 files and on the machine's
# /usr/include. Grep runs its built-in engine (no rg on the search path of that process); ripgrep
# gets the arguments the tool would pass it. Glob has no result limit.
#   bench/tools/search_vs_find_rg.sh [BUILD_DIR] [RUNS]
# The tree is made once under $SOLVAREN_BENCH_DIR (default /tmp/solvaren-search-bench).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
runs=${2:-11}
probe="$(cd "$build" && pwd)/tests/probe/probe"
[[ -x $probe ]] || { echo "missing $probe (build the target probe)" >&2; exit 2; }
rg=$(command -v rg) || { echo "ripgrep is not installed (scripts/deps installs it)" >&2; exit 2; }
tree=$(python3 "$here/make_tree.py" "${SOLVAREN_BENCH_DIR:-/tmp/solvaren-search-bench}")
# The tool stores a large result beside the working folder: run in a scratch one.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cmp() { python3 "$here/../side_by_side.py" -n "$runs" "$@"; }

# ripgrep's arguments as the tool builds them for a content search with default options.
rg_args() {
  local a="-n -M 500 --max-count 100 --no-heading --color never"
  for g in .git node_modules vendor __pycache__ '*.pyc' .venv venv dist build .idea .vscode .next .nuxt \
           target .cargo .gradle coverage .DS_Store '*.min.js' '*.min.css'; do
    a+=" --glob !$g"
  done
  echo "$a -- $1 $2"
}

glob() { echo "$probe tool Glob '{\"pattern\":\"$1\",\"path\":\"$2\",\"max_results\":1000000000}'"; }
grep_tool() { echo "$probe tool Grep '{\"pattern\":\"$1\",\"path\":\"$2\"}'"; }

# The floor under every row below: the same calls on an empty folder (process start, tool
# dispatch, nothing to walk).
empty="$work/empty"
mkdir -p "$empty"
cmp --label "Glob, empty folder (start-up floor)" "$(glob '**/*.cpp' "$empty")" "find $empty -name *.cpp"
cmp --label "Grep built-in, empty folder (start-up floor)" --any-exit --env-a PATH=/nonexistent \
  "$(grep_tool 'needle_4[0-9]+' "$empty")" "$rg $(rg_args 'needle_4[0-9]+' "$empty")"
cmp --label "Glob **/*.cpp, 50,000 files" "$(glob '**/*.cpp' "$tree")" "find $tree -name *.cpp"
if [[ -d /usr/include ]]; then
  cmp --label "Glob **/*.h, /usr/include" "$(glob '**/*.h' /usr/include)" "find /usr/include -name *.h"
fi
cmp --label "Grep built-in, 50,000 files" --env-a PATH=/nonexistent \
  "$(grep_tool 'needle_4[0-9]+' "$tree")" "$rg $(rg_args 'needle_4[0-9]+' "$tree")"
if [[ -d /usr/include ]]; then
  cmp --label "Grep built-in, /usr/include" --env-a PATH=/nonexistent \
    "$(grep_tool 'PTHREAD_[A-Z_]+INITIALIZER' /usr/include)" \
    "$rg $(rg_args 'PTHREAD_[A-Z_]+INITIALIZER' /usr/include)"
fi
