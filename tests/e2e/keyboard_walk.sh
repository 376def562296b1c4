#!/bin/sh
# The real window by keyboard and at small sizes, under a display (run it inside xvfb-run): keys
# are pressed and the window resized from outside the page (the check program's --key, --type
# and --size), and the page is looked at after each. Each part is a run of the window of its own:
#   dialogs    the approval dialog takes the focus as it opens, Tab and Shift+Tab go round its
#              buttons, nothing behind it can be reached, Enter answers it (and opens nothing
#              behind it), and the focus goes back where it was; an approval that comes while
#              the settings or the New Project dialog is open is drawn over it and keeps the
#              keys; the setup dialog (no key) keeps the focus the same way;
#   rows       project rows, file rows, skill groups and template categories are reached by Tab
#              and opened by Enter as a click opens them;
#   sizes      from 1024 × 768 down to 800 × 600 with a preview open the composer's text box keeps
#              300 px (the preview gives way first); at 640 × 480 and 500 × 400 the chat keeps a
#              usable width,
#              the preview's close button is in the window (checked on a screenshot too); at
#              200 × 400 the page scrolls sideways inside itself and a dialog's backdrop still
#              covers the window;
#   canvas     typing into a new canvas card replaces its default text;
#   scrolling  a replayed transcript (after a switch and after a restart) and an answer whose
#              diagram is drawn after it ended show their last message; a diagram that cannot be
#              drawn leaves the page as it was: nothing below it, no scrolling as a whole;
#   switching  twenty quick clicks between two of fifty projects end on the last one clicked,
#              its transcript drawn once, and a message sent then goes to that project.
#   focus      what had the focus going away leaves it on something: the preview closed by its
#              button or by Escape gives it to the previewed file's row, and the active project
#              removed from the keyboard to the row of a project still listed; a dialog whose
#              opener put the focus in its field gives it back to the opener, a confirmation
#              opened by a row's remove button to the row; an answer's tool
#              list and a diagram's full view open from the keyboard.
#   rings      in both themes the approval dialog's button with the focus shows a ring in the
#              accent colour on the screen, also when the question before was answered with the
#              mouse, and Tab, Tab, Enter presses the button the ring is on;
#   frame      an HTML file's preview is drawn on white, its text readable, in both themes; a
#              diagram is drawn on the dark ground its library draws for, in its card and its
#              full view, in both themes;
#   typing     letters typed while a transcript row clicked a moment ago (or nothing) has the
#              focus go to the composer, and Enter then sends them instead of toggling the row.
#   sh keyboard_walk.sh <solvaren-window-check> <shots folder> [part...]
# Exit status 0 when every check passes.
set -u
check_bin=$1
shots=$2
shift 2
parts=${*:-dialogs rows sizes canvas scrolling switching focus rings frame typing}

e2e_dir=$(cd "$(dirname "$0")" && pwd)
. "$e2e_dir/catalogue_site.sh"
h=$(mktemp -d)
site_pid=
cleanup() {
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null && wait "$site_pid" 2>/dev/null
  rm -rf "$h"
}
trap cleanup EXIT
export XDG_DATA_HOME="$h/data" XDG_CACHE_HOME="$h/cache" XDG_CONFIG_HOME="$h/config"
cd "$h" || exit 1
mkdir -p "$shots" || exit 1

failures=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# The window program's run passed when every step printed "ok" and it ended normally.
window() { # window NAME HOME ARGS...
  name=$1
  home=$2
  shift 2
  { "$check_bin" --home "$home" "$@"; echo $? >"$h/$name.rc"; } >"$h/$name.log" 2>&1
  rc=$(cat "$h/$name.rc" 2>/dev/null || echo 1)
  sed "s/^/[$name] /" "$h/$name.log"
  if [ "$rc" -eq 0 ] && ! grep -q '^FAIL' "$h/$name.log" && grep -q '^ok   program ended with status 0' "$h/$name.log"; then
    ok "window run $name"
  else
    fail "window run $name: status $rc"
  fi
}

# ---- a loopback site: the skill catalogue and the template catalogue ----
start_catalogue_site 4 3

# The home of the runs with a key (the endpoint answers nothing: no answer is needed here; both
# of its routes, "/api" and "/zq", lead to the loopback site, never to the network).
u="$h/user"
mkdir -p "$u/.solvaren"
printf 'cloud:\n  endpoint: http://127.0.0.1:%s/api\n  api_key: sk-keyboard-walk\n  download_site: http://127.0.0.1:%s\n' \
  "$port" "$port" >"$u/.solvaren/config.yaml"
chmod 600 "$u/.solvaren/config.yaml"

# Page helpers every run defines first: where the focus is, where an open dialog's box leaves the
# window (what lies outside could not be reached; null when it lies inside), and whether the
# transcript shows its end (its last message in view).
helpers="window.__focusIn = (id) => document.getElementById(id).contains(document.activeElement);
window.__atEnd = () => {
  const t = document.getElementById('transcript');
  const last = [...t.querySelectorAll('.message')].pop();
  if (!last) return 'no message';
  const gap = t.scrollHeight - t.scrollTop - t.clientHeight;
  const below = last.getBoundingClientRect().bottom - t.getBoundingClientRect().bottom;
  return gap <= 2 && below <= 1 ? true : 'the end is ' + Math.round(gap) + ' px below the view';
};
window.__boxOut = (id) => {
  const r = document.querySelector('#' + id + ' .dialog').getBoundingClientRect();
  return r.left < 0 || r.top < 0 || r.right > window.innerWidth + 0.5 || r.bottom > window.innerHeight + 0.5
    ? id + ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round) + ' in ' + window.innerWidth + ' x ' + window.innerHeight
    : null;
};
window.__project = async (name) => {
  const all = await window.desktop.App.ListProjects();
  let p = all.find((x) => x.name === name);
  if (!p) { await window.desktop.App.CreateProject(name); p = (await window.desktop.App.ListProjects()).find((x) => x.name === name); }
  return p.id;
};
return null;"

# Runs the window with the steps of a file, one argument a line (scripts are one line each).
window_steps() { # window_steps NAME HOME STEPSFILE
  name=$1
  home=$2
  file=$3
  set --
  while IFS= read -r line; do set -- "$@" "$line"; done <"$file"
  window "$name" "$home" "$@"
}

# Adds steps to the file $steps, one argument a line.
arg() { for a in "$@"; do printf '%s' "$a" | tr '\n' ' ' >>"$steps"; printf '\n' >>"$steps"; done; }

for part in $parts; do
  steps="$h/$part.steps"
  : >"$steps"
  arg --run "$helpers"
  case $part in
  dialogs)
    arg --wait "with a key there is no setup dialog" "return document.getElementById('setup-dialog').classList.contains('hidden')"
    arg --run "document.getElementById('new-project-btn').focus();
      window.__solvarenDispatch([['approval_request', { id: 'walk-approval', tool: 'Write', description: 'write notes.txt', risk: 'medium' }]]);
      return null;"
    arg --wait "the approval dialog takes the focus as it opens" "return window.__focusIn('approval-dialog')"
    arg --wait "nothing behind the approval dialog can be reached" \
      "return document.getElementById('app').inert === true && !document.getElementById('app').contains(document.activeElement)"
    i=1
    while [ $i -le 5 ]; do
      arg --key Tab --wait "Tab $i keeps the focus on a button of the approval dialog" \
        "return window.__focusIn('approval-dialog') && document.activeElement.tagName === 'BUTTON' || document.activeElement.id"
      i=$((i + 1))
    done
    i=1
    while [ $i -le 3 ]; do
      arg --key shift+Tab --wait "Shift+Tab $i keeps the focus on a button of the approval dialog" \
        "return window.__focusIn('approval-dialog') && document.activeElement.tagName === 'BUTTON' || document.activeElement.id"
      i=$((i + 1))
    done
    arg --run "window.__answered = document.activeElement.id; return window.__answered;"
    arg --key Return
    arg --wait "Enter answers the approval with the focused button and opens nothing behind it" \
      "return document.getElementById('approval-dialog').classList.contains('hidden') &&
              document.getElementById('new-project-dialog').classList.contains('hidden') && window.__answered === 'approval-approve'"
    arg --wait "the focus is back where it was and the page behind takes keys again" \
      "return document.activeElement.id === 'new-project-btn' && document.getElementById('app').inert === false"
    # An approval that comes while another dialog is open (settings, New Project) is the one on
    # top: drawn over it, with the focus and the keys, and the other dialog has them back after.
    for other in settings-dialog new-project-dialog; do
      case $other in
      settings-dialog) opener=settings-btn ;;
      *) opener=new-project-btn ;;
      esac
      arg --run "document.getElementById('$opener').click(); return null;"
      arg --wait "$other is open with the focus" "return !document.getElementById('$other').classList.contains('hidden') && window.__focusIn('$other')"
      arg --run "window.__solvarenDispatch([['approval_request', { id: 'over-$other', tool: 'Write', description: 'write while $other is open', risk: 'high' }]]); return null;"
      arg --wait "an approval that comes over $other is drawn on top and takes the focus" \
        "const r = document.getElementById('approval-approve').getBoundingClientRect();
         const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         return window.__focusIn('approval-dialog') && hit && hit.id === 'approval-approve' || 'focus on ' + document.activeElement.outerHTML.slice(0, 60) + ', drawn: ' + (hit && hit.outerHTML.slice(0, 60))"
      arg --key Tab --key Tab --key Tab
      arg --wait "Tab keeps the focus in the approval over $other" \
        "return window.__focusIn('approval-dialog') && document.activeElement.tagName === 'BUTTON' || document.activeElement.outerHTML.slice(0, 80)"
      arg --key Return
      arg --wait "Enter answers the approval; $other is still open and has the focus back" \
        "return document.getElementById('approval-dialog').classList.contains('hidden') && !document.getElementById('$other').classList.contains('hidden') && window.__focusIn('$other') || document.activeElement.outerHTML.slice(0, 80)"
      arg --key Escape
      arg --wait "Escape closes $other" "return document.getElementById('$other').classList.contains('hidden') && document.getElementById('app').inert === false"
    done
    window_steps dialogs "$u" "$steps"

    # The setup dialog of a first start (no key).
    s="$h/first"
    mkdir -p "$s"
    : >"$steps"
    arg --run "$helpers"
    arg --wait "without a key the setup dialog shows with the focus in it" \
      "return !document.getElementById('setup-dialog').classList.contains('hidden') && window.__focusIn('setup-dialog')"
    i=1
    while [ $i -le 4 ]; do
      arg --key Tab --wait "Tab $i keeps the focus in the setup dialog" "return window.__focusIn('setup-dialog') || document.activeElement.outerHTML.slice(0, 80)"
      i=$((i + 1))
    done
    arg --key shift+Tab --key shift+Tab --wait "Shift+Tab keeps it there too" "return window.__focusIn('setup-dialog')"
    arg --wait "nothing behind the setup dialog can be reached" "return document.getElementById('app').inert === true"
    window_steps setup "$s" "$steps"
    ;;
  rows)
    arg --run "const a = await window.__project('Rows One');
      const b = await window.__project('Rows Two');
      await window.desktop.App.SelectProject(b);
      await window.solvarenPage.loadProjects();
      const first = document.querySelector('.project-item');
      const other = first.dataset.id === a ? b : a;
      if (first.classList.contains('active')) { await window.desktop.App.SelectProject(other); await window.solvarenPage.loadProjects(); }
      window.__target = document.querySelector('.project-item').dataset.id;
      document.getElementById('new-project-btn').focus();
      return window.__target;"
    arg --key Tab
    arg --wait "Tab reaches the first project row" \
      "return document.activeElement.classList.contains('project-item') && document.activeElement.dataset.id === window.__target || document.activeElement.outerHTML.slice(0, 80)"
    arg --key Return
    arg --wait "Enter opens the project, as its click does" \
      "return document.querySelector('.project-item.active') && document.querySelector('.project-item.active').dataset.id === window.__target &&
              (await window.desktop.App.GetActiveProjectID()) === window.__target"
    arg --wait "after the switch the composer has the focus" "return document.activeElement.id === 'composer' || document.activeElement.outerHTML.slice(0, 80)"
    arg --wait "the new project's file panel says it is empty" \
      "return document.getElementById('file-tree').textContent.trim() === 'Empty' || document.getElementById('file-tree').textContent"
    arg --run "await window.desktop.App.CreateFolder('docs').catch(() => null);
      await window.desktop.App.CreateTypedFile('docs/readme.txt', 'text').catch(() => null);
      await window.solvarenPage.loadFiles('');
      document.getElementById('new-file-btn').focus();
      return null;"
    arg --key Tab
    arg --wait "Tab reaches the folder's row in the file panel" "return document.activeElement.dataset.path === 'docs' || document.activeElement.outerHTML.slice(0, 80)"
    arg --key Return
    arg --wait "Enter opens the folder" "return document.getElementById('file-panel-title').textContent === 'docs' && !!document.querySelector('#file-tree .file-back')"
    arg --run "document.querySelector('#file-tree .file-back').focus(); return null;"
    arg --key Tab
    arg --wait "Tab reaches the file's row" "return document.activeElement.dataset.path === 'docs/readme.txt' || document.activeElement.outerHTML.slice(0, 80)"
    arg --key Return
    arg --wait "Enter previews the file" "return !document.getElementById('preview-panel').classList.contains('hidden') && document.getElementById('preview-title').textContent === 'readme.txt'"
    arg --run "document.getElementById('settings-btn').click(); document.querySelector('.settings-tab[data-tab=\"skills\"]').click(); return null;"
    arg --wait "the skill catalogue is shown" "return document.querySelectorAll('.skill-group-header').length >= 2"
    arg --run "document.querySelector('.settings-tab[data-tab=\"about\"]').focus(); return null;"
    arg --key Tab
    arg --wait "Tab reaches the first skill group" "return document.activeElement.classList.contains('skill-group-header') || document.activeElement.outerHTML.slice(0, 80)"
    arg --key Return
    arg --wait "Enter opens the group" "return !document.activeElement.closest('.skill-group').classList.contains('collapsed')"
    arg --run "document.querySelector('.settings-tab[data-tab=\"templates\"]').click(); return null;"
    arg --wait "the template catalogue is shown" "return document.querySelectorAll('.template-cat-header').length > 0"
    arg --run "document.querySelector('.settings-tab[data-tab=\"about\"]').focus(); return null;"
    arg --key Tab
    arg --wait "Tab reaches the first template category" "return document.activeElement.classList.contains('template-cat-header') || document.activeElement.outerHTML.slice(0, 80)"
    arg --key Return
    arg --wait "Enter opens the category" "return !document.activeElement.nextElementSibling.classList.contains('hidden')"
    arg --key Escape
    arg --run "document.getElementById('new-project-btn').click(); return null;"
    arg --wait "the New Project dialog has the focus in its name" "return document.activeElement.id === 'new-project-name'"
    arg --type "Rows Three"
    arg --key Return
    arg --wait "a project made by keyboard is active and the composer has the focus" \
      "return document.querySelector('.project-item.active .project-name').textContent === 'Rows Three' && document.activeElement.id === 'composer' || document.activeElement.outerHTML.slice(0, 80)"
    window_steps rows "$u" "$steps"
    ;;
  sizes)
    geo="const w = window.innerWidth, h = window.innerHeight;
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const close = r('preview-close-btn'), comp = r('composer'), tr = r('transcript');
      const bad = [];
      if (comp.width < 120) bad.push('composer ' + Math.round(comp.width) + ' px wide');
      if (tr.width < 200 || tr.height < 100) bad.push('transcript ' + Math.round(tr.width) + ' x ' + Math.round(tr.height));
      if (close.left < 0 || close.right > w || close.top < 0 || close.bottom > h || close.width === 0) bad.push('close button at ' + Math.round(close.left) + ',' + Math.round(close.top));
      if (r('preview-panel').right > w + 0.5) bad.push('preview ends at ' + Math.round(r('preview-panel').right));
      return bad.length ? bad.join('; ') : true;"
    regions="const inset = (r, by) => [Math.round(r.left + by), Math.round(r.top + by), Math.round(r.width - 2 * by), Math.round(r.height - 2 * by)];
      const c = document.getElementById('composer').getBoundingClientRect();
      return [{ what: 'the composer at ' + window.innerWidth + ' x ' + window.innerHeight, rect: [Math.round(c.left + 3), Math.round(c.top + 3), 100, Math.round(c.height - 6)], colour: '#313244', share: 0.6 }];"
    arg --run "const id = await window.__project('Sizes');
      await window.desktop.App.SelectProject(id);
      await window.solvarenPage.loadProjects();
      await window.desktop.App.CreateTypedFile('notes.txt', 'text').catch(() => null);
      await window.solvarenPage.openPreview('notes.txt', 'notes.txt');
      return id;"
    arg --wait "a preview is open" "return !document.getElementById('preview-panel').classList.contains('hidden')"
    roomy="const box = document.getElementById('composer').getBoundingClientRect();
      const preview = document.getElementById('preview-panel').getBoundingClientRect();
      return box.width >= 300 && preview.width > 0 && preview.right <= window.innerWidth + 0.5 ||
        'the text box is ' + Math.round(box.width) + ' px wide, the preview ' + Math.round(preview.width) + ' px';"
    for size in "1024 768" "900 650" "801 600" "800 600"; do
      set -- $size
      arg --size "$1" "$2"
      arg --wait "at $1 x $2 with a preview open the composer's text box keeps 300 px" "$roomy"
    done
    for size in "800 600" "640 480" "500 400"; do
      set -- $size
      arg --size "$1" "$2"
      arg --wait "at $1 x $2 the chat keeps a usable width and the preview's close button is in the window" "$geo"
      arg --shot "$shots/keyboard-$1x$2.png" "$regions"
    done
    narrow="const d = document.scrollingElement, app = document.getElementById('app');
      app.scrollLeft = app.scrollWidth;
      d.scrollLeft = d.scrollWidth;
      const o = document.getElementById('new-project-dialog').getBoundingClientRect();
      const bad = [];
      if (window.innerWidth > 240) bad.push('the window is ' + window.innerWidth + ' px wide');
      if (d.scrollWidth > window.innerWidth || d.scrollLeft !== 0) bad.push('the document scrolls sideways to ' + d.scrollLeft);
      if (app.scrollLeft === 0) bad.push('the page does not scroll sideways');
      if (o.left !== 0 || o.top !== 0 || o.width !== window.innerWidth || o.height !== window.innerHeight) bad.push('the backdrop is at ' + [o.left, o.top, o.width, o.height]);
      const b = window.__boxOut('new-project-dialog');
      if (b) bad.push(b);
      return bad.length ? bad.join('; ') : true;"
    arg --size 200 400
    arg --run "document.getElementById('new-project-btn').click(); return null;"
    arg --wait "at 200 x 400 the page scrolls sideways inside itself, the window's document does not, and a dialog's backdrop covers the window" "$narrow"
    arg --key Escape
    arg --wait "Escape closes the dialog" "return document.getElementById('new-project-dialog').classList.contains('hidden')"
    # A dialog taller than the window (an approval of a long command at 320 x 240) scrolls inside
    # itself: its buttons can be reached and clicked.
    arg --size 320 240
    arg --run "window.__solvarenDispatch([['approval_request', { id: 'walk-long', tool: 'Bash', risk: 'high',
      description: Array.from({ length: 40 }, (_, i) => 'line ' + i + ' of a long command').join('\\n') }]]);
      return null;"
    arg --wait "at 320 x 240 a long approval's dialog lies in the window and its buttons can be clicked" \
      "const bad = [window.__boxOut('approval-dialog')].filter(Boolean);
      for (const id of ['approval-deny', 'approval-approve']) {
        const e = document.getElementById(id);
        e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const r = e.getBoundingClientRect();
        if (document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== e) bad.push(id + ' cannot be clicked at ' + [r.left, r.top].map(Math.round));
      }
      return bad.length ? bad.join('; ') : true;"
    arg --run "document.getElementById('approval-deny').click(); return null;"
    arg --size 1200 800
    arg --wait "back at 1200 x 800 the preview has its width again" "return Math.round(document.getElementById('preview-panel').getBoundingClientRect().width) === 420"
    window_steps sizes "$u" "$steps"
    ;;
  canvas)
    arg --run "const id = await window.__project('Canvas');
      await window.desktop.App.SelectProject(id);
      await window.solvarenPage.loadProjects();
      document.getElementById('composer').focus();
      return id;"
    arg --wait "the composer has the focus" "return document.activeElement.id === 'composer' && !document.getElementById('composer').disabled"
    arg --type "/canvas Walk board"
    arg --key Return
    arg --wait "the canvas opens" "return !!document.querySelector('.canvas-view .canvas-viewport')"
    arg --run "document.querySelector('.canvas-toolbar button[title=\"Add text card\"]').click(); return null;"
    arg --type "Plan"
    arg --wait "what is typed into a new card replaces its default text" \
      "const cards = [...document.querySelectorAll('.canvas-el')]; return cards.length === 1 && cards[0].textContent === 'Plan' || cards.map((c) => c.textContent)"
    window_steps canvas "$u" "$steps"
    ;;
  scrolling)
    # Two projects, the first with forty long messages.
    arg --run "const a = await window.__project('Long');
      const b = await window.__project('Short');
      await window.desktop.App.SelectProject(a);
      const long = 'A line of the conversation that wraps in the window.\n'.repeat(12);
      for (let i = 0; i < 40; i++) await window.desktop.App.AppendTranscript(i % 2 ? 'assistant' : 'user', 'Message ' + i + '\n' + long);
      await window.desktop.App.AppendTranscript('assistant', 'The last message.');
      await window.solvarenPage.loadProjects();
      window.__ids = [a, b];
      return [a, b];"
    arg --wait "the replayed transcript shows its last message" \
      "return document.querySelectorAll('.message').length === 41 && window.__atEnd()"
    arg --run "document.querySelector('.project-item[data-id=\"' + window.__ids[1] + '\"]').click(); return null;"
    arg --wait "the other project is shown" "return document.querySelectorAll('.message').length === 0 && (await window.desktop.App.GetActiveProjectID()) === window.__ids[1]"
    arg --run "document.querySelector('.project-item[data-id=\"' + window.__ids[0] + '\"]').click(); return null;"
    arg --wait "switched back, the transcript shows its last message" \
      "return document.querySelectorAll('.message').length === 41 && window.__atEnd()"
    # An answer whose diagram is drawn after it ended.
    arg --run "window.__solvarenDispatch([['token', 'Here is the plan:\n\n\`\`\`mermaid\nflowchart TD\n  A[Start] --> B[Read]\n  B --> C[Write]\n  C --> D[Check]\n  D --> E[Done]\n\`\`\`\n'], ['stream_end', null]]); return null;"
    arg --wait "the answer's diagram is drawn and the answer is in view" \
      "return !!document.querySelector('.message:last-of-type .mermaid-thumb svg') && window.__atEnd()"
    # An answer whose diagram cannot be drawn: its card shows the source, and nothing of the
    # diagram library's is left in the page: the page still fits the window and typing into the
    # composer scrolls nothing.
    arg --run "window.__bodyCount = document.body.childElementCount;
      window.__solvarenDispatch([['token', 'Broken:\n\n\`\`\`mermaid\ngraph TD\n  A -->> ]] B\n\`\`\`\n'], ['stream_end', null]]); return null;"
    arg --wait "a diagram that cannot be drawn shows its source in its card" "return !!document.querySelector('.message:last-of-type .mermaid-thumb pre')"
    arg --type "x"
    arg --wait "nothing was added below the page, which fits the window and has not scrolled" \
      "const d = document.scrollingElement;
       const head = document.querySelector('.sidebar-header').getBoundingClientRect().top;
       return document.body.childElementCount === window.__bodyCount && d.scrollTop === 0 && d.scrollHeight <= window.innerHeight && head === 0 ||
         [document.body.childElementCount - window.__bodyCount, d.scrollTop, d.scrollHeight, head]"
    window_steps scrolling "$u" "$steps"
    # Opened again: the restored project's transcript shows its last message.
    : >"$steps"
    arg --run "$helpers"
    arg --wait "after a restart the replayed transcript shows its last message" \
      "return document.querySelectorAll('.message').length === 41 && window.__atEnd()"
    window_steps restart "$u" "$steps"
    ;;
  switching)
    arg --run "const ids = [];
      for (let i = 0; i < 50; i++) ids.push(await window.__project('Switch ' + String(i).padStart(2, '0')));
      for (const [k, id] of [['A', ids[0]], ['B', ids[1]]]) {
        await window.desktop.App.SelectProject(id);
        for (let i = 0; i < 40; i++) await window.desktop.App.AppendTranscript(i % 2 ? 'assistant' : 'user', k + ' message ' + i);
      }
      await window.desktop.App.SelectProject(ids[2]);
      await window.solvarenPage.loadProjects();
      window.__ab = [ids[0], ids[1]];
      return window.__ab;"
    settled="const row = document.querySelector('.project-item.active');
      const shown = [...document.querySelectorAll('.message .content')].map((e) => e.textContent);
      const active = await window.desktop.App.GetActiveProjectID();
      if (!row || row.dataset.id !== window.__ab[1] || active !== window.__ab[1]) return 'active: page ' + (row && row.dataset.id) + ', program ' + active;
      if (shown.length !== 40 || shown.some((t) => !t.startsWith('B message'))) return shown.length + ' messages shown, first: ' + shown[0];
      return true;"
    arg --run "const rows = window.__ab.map((id) => document.querySelector('.project-item[data-id=\"' + id + '\"]'));
      for (let i = 0; i < 20; i++) rows[i % 2].click();
      return null;"
    arg --wait "twenty clicks without a pause end on the last project clicked, its transcript shown once" "$settled"
    arg --run "await new Promise((r) => setTimeout(r, 1000)); return null;"
    arg --wait "and it stays so" "$settled"
    arg --run "const rows = window.__ab.map((id) => document.querySelector('.project-item[data-id=\"' + id + '\"]'));
      for (let i = 0; i < 20; i++) { rows[i % 2].click(); await new Promise((r) => setTimeout(r, 10)); }
      const c = document.getElementById('composer');
      c.value = 'sent right after the last click';
      document.getElementById('send-btn').click();
      return null;"
    arg --wait "twenty clicks 10 ms apart end on the last project clicked" \
      "const row = document.querySelector('.project-item.active'); return row.dataset.id === window.__ab[1] && (await window.desktop.App.GetActiveProjectID()) === window.__ab[1]"
    arg --wait "the message sent right after went to the project on screen" \
      "const t = await window.desktop.App.GetTranscript();
       return (await window.desktop.App.GetActiveProjectID()) === window.__ab[1] && t.some((e) => e.content === 'sent right after the last click') || t.length"
    arg --wait "and none went to the other one" \
      "await window.desktop.App.SelectProject(window.__ab[0]);
       const t = await window.desktop.App.GetTranscript();
       await window.desktop.App.SelectProject(window.__ab[1]);
       return t.filter((e) => e.content === 'sent right after the last click').length === 0"
    window_steps switching "$u" "$steps"
    ;;
  focus)
    focused="(document.activeElement === document.body ? 'on nothing' : document.activeElement.outerHTML.slice(0, 80))"
    arg --run "await window.__project('Focus Kept');
      const gone = await window.__project('Focus Gone');
      await window.desktop.App.SelectProject(gone);
      await window.desktop.App.CreateTypedFile('plan.txt', 'text').catch(() => null);
      await window.desktop.App.CreateTypedFile('old.txt', 'text').catch(() => null);
      await window.solvarenPage.loadProjects();
      await window.solvarenPage.loadFiles('');
      document.querySelector('#file-tree .file-item[data-path=\"plan.txt\"]').focus();
      return gone;"
    arg --key Return
    arg --wait "Enter on the file's row previews it" "return document.getElementById('preview-title').textContent === 'plan.txt'"
    arg --run "document.getElementById('preview-close-btn').focus(); return $focused;"
    arg --key Return
    arg --wait "the preview closed by its button leaves the focus on the file's row" \
      "return document.getElementById('preview-panel').classList.contains('hidden') && document.activeElement.dataset.path === 'plan.txt' || $focused"
    arg --key Return
    arg --wait "Enter previews the file again" "return !document.getElementById('preview-panel').classList.contains('hidden')"
    arg --run "document.getElementById('preview-insert-btn').focus(); return $focused;"
    arg --key Escape
    arg --wait "the preview closed by Escape from its toolbar leaves the focus on the file's row" \
      "return document.getElementById('preview-panel').classList.contains('hidden') && document.activeElement.dataset.path === 'plan.txt' || $focused"
    # A dialog whose opener puts the focus in its name field gives it back to the opener.
    for opener in new-file-btn new-folder-btn new-project-btn; do
      arg --run "document.getElementById('$opener').focus(); return null;"
      arg --key Return
      arg --wait "Enter on $opener opens its dialog with the focus in the name" \
        "return document.activeElement.tagName === 'INPUT' && !!document.activeElement.closest('.overlay:not(.hidden)') || $focused"
      arg --key Escape
      arg --wait "Escape closes it and the focus is back on $opener" \
        "return !document.querySelector('.overlay:not(.hidden)') && document.activeElement.id === '$opener' || $focused"
    done
    arg --run "document.getElementById('new-folder-btn').focus(); return null;"
    arg --key Return
    arg --type "made by keys"
    arg --key Return
    arg --wait "a folder made from the keyboard leaves the focus on the button that began it" \
      "return !!document.querySelector('#file-tree .file-item[data-path=\"made by keys\"]') && document.activeElement.id === 'new-folder-btn' || $focused"
    # A file's remove button shows only while its row holds the focus: a confirmation cancelled
    # gives the focus back to the row, and a deletion to a row of the tree.
    arg --run "document.querySelector('#file-tree .file-item[data-path=\"old.txt\"]').focus(); return null;"
    arg --key Tab
    arg --wait "Tab reaches the file's remove button" "return document.activeElement.classList.contains('file-delete') || $focused"
    arg --key Return
    arg --wait "Enter asks to delete the file" "return !document.getElementById('confirm-dialog').classList.contains('hidden')"
    arg --key Escape
    arg --wait "Escape cancels and the focus is back on the file's row" \
      "return document.getElementById('confirm-dialog').classList.contains('hidden') && document.activeElement.dataset.path === 'old.txt' || $focused"
    arg --key Tab --key Return --key Tab --key Tab
    arg --wait "Tab reaches Delete in the confirmation" "return document.activeElement.id === 'confirm-delete' || $focused"
    arg --key Return
    arg --wait "the file deleted from the keyboard leaves the focus on a row of the tree" \
      "return !document.querySelector('#file-tree .file-item[data-path=\"old.txt\"]') && !!document.activeElement.closest('#file-tree .file-item') || $focused"
    arg --run "document.querySelector('.project-item.active').focus(); return document.querySelector('.project-item.active .project-name').textContent;"
    arg --key Tab
    arg --wait "Tab reaches the active project's remove button" "return document.activeElement.classList.contains('project-remove') || $focused"
    arg --key Return
    arg --key Tab --key Tab
    arg --wait "Tab reaches Remove in the confirmation" "return document.activeElement.id === 'confirm-delete' || $focused"
    arg --key Return
    arg --wait "the project removed from the keyboard leaves the focus on the row of the one still listed" \
      "return ![...document.querySelectorAll('.project-name')].some((n) => n.textContent === 'Focus Gone') &&
              document.activeElement.classList.contains('project-item') || $focused"
    arg --key Tab
    arg --wait "and Tab goes on from there" "return document.activeElement.classList.contains('project-remove') || $focused"
    # The answer's tool list and a diagram's full view open from the keyboard too.
    arg --run "document.querySelector('.project-item').click(); return null;"
    arg --wait "a project is open, its transcript drawn and the composer focused" "return document.activeElement.id === 'composer' && (await window.desktop.App.GetActiveProjectID()) !== ''"
    arg --run "window.__solvarenDispatch([['activity', { type: 'tool_call', message: 'Read' }], ['tool_result', { name: 'Read', success: true, duration_ms: 5 }],
        ['token', 'Read it.'], ['stream_end', null]]);
      document.getElementById('composer').focus();
      return null;"
    arg --wait "the answer's tool list is drawn" "return !!document.querySelector('.tool-group-header')"
    arg --key shift+Tab
    arg --wait "Shift+Tab from the composer reaches the answer's tool list" "return document.activeElement.classList.contains('tool-group-header') || $focused"
    arg --key Return
    arg --wait "Enter opens the tool list" "return !document.querySelector('.tool-group-list').classList.contains('hidden')"
    arg --run "window.__solvarenDispatch([['token', 'The plan:\n\n\`\`\`mermaid\nflowchart TD\n  A[Start] --> B[Done]\n\`\`\`\n'], ['stream_end', null]]); return null;"
    arg --wait "the diagram is drawn and the composer has the focus" \
      "return !!document.querySelector('.mermaid-card .mermaid-thumb svg') && document.activeElement.id === 'composer' || $focused"
    arg --key shift+Tab
    arg --wait "Shift+Tab from the composer reaches the diagram" "return document.activeElement.classList.contains('mermaid-card') || $focused"
    arg --key Return
    arg --wait "Enter opens the diagram's full view" \
      "return document.getElementById('preview-title').textContent === 'Mermaid Diagram' && !document.getElementById('preview-panel').classList.contains('hidden')"
    window_steps focus "$u" "$steps"
    ;;
  rings)
    # Where a ring is: the 1 px lines through its middle above and left of an element (2 px wide,
    # 2 px off the element's edge), short of the rounded corners.
    ring="const band = (id, colour, what) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return [{ what: what + ' above ' + id, rect: [Math.round(r.left) + 10, Math.floor(r.top - 3), Math.round(r.width) - 20, 1], colour, share: 0.9 },
          { what: what + ' left of ' + id, rect: [Math.floor(r.left - 3), Math.round(r.top) + 10, 1, Math.round(r.height) - 20], colour, share: 0.9 }];
      };"
    for theme in dark light; do
      case $theme in
      dark) accent='#89b4fa' bg='#1e1e2e' ;;
      *) accent='#1e66f5' bg='#eff1f5' ;;
      esac
      arg --run "const s = document.getElementById('info-theme'); s.value = '$theme'; s.dispatchEvent(new Event('change'));
        window.__pressed = [];
        if (!window.__watching) {
          window.__watching = true;
          for (const id of ['approval-deny', 'approval-approve']) document.getElementById(id).addEventListener('click', () => window.__pressed.push(id));
        }
        window.__solvarenDispatch([['approval_request', { id: 'click-$theme', tool: 'Read', description: 'read notes.txt', risk: 'low' }]]);
        return null;"
      # A user who answered the last question with the mouse and this one from the keyboard sees
      # the ring too.
      arg --wait "$theme: a first approval is open" "return window.__focusIn('approval-dialog')"
      arg --click "const r = document.getElementById('approval-approve').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];"
      arg --wait "$theme: the mouse answers it" \
        "return document.getElementById('approval-dialog').classList.contains('hidden') && window.__pressed.join() === 'approval-approve' || window.__pressed"
      arg --run "window.__pressed = [];
        window.__solvarenDispatch([['approval_request', { id: 'ring-$theme', tool: 'Execute', description: 'rm -rf build', risk: 'high' }]]);
        return null;"
      arg --wait "$theme: the approval dialog has the focus" "return window.__focusIn('approval-dialog')"
      arg --key Tab
      arg --wait "$theme: Tab puts the focus on Deny" "return document.activeElement.id === 'approval-deny' || document.activeElement.outerHTML.slice(0, 80)"
      arg --shot "$shots/rings-$theme-deny.png" "$ring return [...band('approval-deny', '$accent', 'the ring'), ...band('approval-approve', '$bg', 'no ring')];"
      arg --key Tab
      arg --wait "$theme: Tab again puts it on Approve" "return document.activeElement.id === 'approval-approve' || document.activeElement.outerHTML.slice(0, 80)"
      arg --shot "$shots/rings-$theme-approve.png" "$ring return [...band('approval-approve', '$accent', 'the ring'), ...band('approval-deny', '$bg', 'no ring')];"
      arg --key Return
      arg --wait "$theme: Enter presses Approve, the button the ring is on" \
        "return document.getElementById('approval-dialog').classList.contains('hidden') && window.__pressed.join() === 'approval-approve' || window.__pressed"
    done
    window_steps rings "$u" "$steps"
    ;;
  frame)
    arg --run "await window.__project('Frame'); return null;"
    window_steps frame-project "$u" "$steps"
    proj="$u/.solvaren-desktop/projects/frame"
    [ -d "$proj" ] || fail "the project Frame has its folder"
    printf '<!doctype html><html><head><title>Notes</title></head><body><h1>Notes</h1><p>A paragraph of plain text.</p></body></html>\n' >"$proj/notes.html"
    : >"$steps"
    arg --run "$helpers"
    arg --run "const id = await window.__project('Frame');
      await window.desktop.App.SelectProject(id);
      await window.solvarenPage.loadProjects();
      return id;"
    # The middle of the frame, below the text: the page behind it must not show through.
    paper="const r = document.querySelector('.preview-frame').getBoundingClientRect();
      return [{ what: 'the HTML preview below its text', rect: [Math.round(r.left) + 20, Math.round(r.top) + 150, Math.round(r.width) - 40, 100], colour: '#ffffff', share: 0.95 }];"
    for theme in dark light; do
      arg --run "const s = document.getElementById('info-theme'); s.value = '$theme'; s.dispatchEvent(new Event('change'));
        await window.solvarenPage.openPreview('notes.html', 'notes.html');
        return null;"
      arg --wait "$theme: the HTML file is previewed" \
        "const f = document.querySelector('.preview-frame'); return !!f && f.getBoundingClientRect().height > 300"
      arg --run "await new Promise((r) => setTimeout(r, 500)); return null;"
      arg --shot "$shots/frame-$theme.png" "$paper"
    done
    # A diagram: the library draws its lines and words for a dark background, so its card and its
    # full view keep the dark palette's ground in the light theme too (pale lines on a pale ground
    # cannot be seen). Looked at beside the drawing, where only the ground shows.
    ground="const g = (e, what, right) => { const r = e.getBoundingClientRect();
        return { what, rect: [right ? Math.round(r.right) - 8 : Math.round(r.left) + 1, Math.round(r.top) + 1, 4, Math.max(4, Math.round(r.height) - 40)], colour: '#181825', share: 0.9 }; };"
    arg --run "window.solvarenPage.closePreview();
      window.__solvarenDispatch([['token', 'The flow:\n\n\`\`\`mermaid\ngraph LR\n  A[Read] --> B[Sum]\n\`\`\`\n'], ['stream_end', null]]);
      return null;"
    arg --wait "a diagram is drawn in its card" "return !!document.querySelector('.mermaid-card .mermaid-thumb svg')"
    for theme in dark light; do
      arg --run "const s = document.getElementById('info-theme'); s.value = '$theme'; s.dispatchEvent(new Event('change'));
        window.solvarenPage.closePreview();
        const card = [...document.querySelectorAll('.mermaid-card')].pop();
        card.scrollIntoView();
        card.click();
        return null;"
      arg --wait "$theme: the diagram's full view is drawn" "return !!document.querySelector('#preview-content svg')"
      arg --shot "$shots/diagram-$theme.png" "$ground
        return [g([...document.querySelectorAll('.mermaid-thumb')].pop(), '$theme: the card\'s ground beside the diagram'),
          g(document.querySelector('#preview-content svg').parentElement, '$theme: the full view\'s ground beside the diagram', true)];"
    done
    window_steps frame "$u" "$steps"
    ;;
  typing)
    arg --run "const id = await window.__project('Typing');
      await window.desktop.App.SelectProject(id);
      await window.solvarenPage.loadProjects();
      window.__solvarenDispatch([['activity', { type: 'tool_call', message: 'Read' }], ['tool_result', { name: 'Read', success: true, duration_ms: 5 }],
        ['token', 'Read it.'], ['stream_end', null]]);
      return id;"
    arg --wait "the answer's tool row is drawn" "return !!document.querySelector('.tool-group-header')"
    # A click on the row (it takes the focus, as a mouse press gives it) opens its list.
    arg --run "const h = document.querySelector('.tool-group-header'); h.focus(); h.click(); return null;"
    arg --wait "the clicked row has the focus and its list is open" \
      "return document.activeElement.classList.contains('tool-group-header') && !document.querySelector('.tool-group-list').classList.contains('hidden')"
    arg --type "What next?"
    arg --wait "what is typed goes to the composer, which has the focus" \
      "return document.getElementById('composer').value === 'What next?' && document.activeElement.id === 'composer' || [document.getElementById('composer').value, document.activeElement.outerHTML.slice(0, 60)]"
    arg --key Return
    arg --wait "Enter sends it; the row stays open" \
      "const sent = [...document.querySelectorAll('.message[data-role=\"user\"] .content')].map((e) => e.textContent);
       return sent.pop() === 'What next?' && document.getElementById('composer').value === '' &&
         !document.querySelector('.tool-group-list').classList.contains('hidden') || sent"
    arg --wait "the answer has ended" "return !document.getElementById('composer').disabled"
    # Nothing has the focus (a click on the transcript's text): typing starts a message too.
    arg --run "document.activeElement.blur(); return document.activeElement === document.body;"
    arg --type "and then"
    arg --wait "what is typed with the focus on nothing goes to the composer" \
      "return document.getElementById('composer').value === 'and then' && document.activeElement.id === 'composer' || document.getElementById('composer').value"
    window_steps typing "$u" "$steps"
    ;;
  *)
    fail "no part named $part"
    ;;
  esac
done

[ $failures -eq 0 ] && echo "all checks passed" || echo "$failures checks failed"
[ $failures -eq 0 ]
