#!/bin/sh
# The real window at rest, under a display (run it inside xvfb-run): once an answer has been drawn
# (one longer than the transcript is high, which scrolls to follow it) nothing on screen moves, so
# the window's processes (the program and WebKit's web and network processes) use next to no CPU
# in the seconds after it, nor after a few lines typed into the composer. The composer shows its lines without a scroll bar of its own while it grows; only past
# its largest height does its text scroll.
# The CPU is the processes' own (user + system time read from /proc, every thread), over a few
# seconds of rest: a bound far above what a window at rest uses (its caret blinking) and far below
# what a window redrawing itself at every frame does, whatever the machine's load.
#   sh window_rest.sh <solvaren-window-check> <fake-gateway>
# Exit status 0 when every check passes.
set -u
check_bin=$1
gateway_bin=$2
rest_seconds=3
# At most this many hundredths of a second of CPU over the rest (half a core). Seen at rest:
# 0.2-0.5 s on a quiet machine, up to 0.85 s with the machine's other cores busy; a page that
# redraws one border at every frame: 6 s.
rest_bound=150

. "$(dirname "$0")/window_lib.sh"

# An answer of 120 lines in 40 pieces: longer than the transcript is high, so the transcript
# scrolls to follow it.
awk 'BEGIN {
  printf "{\"api_key\": \"sk-rest\", \"default\": {\"events\": ["
  for (n = 0; n < 40; n++)
    printf "{\"text\": \"Line %d of a long answer, with **bold** and `code`.\\nLine %d.\\nLine %d.\\n\"}, ", 3 * n + 1, 3 * n + 2, 3 * n + 3
  print "{\"finish\": \"stop\"}, {\"done\": true}]}}"
}' >"$h/gateway.json"
start_gateway "$h/gateway.json"
mkdir -p "$h/.solvaren"
printf 'cloud:\n  endpoint: %s/api\n  api_key: sk-rest\n' "$origin" >"$h/.solvaren/config.yaml"
chmod 600 "$h/.solvaren/config.yaml"

# The composer's own scrolling: [text overflows its box, it can scroll, its height].
composer_state="((c) => [c.scrollHeight > c.clientHeight, getComputedStyle(c).overflowY !== 'hidden', c.offsetHeight])(document.getElementById('composer'))"
rest_ms=$(( (rest_seconds + 3) * 1000 ))

"$check_bin" --home "$h" \
  --run "document.getElementById('new-project-btn').click();
         const n = document.getElementById('new-project-name');
         n.value = 'Rest';
         n.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return null;" \
  --wait "a new project is active and the composer takes text" \
  "return !!document.querySelector('.project-item.active') && !document.getElementById('composer').disabled" \
  --run "document.getElementById('composer').focus(); return null;" \
  --type "Question" \
  --key Return \
  --wait "the answer is drawn and the composer is empty and focused again" \
  "const c = document.getElementById('composer');
   return !window.solvarenPage.state.streaming && c.value === '' && document.activeElement === c &&
          [...document.querySelectorAll('.message[data-role=\"assistant\"] .content')].some((e) => e.textContent.includes('Line 120.'))" \
  --wait "the transcript scrolled to the answer's end" \
  "const t = document.getElementById('transcript');
   return t.scrollHeight > t.clientHeight && t.scrollHeight - t.scrollTop - t.clientHeight <= 4 || [t.scrollHeight, t.scrollTop, t.clientHeight]" \
  --run "return 'rest-after-answer';" \
  --run "await new Promise((r) => setTimeout(r, $rest_ms)); window.__empty = $composer_state; return null;" \
  --type "one" --key shift+Return --type "two" --key shift+Return --type "three" \
  --run "return 'rest-after-typing';" \
  --run "await new Promise((r) => setTimeout(r, $rest_ms)); return null;" \
  --wait "the empty composer has nothing to scroll" "return !window.__empty[0] || window.__empty" \
  --wait "three lines grow the composer without a scroll bar" \
  "const c = document.getElementById('composer');
   const s = $composer_state;
   return c.value === 'one\ntwo\nthree' && !s[0] && s[2] > 50 || [c.value, s]" \
  --run "const c = document.getElementById('composer');
         c.value = Array.from({ length: 30 }, (_, i) => 'line ' + i).join('\n');
         c.dispatchEvent(new Event('input'));
         return null;" \
  --wait "thirty lines: the composer stops at 200 px and its text scrolls" \
  "const s = $composer_state; return s[0] && s[1] && s[2] === 200 || s" \
  >"$h/window.log" 2>&1 &
win_pid=$!

# "PID TICKS" for the window's process and each of its descendants: the CPU ticks (user + system,
# every thread) each has used.
tree_ticks() {
  # cat reads on past a process that ends meanwhile; each line starts with the process's id.
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    {
      pid = $1
      line = $0
      sub(/^[^(]*\(.*\) /, "", line)  # the fields after the process name
      split(line, f, " ")
      parent[pid] = f[2]; ticks[pid] = f[12] + f[13]
    }
    END {
      in_tree[root] = 1
      do {
        grown = 0
        for (p in parent) if (!(p in in_tree) && (parent[p] in in_tree)) { in_tree[p] = 1; grown = 1 }
      } while (grown)
      for (p in in_tree) if (p in ticks) print p, ticks[p]
    }'
}
# The ticks used between two lists: a process in both counts its growth, one that started since
# all of its ticks (one that ended meanwhile is not seen).
ticks_between() {
  printf '%s\n--\n%s\n' "$1" "$2" | awk '
    $0 == "--" { second = 1; next }
    !second { before[$1] = $2; next }
    { used += ($1 in before) ? $2 - before[$1] : $2 }
    END { print used + 0 }'
}
hz=$(getconf CLK_TCK)

# Waits for the walk's marker, then measures the rest that follows it.
measure_rest() {
  i=0
  while [ $i -lt 1800 ] && ! grep -q "run → \"$1\"" "$h/window.log" && ! grep -q '^FAIL' "$h/window.log"; do
    sleep 0.1
    i=$((i + 1))
  done
  if ! grep -q "run → \"$1\"" "$h/window.log"; then
    fail "$2: the walk did not reach it"
    return
  fi
  t0=$(tree_ticks "$win_pid")
  sleep "$rest_seconds"
  t1=$(tree_ticks "$win_pid")
  used=$(( $(ticks_between "$t0" "$t1") * 100 / hz ))
  seconds=$(awk -v c="$used" 'BEGIN { printf "%.2f", c / 100 }')
  if [ "$used" -le "$rest_bound" ]; then
    ok "$2: $seconds s of CPU over $rest_seconds s"
  else
    fail "$2: the window used $seconds s of CPU over $rest_seconds s at rest (at most $(awk -v c="$rest_bound" 'BEGIN { printf "%.2f", c / 100 }'))"
  fi
}
measure_rest rest-after-answer "at rest after an answer"
measure_rest rest-after-typing "at rest after three lines typed"

end_walk
