#!/bin/sh
# A stop in the real window, under a display (run it inside xvfb-run): a message whose answer the
# loopback gateway starts and then leaves hanging; Escape stops it. The answer shows the stop
# ("[CANCELLED] Operação cancelada.", in the muted colour), no error row and no error block, and
# the saved transcript keeps the stop, not an error. A click to another project and straight back
# while an answer streams leaves that answer in view (and Escape stops it there); a real switch
# mid-answer shows the other project with nothing of the left answer and saves the left one as a
# stop.
#   sh window_stop.sh <solvaren-window-check> <fake-gateway>
# Exit status 0 when every check passes.
set -u
check_bin=$1
gateway_bin=$2

. "$(dirname "$0")/window_lib.sh"

cat >"$h/gateway.json" <<EOF
{"api_key": "sk-stop", "default": {"events": [{"text": "Partial answer: the first part of a long story that goes on and on and on."}, {"hang": true}]}}
EOF
start_gateway "$h/gateway.json"
mkdir -p "$h/.solvaren"
printf 'cloud:\n  endpoint: %s/api\n  api_key: sk-stop\n' "$origin" >"$h/.solvaren/config.yaml"
chmod 600 "$h/.solvaren/config.yaml"

{ "$check_bin" --home "$h" \
  --run "document.getElementById('new-project-btn').click();
         const n = document.getElementById('new-project-name');
         n.value = 'Stop';
         n.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return null;" \
  --wait "a new project is active and the composer takes text" \
  "return !!document.querySelector('.project-item.active') && !document.getElementById('composer').disabled" \
  --run "const c = document.getElementById('composer');
         c.value = 'Tell me a long story';
         c.dispatchEvent(new Event('input'));
         c.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return null;" \
  --wait "the answer has begun" \
  "return [...document.querySelectorAll('.message[data-role=\"assistant\"] .content')]
            .some((e) => e.textContent.includes('Partial answer'))" \
  --run "document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return null;" \
  --wait "Escape stopped the answer: the composer takes text again" \
  "return !document.getElementById('composer').disabled" \
  --wait "the answer shows the stop in the muted colour, apart from the answer's text" \
  "const end = document.querySelector('.message[data-role=\"assistant\"] .answer-end');
   const muted = getComputedStyle(document.documentElement).getPropertyValue('--text-muted').trim();
   const probe = document.createElement('span');
   probe.style.color = muted;
   document.body.appendChild(probe);
   const want = getComputedStyle(probe).color;
   probe.remove();
   return !!end && end.classList.contains('stop') && end.textContent === '[CANCELLED] Operação cancelada.' &&
          getComputedStyle(end).color === want" \
  --wait "no error row, no error block, no error text" \
  "return !document.querySelector('.activity-row.error-row') && !document.querySelector('.message.error') &&
          !document.getElementById('transcript').textContent.includes('[ERROR]') &&
          !document.getElementById('transcript').textContent.includes('LLM error')" \
  --wait "the saved transcript keeps the stop" \
  "const t = await window.desktop.App.GetTranscript();
   const last = t[t.length - 1];
   return !!last && last.role === 'assistant' && last.content.startsWith('Partial answer') &&
          last.content.endsWith('\n[CANCELLED] Operação cancelada.') && !last.content.includes('[ERROR]')" \
  --run "document.getElementById('new-project-btn').click();
         const n = document.getElementById('new-project-name');
         n.value = 'Other';
         n.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return null;" \
  --wait "a second project is active" \
  "const row = document.querySelector('.project-item.active'); return !!row && row.textContent.includes('Other') && !document.getElementById('composer').disabled" \
  --run "document.querySelector('.project-item:not(.active)').click(); return null;" \
  --wait "back on the first project, its stopped answer is shown" \
  "return document.querySelector('.project-item.active').textContent.includes('Stop') &&
          document.getElementById('transcript').textContent.includes('[CANCELLED] Operação cancelada.') && !document.getElementById('composer').disabled" \
  --run "const c = document.getElementById('composer');
         c.value = 'Tell me another story';
         c.dispatchEvent(new Event('input'));
         c.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return null;" \
  --wait "the second answer has begun" \
  "return document.querySelectorAll('.message[data-role=\"assistant\"] .content').length === 2 &&
          [...document.querySelectorAll('.message[data-role=\"assistant\"] .content')].pop().textContent.includes('Partial answer')" \
  --run "const rows = [...document.querySelectorAll('.project-item')];
         const here = rows.find((r) => r.classList.contains('active'));
         const there = rows.find((r) => !r.classList.contains('active'));
         there.click();
         here.click();
         return null;" \
  --run "await new Promise((r) => setTimeout(r, 500)); return null;" \
  --wait "a click away and straight back mid-answer leaves the running answer in view" \
  "const shown = [...document.querySelectorAll('.message[data-role=\"assistant\"] .content')];
   return document.querySelector('.project-item.active').textContent.includes('Stop') && shown.length === 2 &&
          shown[1].textContent.includes('Partial answer') && document.getElementById('composer').disabled || shown.length" \
  --key Escape \
  --wait "Escape then stops it where it is seen" \
  "const ends = document.querySelectorAll('.message[data-role=\"assistant\"] .answer-end.stop');
   return ends.length === 2 && !document.getElementById('composer').disabled || ends.length" \
  --run "const c = document.getElementById('composer');
         c.value = 'A third story';
         c.dispatchEvent(new Event('input'));
         c.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return null;" \
  --wait "the third answer has begun" \
  "return document.querySelectorAll('.message[data-role=\"assistant\"] .content').length === 3" \
  --run "window.__left = await window.desktop.App.GetActiveProjectID();
         document.querySelector('.project-item:not(.active)').click(); return null;" \
  --wait "switching mid-answer: the other project is shown, with nothing of the left answer and no error" \
  "const t = document.getElementById('transcript').textContent;
   return (await window.desktop.App.GetActiveProjectID()) !== window.__left && !document.getElementById('composer').disabled &&
          document.querySelectorAll('.message').length === 0 && !t.includes('[ERROR]') && !t.includes('Partial answer') &&
          !document.querySelector('.activity-row.error-row') || t" \
  --wait "the left project saved its answer as a stop" \
  "await window.desktop.App.SelectProject(window.__left);
   const t = await window.desktop.App.GetTranscript();
   const last = t[t.length - 1];
   return !!last && last.role === 'assistant' && last.content.endsWith('\n[CANCELLED] Operação cancelada.') &&
          !t.some((e) => e.content.includes('[ERROR]')) || (last && last.content)"
  echo $? >"$h/window.rc"; } 2>&1 | tee "$h/window.log"
rc=$(cat "$h/window.rc" 2>/dev/null || echo 1)
if [ "$rc" -eq 0 ] && ! grep -q '^FAIL' "$h/window.log" && grep -q '^ok   program ended with status 0' "$h/window.log"; then
  ok "the stop in the real window"
else
  fail "the stop in the real window: status $rc"
fi

[ $failures -eq 0 ] && echo "all checks passed" || echo "$failures checks failed"
[ $failures -eq 0 ]
