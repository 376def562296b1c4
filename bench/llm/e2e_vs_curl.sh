#!/usr/bin/env bash
# End-to-end time of the gateway client for one streamed tool turn of N text deltas from the
# loopback gateway (thinking dialect: framing, parsing, filtering, channel), against `curl -N`
# reading the same stream from the same server. Prints both medians and the ratio.
#   bench/llm/e2e_vs_curl.sh [BUILD_DIR] [DELTAS] [RUNS]
set -euo pipefail
build=${1:-build}
deltas=${2:-10000}
runs=${3:-11}
gateway="$build/tests/fakes/gateway/fake-gateway"
bench="$build/bench/llm/llm_stream_bench"
for b in "$gateway" "$bench"; do
  [[ -x $b ]] || { echo "missing $b (build the targets fake-gateway and llm_stream_bench)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'kill "$gw_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
cat > "$work/script.json" <<JSON
{"default": {"events": [{"text": "palavra ", "repeat": $deltas},
                        {"usage": {"input": 10, "output": $deltas}}, {"done": true}]}}
JSON
"$gateway" --port 0 --script "$work/script.json" > "$work/ready" &
gw_pid=$!
for _ in $(seq 100); do [[ -s $work/ready ]] && break; sleep 0.05; done
origin=$(awk '{print $2}' "$work/ready")
[[ -n $origin ]] || { echo "the loopback gateway did not start" >&2; exit 1; }

now_ns() { date +%s%N; }
time_curl() {
  local t0 t1
  t0=$(now_ns)
  curl -sN -X POST -H 'Content-Type: application/json' -H 'X-API-Key: k' -H 'X-Client-Version: 1.6.3' \
    -H 'Accept: text/event-stream' --data '{}' "$origin/zq/v2/chat/stream" -o /dev/null
  t1=$(now_ns)
  echo $(( (t1 - t0) / 1000 ))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: > "$work/curl"
time_curl > /dev/null   # warm-up
for _ in $(seq "$runs"); do time_curl >> "$work/curl"; done
c=$(median < "$work/curl")
# The client runs in one process, one turn per repetition (a new connection each time, as curl).
m=$(SOLVAREN_BENCH_GATEWAY="$origin" "$bench" --benchmark_filter="BM_EndToEndTurn/$deltas" \
      --benchmark_repetitions="$runs" --benchmark_min_time=0.001 --benchmark_report_aggregates_only=true \
      --benchmark_format=csv 2>/dev/null | awk -F, '/_median"/ {print $3 * 1000}')
[[ -n $m ]] || { echo "the client's benchmark failed" >&2; exit 1; }
awk -v c="$c" -v m="$m" -v n="$deltas" -v r="$runs" 'BEGIN {
  printf "deltas=%d runs=%d  curl -N median=%.1f ms  client median=%.1f ms  ratio=%.3f\n", n, r, c/1000, m/1000, m/c }'
