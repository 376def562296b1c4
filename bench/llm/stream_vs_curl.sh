#!/usr/bin/env bash
# The client's streamed tool turn as a whole process (`probe gateway --op tools`: start, request,
# framing, decoding, filtering, the hand-off to the reader thread that prints every piece) against
# `curl -N` reading the same stream from the same server, both started as processes, in turn.
# Two servers: one that writes the whole answer in one go, and one that writes it event by event.
#   bench/llm/stream_vs_curl.sh [BUILD_DIR] [DELTAS] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
deltas=${2:-10000}
runs=${3:-11}
gateway="$build/tests/fakes/gateway/fake-gateway"
probe="$build/tests/probe/probe"
for b in "$gateway" "$probe"; do
  [[ -x $b ]] || { echo "missing $b (build the targets fake-gateway and probe)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'for p in $(cat "$work"/*.pid 2>/dev/null); do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
start() {  # start NAME COALESCE: starts a gateway and prints its origin
  cat > "$work/$1.json" <<JSON
{"default": {"coalesce": $2, "events": [{"text": "palavra ", "repeat": $deltas},
                        {"usage": {"input": 10, "output": $deltas}}, {"done": true}]}}
JSON
  # Started apart from the caller's output, which is read to its end.
  "$gateway" --port 0 --script "$work/$1.json" > "$work/$1.ready" 2>/dev/null < /dev/null &
  echo $! > "$work/$1.pid"
  for _ in $(seq 100); do [[ -s $work/$1.ready ]] && break; sleep 0.05; done
  awk '{print $2}' "$work/$1.ready"
}
for server in fast:true events:false; do
  name=${server%%:*}
  origin=$(start "$name" "${server#*:}")
  [[ -n $origin ]] || { echo "the loopback gateway did not start" >&2; exit 1; }
  python3 "$here/../side_by_side.py" -n "$runs" --label "$deltas deltas, $name server" \
    "$probe gateway --endpoint $origin/api --key k --model kordexis-code --op tools" \
    "curl -sN -X POST -H Content-Type:application/json -H X-API-Key:k -H X-Client-Version:1.6.3 -H Accept:text/event-stream --data {} $origin/zq/v2/chat/stream"
done
