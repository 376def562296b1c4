#!/usr/bin/env bash
# The streamed tool turn against `curl -N` in instructions rather than seconds: both processes run
# once under valgrind's callgrind, which counts the instructions each executes whatever else the
# machine is doing, so the figure repeats on a loaded machine. Prints each side's total and the
# part spent by the dynamic loader (linking the program at its start, and for the program also
# loading libcurl when the first request needs it).
#   bench/llm/stream_instructions.sh [BUILD_DIR] [DELTAS]
set -euo pipefail
build=${1:-build}
deltas=${2:-10000}
gateway="$build/tests/fakes/gateway/fake-gateway"
probe="$build/tests/probe/probe"
for b in "$gateway" "$probe"; do
  [[ -x $b ]] || { echo "missing $b (build the targets fake-gateway and probe)" >&2; exit 2; }
done
for c in curl valgrind callgrind_annotate; do
  command -v "$c" >/dev/null || { echo "$c is not installed" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'kill "$(cat "$work/pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
cat > "$work/script.json" <<JSON
{"default": {"coalesce": true, "events": [{"text": "palavra ", "repeat": $deltas},
                        {"usage": {"input": 10, "output": $deltas}}, {"done": true}]}}
JSON
"$gateway" --port 0 --script "$work/script.json" > "$work/ready" 2>/dev/null < /dev/null &
echo $! > "$work/pid"
for _ in $(seq 100); do [[ -s $work/ready ]] && break; sleep 0.05; done
origin=$(awk '{print $2}' "$work/ready")
[[ -n $origin ]] || { echo "the loopback gateway did not start" >&2; exit 1; }

count() {  # count NAME CMD...: prints "NAME: total T, loader L"
  local name=$1 out="$work/$1.cg"
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" > /dev/null 2> "$work/$name.err"
  local total loader
  total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ && !t {gsub(",", "", $1); t = $1} END {print t + 0}')
  # The program's own start (_dl_start) and every library it opens later (_dl_open), inclusive.
  loader=$(callgrind_annotate --threshold=100 --inclusive=yes "$out" 2>/dev/null |
    awk '/rtld.c:_dl_start |dl-open.c:_dl_open / {gsub(",", "", $1); s += $1} END {print s + 0}')
  awk -v n="$name" -v t="$total" -v l="$loader" 'BEGIN {
    printf "%-6s %6.1f M instructions, of which the dynamic loader %5.1f M (%.0f %%), the rest %5.1f M\n",
      n, t / 1e6, l / 1e6, 100 * l / t, (t - l) / 1e6 }'
}
echo "$deltas deltas, fast server"
count probe "$probe" gateway --endpoint "$origin/api" --key k --model kordexis-code --op tools
count curl curl -sN -X POST -H Content-Type:application/json -H X-API-Key:k -H X-Client-Version:1.6.3 \
  -H Accept:text/event-stream --data '{}' "$origin/zq/v2/chat/stream"
