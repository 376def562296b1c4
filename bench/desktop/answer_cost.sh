#!/usr/bin/env bash
# What an answer costs the window once it has been drawn: the real window (solvaren-window-check
# walking the page) talks to the loopback gateway; after each answer has ended the window is left
# alone for a while and measured from outside, over the program and every process it started
# (WebKit's web and network processes):
#   - idle CPU: the processes' CPU time (user + system, all threads) over the idle seconds
#     after the answer, as a share of one core;
#   - memory: the PSS of all of them after each answer; "per answer" is the growth from the
#     first answer to the last, divided by the answers between.
# The answer is a short one (a few pieces) or a long one (SIZE_KIB of text in 1,000 pieces).
#   xvfb-run -a -s "-screen 0 1280x800x24" bench/desktop/answer_cost.sh [BUILD_DIR] [ANSWERS] [IDLE_SECONDS] [SIZE_KIB]
# SIZE_KIB 0 (the default) gives the short answer.
set -euo pipefail
build=${1:-build}
answers=${2:-4}
idle=${3:-6}
size=${4:-0}
check="$build/tests/e2e/solvaren-window-check"
gateway="$build/tests/fakes/gateway/fake-gateway"
[[ -x $gateway ]] || gateway=$(find "$build/tests/fakes" -name fake-gateway -type f -perm -u+x | head -1)
for b in "$check" "$gateway"; do
  [[ -x $b ]] || { echo "missing $b (build the targets solvaren-window-check and fake-gateway)" >&2; exit 2; }
done
[[ -n ${DISPLAY:-} ]] || { echo "no display: run under xvfb-run" >&2; exit 2; }
work=$(mktemp -d)
gw_pid=
win_pid=
cleanup() {
  [[ -n $win_pid ]] && kill "$win_pid" 2>/dev/null
  [[ -n $gw_pid ]] && kill "$gw_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the loopback gateway and its answer ----
python3 - "$size" >"$work/gateway.json" <<'EOF'
import json, sys
size = int(sys.argv[1])
if size == 0:
    pieces = ["A short answer ", "in a few ", "pieces, with **bold** ", "and `code`."]
else:
    line = "A line of a long answer, with some **bold** words and `code` in it.\n"
    text = (line * (size * 1024 // len(line) + 1))[: size * 1024]
    step = max(1, len(text) // 1000)
    pieces = [text[i:i + step] for i in range(0, len(text), step)]
events = [{"text": p} for p in pieces] + [{"finish": "stop"}, {"done": True}]
print(json.dumps({"api_key": "sk-bench", "default": {"events": events}}))
EOF
"$gateway" --port 0 --script "$work/gateway.json" >"$work/gateway.out" 2>&1 &
gw_pid=$!
origin=
for _ in $(seq 300); do
  origin=$(sed -n 's/^FAKE-GATEWAY \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/gateway.out")
  [[ -n $origin ]] && break
  sleep 0.1
done
[[ -n $origin ]] || { echo "the loopback gateway did not start" >&2; exit 1; }
home="$work/home"
mkdir -p "$home/.solvaren"
printf 'cloud:\n  endpoint: %s/api\n  api_key: sk-bench\n' "$origin" >"$home/.solvaren/config.yaml"
chmod 600 "$home/.solvaren/config.yaml"
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"

# ---- the walk: a project, then each answer followed by a quiet spell ----
steps=(--run "await window.desktop.App.CreateProject('Bench'); await window.solvarenPage.loadProjects(); return null;"
       --wait "project ready" "return !document.getElementById('composer').disabled")
for i in $(seq "$answers"); do
  steps+=(--run "const c = document.getElementById('composer'); c.value = 'Question $i'; document.getElementById('send-btn').click(); return null;"
          --wait "answer $i drawn" "return !window.solvarenPage.state.streaming && document.querySelectorAll('.message[data-role=\"assistant\"]').length === $i"
          --run "await new Promise((r) => setTimeout(r, $((idle * 1000 + 5000)))); return null;")
done

tree_of() {  # a process and all its descendants
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree_of "$c"; done
}
cpu_ticks() {  # user + system ticks of the tree, every thread
  local p t=0 v
  for p in $(tree_of "$1"); do
    v=$(awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null || echo 0)
    t=$((t + v))
  done
  echo "$t"
}
pss_kib() {
  local p t=0 v
  for p in $(tree_of "$1"); do
    v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}

"$check" --home "$home" "${steps[@]}" >"$work/walk.out" 2>&1 &
win_pid=$!
hz=$(getconf CLK_TCK)
echo "cores=$(nproc) load=$(cut -d' ' -f1 /proc/loadavg) answers=$answers idle=${idle}s answer=$([[ $size == 0 ]] && echo short || echo "${size} KiB")"
first_pss=
for i in $(seq "$answers"); do
  for _ in $(seq 1200); do grep -q "^ok   answer $i drawn" "$work/walk.out" && break; grep -q '^FAIL' "$work/walk.out" && break; sleep 0.05; done
  grep -q "^ok   answer $i drawn" "$work/walk.out" || { cat "$work/walk.out" >&2; echo "answer $i was not drawn" >&2; exit 1; }
  t0=$(cpu_ticks "$win_pid")
  sleep "$idle"
  t1=$(cpu_ticks "$win_pid")
  pss=$(pss_kib "$win_pid")
  [[ -z $first_pss ]] && first_pss=$pss
  awk -v i="$i" -v d=$((t1 - t0)) -v hz="$hz" -v s="$idle" -v p="$pss" 'BEGIN {
    printf "answer %d: idle CPU %.1f %% of a core over %d s after it; PSS %.0f MiB\n", i, 100 * d / hz / s, s, p / 1024 }'
done
if [[ $answers -gt 1 ]]; then
  awk -v a="$first_pss" -v b="$pss" -v n=$((answers - 1)) -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "memory per answer: %.1f MiB (PSS growth from the first answer to the last) | load after %s\n", (b - a) / 1024 / n, l }'
fi
wait "$win_pid" || true
win_pid=
