#!/usr/bin/env bash
# Idle memory of the window against the bare WebKitGTK program: each is started in turn under one
# virtual display, left alone for a few seconds after its page is ready, and measured from outside
# as the sum of the proportional (PSS) and resident (RSS) sets of the program and every process it
# started (WebKit's network and web processes). Prints each run and the medians.
#   xvfb-run -a -s "-screen 0 1280x800x24" bench/desktop/idle_memory.sh [BUILD_DIR] [RUNS] [IDLE_SECONDS]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
idle=${3:-3}
ours="$build/tests/e2e/solvaren-window-check"
bare="$build/bench/desktop/desktop-bare-webkit"
for b in "$ours" "$bare"; do
  [[ -x $b ]] || { echo "missing $b (build the targets solvaren-window-check and desktop-bare-webkit)" >&2; exit 2; }
done
[[ -n ${DISPLAY:-} ]] || { echo "no display: run under xvfb-run" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree_of() {  # a process and all its descendants
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree_of "$c"; done
}
measure() {  # measure NAME CMD...: prints "PSS_KIB RSS_KIB PROCESSES"
  local out="$work/$1.out" pid p pss=0 rss=0 n=0 a b
  shift
  : > "$out"
  "$@" > "$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1500); do grep -q PAGE_READY "$out" && break; sleep 0.02; done
  grep -q PAGE_READY "$out" || { echo "no PAGE_READY from $*" >&2; kill "$pid" 2>/dev/null; exit 1; }
  sleep "$idle"
  for p in $(tree_of "$pid"); do
    read -r a b < <(awk '/^Pss:/ {p = $2} /^Rss:/ {r = $2} END {print p + 0, r + 0}' /proc/"$p"/smaps_rollup 2>/dev/null || echo "0 0")
    [[ -n ${SOLVAREN_BENCH_VERBOSE:-} ]] && echo "  $p $(cat /proc/$p/comm 2>/dev/null) $a $b" >&2
    pss=$((pss + a)); rss=$((rss + b)); n=$((n + 1))
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$pss $rss $n"
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

home="$work/home"
mkdir -p "$home"
echo "cores=$(nproc) load=$(cut -d' ' -f1 /proc/loadavg) runs=$runs idle=${idle}s"
for i in $(seq "$runs"); do
  o=$(measure ours "$ours" --ready-exit --stay $((idle + 30)) --home "$home")
  b=$(measure bare "$bare" --stay $((idle + 30)))
  echo "run $i: window pss/rss/procs $o | bare $b"
  echo "$o" >> "$work/o"; echo "$b" >> "$work/b"
done
op=$(cut -d' ' -f1 "$work/o" | median); orr=$(cut -d' ' -f2 "$work/o" | median)
bp=$(cut -d' ' -f1 "$work/b" | median); br=$(cut -d' ' -f2 "$work/b" | median)
awk -v op="$op" -v orr="$orr" -v bp="$bp" -v br="$br" -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
  printf "median PSS: window %.0f MiB, bare %.0f MiB, ratio %.2f | RSS: window %.0f MiB, bare %.0f MiB, ratio %.2f | load after %s\n",
    op/1024, bp/1024, op/bp, orr/1024, br/1024, orr/br, l }'
