#!/bin/sh
# Every tab of the Settings dialog in the real window, in the dark and the light theme, under a
# display (run it inside xvfb-run): a loopback site serves the skill catalogue and the template
# catalogue, the tab's content is opened out, and then
#   - every element of the tab lies within the dialog's width, no check box is wider than a check
#     box, every skill and template name and the hidden-files label have room beside their boxes;
#   - the dialog has the same height and its tab row the same place on every tab;
#   - a screenshot (kept as <shots folder>/settings-<theme>-<tab>.png) shows the dialog in the
#     theme's background and, on the Info tab, the choice lists and text fields in the theme's
#     field colour (the web view paints a choice list itself unless the page does).
#   sh settings_walk.sh <solvaren-window-check> <shots folder>
# Exit status 0 when every check passes.
set -u
check_bin=$1
shots=$2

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

# ---- the loopback site: the skill catalogue and the template catalogue ----
start_catalogue_site 24 10
mkdir -p "$h/.solvaren"
printf 'cloud:\n  endpoint: http://127.0.0.1:%s\n  api_key: sk-settings-walk\n  download_site: http://127.0.0.1:%s\n' \
  "$port" "$port" >"$h/.solvaren/config.yaml"
chmod 600 "$h/.solvaren/config.yaml"

# ---- the walk ----
# window.__geo(tab): true, or what is wrong with the tab's boxes.
geo="window.__geo = (name) => {
  const panel = document.querySelector('.settings-panel[data-panel=\"' + name + '\"]');
  const pr = panel.getBoundingClientRect();
  const outside = [];
  for (const e of panel.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < pr.left - 1 || r.right > pr.right + 1) {
      outside.push(e.tagName + '.' + (typeof e.className === 'string' ? e.className : '') + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
    }
  }
  const wide = [...panel.querySelectorAll('input[type=checkbox]')].filter((c) => c.getBoundingClientRect().width > 24).length;
  const cramped = [...panel.querySelectorAll('.skill-title, .template-name, label[for=info-hidden]')]
    .filter((n) => n.getBoundingClientRect().width < 20).length;
  const d = document.querySelector('#settings-dialog .dialog').getBoundingClientRect();
  const top = document.querySelector('.settings-tabs').getBoundingClientRect().top;
  window.__first = window.__first || { h: d.height, top };
  const problems = [];
  if (outside.length) problems.push(outside.length + ' outside the dialog: ' + outside.slice(0, 3).join(', '));
  if (wide) problems.push(wide + ' check boxes wider than 24 px');
  if (cramped) problems.push(cramped + ' names without room');
  if (Math.abs(d.height - window.__first.h) > 0.5 || Math.abs(top - window.__first.top) > 0.5) {
    problems.push('dialog ' + Math.round(d.height) + ' px high, tabs at ' + Math.round(top) + ' (first tab: ' +
      Math.round(window.__first.h) + ', ' + Math.round(window.__first.top) + ')');
  }
  return problems.length ? problems.join('; ') : true;
};
window.__regions = (name, tab, bg, field) => {
  const inset = (r, by) => [Math.round(r.left + by), Math.round(r.top + by), Math.round(r.width - 2 * by), Math.round(r.height - 2 * by)];
  const d = document.querySelector('#settings-dialog .dialog').getBoundingClientRect();
  const out = [{ what: name + ': the dialog', rect: [Math.round(d.left + 4), Math.round(d.bottom - 14), Math.round(d.width - 8), 8], colour: bg, share: 0.95 }];
  if (tab === 'info') {
    for (const id of ['info-role', 'info-theme', 'info-language', 'info-name', 'info-hidden']) {
      out.push({ what: name + ': #' + id, rect: inset(document.getElementById(id).getBoundingClientRect(), 3), colour: field, share: 0.5 });
    }
  }
  return out;
};
return null;"

# Opens the tab; its content is opened out once it has come.
open_tab() { # open_tab TAB
  echo --run
  echo "document.querySelector('.settings-tab[data-tab=\"$1\"]').click(); return null;"
  case $1 in
    skills) echo --wait; echo "the skill catalogue is shown"
            echo "return document.querySelectorAll('.skill-row').length >= 24 || document.getElementById('skills-catalog').textContent"
            echo --run; echo "document.querySelectorAll('.skill-group.collapsed').forEach((g) => g.classList.remove('collapsed')); return null;" ;;
    templates) echo --wait; echo "the template catalogue is shown"
            echo "return document.querySelectorAll('.template-cat-header').length > 0"
            echo --run; echo "document.querySelectorAll('.template-cat-header').forEach((e) => e.click()); return null;" ;;
    about) echo --wait; echo "the versions are shown"
            echo "return document.getElementById('about-desktop').textContent.startsWith('dsk/')" ;;
  esac
}

# The steps go into a file, one argument a line (scripts are kept on one line each).
steps="$h/steps"
: >"$steps"
arg() { printf '%s' "$1" | tr '\n' ' ' >>"$steps"; printf '\n' >>"$steps"; }
arg --run; arg "$geo"
arg --run; arg "document.getElementById('settings-btn').click(); return null;"
for theme in dark light; do
  if [ $theme = dark ]; then bg='#1e1e2e'; field='#313244'; else bg='#eff1f5'; field='#ccd0da'; fi
  arg --run
  arg "const s = document.getElementById('info-theme'); s.value = '$theme'; s.dispatchEvent(new Event('change')); return s.value;"
  for tab in info plugins templates skills about; do
    open_tab $tab | while IFS= read -r line; do arg "$line"; done
    arg --wait; arg "$theme $tab: every box inside the dialog, one height and place"
    arg "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return window.__geo('$tab');"
    arg --shot; arg "$shots/settings-$theme-$tab.png"
    arg "return window.__regions('$theme $tab', '$tab', '$bg', '$field');"
  done
done

# One argument a line, handed over as they are.
set --
while IFS= read -r line; do set -- "$@" "$line"; done <"$steps"
"$check_bin" --home "$h" "$@" >"$h/walk.log" 2>&1
rc=$?
cat "$h/walk.log"
if [ $rc -eq 0 ] && ! grep -q '^FAIL' "$h/walk.log" && grep -q '^ok   program ended with status 0' "$h/walk.log"; then
  echo "all checks passed"
  exit 0
fi
echo "the walk failed (status $rc)"
exit 1
