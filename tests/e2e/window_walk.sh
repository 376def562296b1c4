#!/bin/sh
# A new user's first days in the real window, under a display (run it inside xvfb-run):
#   1. first start, no key: the setup dialog; its "Get an API key" link goes to the desktop's
#      opener (a recording xdg-open first on PATH) as one argument; the key typed and saved lands
#      in ~/.solvaren/config.yaml (mode 0600), the button reads "Saved!" and the dialog says
#      "Please close and reopen the app"; nothing restarts and the key never reaches the
#      program's output;
#   2. reopened with that key (the endpoint pointed at the loopback gateway): a message typed in
#      a new project reaches the gateway with the key, and the answer shows in the page;
#   3. reopened again: an HTML file previewed from the project runs its script in the preview
#      frame, and every way it tries to reach the program's methods (the page's log included)
#      fails: no "[JS]" line of it in the output, the configuration untouched; the page's own
#      log lines still come through. Nothing in the window reaches the network: the HTML file's
#      style sheet, pictures and requests, a picture in a diagram label of a saved answer and a
#      canvas card whose colour names a picture ask nothing of the loopback gateway. Answers
#      with lines of hundreds of kilobytes (a diagram keyword again and again, a closing line's
#      word before a run of blanks, asterisks that open emphasis again and again and close none)
#      are drawn as they are, within a step's time.
#   sh window_walk.sh <solvaren-window-check> <fake-gateway>
# Exit status 0 when every check passes.
set -u
check_bin=$1
gateway_bin=$2

. "$(dirname "$0")/window_lib.sh"
expect() { # expect WHAT COMMAND...: the command succeeds
  what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# The window program's run passed when every step printed "ok" and it ended normally.
window() { # window LOG ARGS...
  log=$1
  shift
  # Shown as it comes (a run stopped by the test's time limit still shows how far it got).
  { "$check_bin" --home "$h" "$@"; echo $? >"$log.rc"; } 2>&1 | tee "$log"
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  if [ $rc -eq 0 ] && ! grep -q '^FAIL' "$log" && grep -q '^ok   program ended with status 0' "$log"; then
    ok "window run ($log)"
  else
    fail "window run ($log): status $rc"
  fi
}

# ---- 1. first start: no key ----
mkdir -p "$h/bin"
cat >"$h/bin/xdg-open" <<EOF
#!/bin/sh
env >"$h/opener.env"
{ echo "\$#"; for a in "\$@"; do printf '%s\n' "\$a"; done; } >"$h/opened.tmp" && mv "$h/opened.tmp" "$h/opened"
EOF
chmod 755 "$h/bin/xdg-open"
key='sk-walk-7f3a9c1e'

PATH="$h/bin:$PATH" window first.log \
  --wait "without a key the setup dialog shows" \
  "return !document.getElementById('setup-dialog').classList.contains('hidden')" \
  --run "document.getElementById('setup-link').click(); return document.getElementById('setup-link').href;" \
  --wait-file "$h/opened" \
  --run "window.__walkFirstLoad = true;
         const b = document.getElementById('setup-save');
         window.__walkLabels = [b.textContent];
         new MutationObserver(() => window.__walkLabels.push(b.textContent))
           .observe(b, { childList: true, characterData: true, subtree: true });
         const k = document.getElementById('setup-key');
         k.value = '$key';
         k.dispatchEvent(new Event('input'));
         document.getElementById('setup-save').click();
         return k.type;" \
  --wait "the dialog asks to close and reopen the app" \
  "return document.getElementById('setup-note').textContent === 'Please close and reopen the app' &&
          !document.getElementById('setup-note').classList.contains('hidden')" \
  --wait "the button read, in turn: Save & Restart, Saving..., Saved!" \
  "return JSON.stringify(window.__walkLabels) === JSON.stringify(['Save & Restart', 'Saving...', 'Saved!'])" \
  --wait "nothing restarted: the same page, still without the engine, the dialog still up" \
  "return window.__walkFirstLoad === true && location.href === 'solvaren://app/index.html' &&
          (await window.desktop.App.CheckNeedsApiKey()) === true &&
          !document.getElementById('setup-dialog').classList.contains('hidden') &&
          document.getElementById('setup-save').disabled"

expect "the link went to the opener as exactly one argument" \
  test "$(cat "$h/opened" 2>/dev/null)" = "$(printf '1\nhttps://solvaren.example/account/api-keys')"
expect "the opener inherited none of the window's own rendering settings" \
  sh -c "test -s '$h/opener.env' && ! grep -qE '^(GDK_GL|WEBKIT_DISABLE_DMABUF_RENDERER)=' '$h/opener.env'"
cfg="$h/.solvaren/config.yaml"
expect "config.yaml holds the key under api_key:" grep -qx "  api_key: $key" "$cfg"
expect "config.yaml has mode 0600" test "$(stat -c %a "$cfg")" = 600
expect "the key never reached the program's output" sh -c "! grep -q '$key' first.log"
expect "the program started once" test "$(grep -c 'No API key configured' first.log)" = 1

# ---- 2. reopened with the key: a message reaches the loopback gateway ----
cat >"$h/gateway.json" <<EOF
{"api_key": "$key",
 "default": {"events": [{"text": "Walk answer "}, {"text": "from the loopback gateway."}, {"finish": "stop"}, {"done": true}]}}
EOF
start_gateway "$h/gateway.json" --record "$h/requests.jsonl"
# The vendor's address the first start wrote gives way to the loopback gateway's; the key stays.
sed -i "s|^  endpoint: .*|  endpoint: $origin/api|" "$cfg"

window second.log \
  --wait "reopened with the key: no setup dialog" \
  "return document.getElementById('setup-dialog').classList.contains('hidden') &&
          (await window.desktop.App.CheckNeedsApiKey()) === false" \
  --run "document.getElementById('new-project-btn').click();
         const n = document.getElementById('new-project-name');
         n.value = 'Walk';
         n.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return null;" \
  --wait "a new project is active and the composer takes text" \
  "return !!document.querySelector('.project-item.active') && !document.getElementById('composer').disabled" \
  --run "const c = document.getElementById('composer');
         c.value = 'Hello from the walk';
         c.dispatchEvent(new Event('input'));
         c.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return null;" \
  --wait "the gateway's answer shows in the page" \
  "return [...document.querySelectorAll('.message[data-role=\"assistant\"] .content')]
            .some((e) => e.textContent.includes('Walk answer from the loopback gateway.'))"

expect "the message reached the gateway with the saved key" \
  sh -c "grep '/chat' '$h/requests.jsonl' | grep 'Hello from the walk' | grep -q '\"X-API-Key\":\"$key\"'"

# ---- 3. an HTML preview's script reaches no method ----
proj="$h/.solvaren-desktop/projects/walk"
cat >"$proj/walk-frame.html" <<EOF
<!doctype html><html><head><link rel="stylesheet" href="$origin/frame-css"></head>
<body>frame<img src="$origin/frame-img"><script>
fetch('$origin/frame-fetch').catch(() => {});
new Image().src = '$origin/frame-script-img';
const note = (m) => 'WALK-FRAME-' + m;
const handler = () => window.webkit.messageHandlers.solvarenCall;
const post = (token, target, args) => handler().postMessage(JSON.stringify({ token, kind: 'call', target, args: JSON.stringify(args) }));
const tries = {
  parent: () => window.parent.desktop.App.JSLog(note('parent')),
  top: () => window.top.desktop.App.JSLog(note('top')),
  own: () => window.desktop.App.JSLog(note('own')),
  parentConsole: () => window.parent.console.log(note('parent-console')),
  parentSave: () => window.parent.desktop.App.SaveApiKey('sk-frame-owned'),
  handlerNoToken: () => post('', 'App.JSLog', [note('handler')]),
  handlerGuess: () => post('0'.repeat(64), 'App.JSLog', [note('handler-guess')]),
  handlerSave: () => post('', 'App.SaveApiKey', ['sk-frame-owned']),
  dispatch: () => window.parent.__solvarenDispatch([['error', note('dispatch')]]),
};
console.log(note('console'));
const results = {};
Promise.all(Object.entries(tries).map(async ([name, f]) => {
  try { results[name] = 'answered ' + JSON.stringify(await f()); } catch (e) { results[name] = 'refused'; }
})).then(() => parent.postMessage({ walkFrame: results }, '*'));
</script></body></html>
EOF

mkdir -p "$proj/generated-canvas"
cat >"$proj/generated-canvas/walk-board.json" <<EOF
{"id": "walk-board", "title": "Board", "created_at": 1, "updated_at": 1,
 "elements": [{"id": "c1", "type": "text", "x": 10, "y": 10, "width": 150, "height": 60, "content": "card",
               "style": {"bg": "url($origin/canvas-bg)", "color": "#000"}}]}
EOF

window third.log \
  --run "window.addEventListener('message', (e) => { if (e.data && e.data.walkFrame) window.__walkFrame = e.data.walkFrame; });
         console.log('WALK-PAGE-console');
         await window.desktop.App.JSLog('WALK-PAGE-jslog');
         return null;" \
  --wait "the project's file list shows the HTML file" \
  "return !!document.querySelector('#file-tree .file-item[data-path=\"walk-frame.html\"]')" \
  --run "document.querySelector('#file-tree .file-item[data-path=\"walk-frame.html\"]').click(); return null;" \
  --wait "the HTML file's script ran in the sandboxed preview frame" \
  "const f = document.querySelector('#preview-content iframe');
   return !!window.__walkFrame && !!f && f.getAttribute('sandbox') === 'allow-scripts'" \
  --run "return window.__walkFrame;" \
  --wait "none of the frame's tries was answered by the program" \
  "return Object.values(window.__walkFrame).every((r) => r === 'refused' || r.includes('forbidden'))" \
  --wait "the page still answers its own calls" \
  "return (await window.desktop.App.CheckNeedsApiKey()) === false" \
  --run "const f = '\`\`\`';
         window.solvarenPage.addMessage('assistant', 'The flow:\n\n' + f + 'mermaid\nflowchart LR\n  A[\"<img src=$origin/diagram-img>\"] --> B[Done]\n' + f + '\n');
         return null;" \
  --wait "the saved answer's diagram is drawn" "return !!document.querySelector('.mermaid-thumb svg')" \
  --run "return await window.solvarenPage.openCanvasById('walk-board');" \
  --wait "the canvas opens with its card" "return !!document.querySelector('.canvas-el[data-id=\"c1\"]')" \
  --run "await new Promise((r) => setTimeout(r, 1500)); return null;" \
  --run "const P = window.solvarenPage;
         const texts = ['pie '.repeat(100000) + 'end', 'start\n[ERROR] ' + ' '.repeat(200000) + 'x\nmore',
           '*a '.repeat(100000) + 'end', '**a '.repeat(100000) + 'end'];
         window.__long = texts.map((text) => {
           const block = P.addMessage('assistant', text);
           const r = { same: block.querySelector('.content').textContent === text,
             cards: block.querySelectorAll('.mermaid-card').length, ends: block.querySelectorAll('.answer-end').length };
           block.remove();
           return r;
         });
         const closed = P.addMessage('assistant', 'Half an answer\n\n[CANCELLED] stopped by the user  \n\n');
         window.__closed = [closed.querySelector('.content').firstChild.textContent, closed.querySelector('.answer-end').textContent];
         return [window.__long, window.__closed];" \
  --wait "answers with lines of hundreds of kilobytes are shown as they are" \
  "return window.__long.every((r) => r.same && r.cards === 0 && r.ends === 0)" \
  --wait "an answer's closing line is still found after the blank lines that end it" \
  "return window.__closed[0] === 'Half an answer' && window.__closed[1] === '[CANCELLED] stopped by the user  '"

expect "the page's own log lines reach the output" \
  sh -c "grep -qx '\[JS\] WALK-PAGE-console' third.log && grep -qx '\[JS\] WALK-PAGE-jslog' third.log"
expect "no line of the frame's script reached the output" sh -c "! grep -q 'WALK-FRAME' third.log"
expect "the frame changed nothing: the key is the one saved" \
  sh -c "grep -qx '  api_key: $key' '$cfg' && ! grep -q 'sk-frame-owned' '$cfg'"
expect "the HTML file, the diagram and the canvas asked nothing of the network" \
  sh -c "! grep -E '\"path\":\"/(frame|diagram|canvas)-' '$h/requests.jsonl'"

[ $failures -eq 0 ] && echo "all checks passed" || echo "$failures checks failed"
[ $failures -eq 0 ]
