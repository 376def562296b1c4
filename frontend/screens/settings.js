// The settings dialog (Info, Plugins with the office runtime's card, Templates, Skills, About),
// the theme and the language. Everything lives in the program except the theme, which the page
// keeps in its local storage under "solvaren-theme".
import { $, dom, state, el, keyRow } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide, ask, listen } from '../core/events.js';
import { setLanguage, applyTranslations, currentLanguage } from '../core/i18n.js';

const loadTranscript = () => ask('loadTranscript');
const loadSkills = () => ask('loadSkills');
const updateEmptyState = () => ask('updateEmptyState');
const loadFiles = (folder) => ask('loadFiles', folder);

const THEME_KEY = 'solvaren-theme';
const THEMES = ['dark', 'light', 'auto'];
const SWITCHED_PLUGINS = ['mermaid-diagrams', 'image-generation', 'canvas-whiteboard', 'cad-viewer'];
const RUNTIME_PLUGIN = 'advanced-preview';

const ui = {
  dialog: $('settings-dialog'),
  name: $('info-name'),
  org: $('info-org'),
  role: $('info-role'),
  model: $('info-model'),
  theme: $('info-theme'),
  language: $('info-language'),
  hidden: $('info-hidden'),
  runtimeSwitch: $('runtime-switch'),
  runtimeStatus: $('runtime-status'),
  runtimeAction: $('runtime-action'),
  runtimeBar: $('runtime-bar'),
  runtimeFill: $('runtime-fill'),
  runtimeText: $('runtime-text'),
  skills: $('skills-catalog'),
};

let lastTab = 'info';

// A change the program could not save is said where it was made: a line under the row or card
// that was changed, with the reason, while the control shows again the value still in force. The
// next change there that is saved takes the line away.
function saveFailed(anchor, text) {
  let line = anchor.nextElementSibling;
  if (!line || !line.classList.contains('save-error')) {
    line = el('div', 'save-error error-text');
    anchor.after(line);
  }
  line.textContent = text;
}

function saved(anchor) {
  const line = anchor.nextElementSibling;
  if (line && line.classList.contains('save-error')) line.remove();
}

const rowOf = (control) => control.closest('.settings-row');

// ---- theme ----

export function applyTheme(value) {
  const v = THEMES.includes(value) ? value : 'dark';
  document.documentElement.dataset.theme = v;
  ui.theme.value = v;
}

ui.theme.addEventListener('change', () => {
  applyTheme(ui.theme.value);
  try { localStorage.setItem(THEME_KEY, ui.theme.value); } catch (e) { /* the choice holds for this page */ }
});

// ---- language ----

function useLanguage(code) {
  setLanguage(code);
  ui.language.value = code === 'pt' ? 'pt' : 'en';
  applyTranslations();
  updateEmptyState();
}

async function restoreLanguage() {
  let code = 'en';
  try {
    code = (await call('GetLanguage')) === 'pt' ? 'pt' : 'en';
  } catch (e) {
    code = 'en';
  }
  useLanguage(code);
}

ui.language.addEventListener('change', async () => {
  const chosen = ui.language.value;
  try {
    useLanguage(await call('SetLanguage', chosen));
    saved(rowOf(ui.language));
  } catch (e) {
    ui.language.value = currentLanguage();
    saveFailed(rowOf(ui.language), 'Language not changed: ' + e);
  }
});

// ---- Info: profile, role, model, hidden files ----

async function loadUserInfo() {
  let info = {};
  try {
    info = (await call('GetUserInfo')) || {};
  } catch (e) {
    info = {};
  }
  const name = String(info.name || '');
  const org = String(info.organization || '');
  ui.name.value = name;
  ui.org.value = org;
  ui.role.value = info.role === 'dev' ? 'dev' : 'nondev';
  inForce.role = ui.role.value;
  ask('setUserName', name);
  dom.userName.textContent = name || 'User';
  dom.userOrg.textContent = org;
  dom.userOrg.classList.toggle('hidden', !org);

  const [models, current] = await Promise.all([
    call('GetAvailableModels').catch(() => null),
    call('GetCurrentModel').catch(() => ''),
  ]);
  ui.model.replaceChildren();
  for (const m of Array.isArray(models) ? models : []) {
    const o = el('option', '', String(m.display_name || m.key));
    o.value = String(m.key);
    ui.model.appendChild(o);
  }
  ui.model.value = current || 'sonnet';
  inForce.model = ui.model.value;
}

// The role and the model as the program holds them, shown again when a change is not saved.
const inForce = { role: 'nondev', model: '' };

ui.role.addEventListener('change', async () => {
  const role = ui.role.value;
  try {
    await call('SaveUserInfo', ui.name.value, ui.org.value, role);
    inForce.role = role;
    saved(rowOf(ui.role));
  } catch (e) {
    ui.role.value = inForce.role;
    saveFailed(rowOf(ui.role), 'Role not changed: ' + e);
  }
});

ui.model.addEventListener('change', async () => {
  const model = ui.model.value;
  try {
    await call('SetCurrentModel', model);
    inForce.model = model;
    saved(rowOf(ui.model));
  } catch (e) {
    ui.model.value = inForce.model;
    saveFailed(rowOf(ui.model), 'Model not changed: ' + e);
  }
});

ui.hidden.addEventListener('change', async () => {
  const flag = ui.hidden.checked;
  try {
    await call('SetShowHiddenFiles', flag);
  } catch (e) {
    ui.hidden.checked = !!state.showHidden;
    saveFailed(rowOf(ui.hidden), 'Hidden files not changed: ' + e);
    return;
  }
  saved(rowOf(ui.hidden));
  state.showHidden = flag;
  loadFiles(state.currentFolder);
});

// ---- Plugins ----

function pluginSwitch(id) {
  return ui.dialog.querySelector(`.plugin-card[data-plugin="${id}"] input[type="checkbox"]`);
}

// Mermaid off: the transcript is drawn again without diagram cards (and with them when on).
function setDiagrams(on) {
  state.diagramsOn = on;
  if (state.activeProjectId) loadTranscript();
}

async function readPluginSwitches() {
  await Promise.all(SWITCHED_PLUGINS.map(async (id) => {
    let on = true;
    try {
      on = (await call('IsPluginEnabled', id)) !== false;
    } catch (e) {
      on = true;
    }
    pluginSwitch(id).checked = on;
    if (id === 'mermaid-diagrams') setDiagrams(on);
  }));
}

// Saves the switch's choice; true once saved. A choice that is not saved is said under the card
// and the switch shows again the state in force.
async function storePluginChoice(id, on) {
  const head = ui.dialog.querySelector(`.plugin-card[data-plugin="${id}"] .plugin-head`);
  try {
    let list = await call('GetDisabledPlugins');
    list = Array.isArray(list) ? list.filter((x) => x !== id) : [];
    if (!on) list.push(id);
    await call('SetDisabledPlugins', list);
  } catch (e) {
    pluginSwitch(id).checked = !on;
    saveFailed(head, 'Not changed: ' + e);
    return false;
  }
  saved(head);
  return true;
}

for (const id of SWITCHED_PLUGINS) {
  pluginSwitch(id).addEventListener('change', async (ev) => {
    const on = ev.target.checked;
    if (await storePluginChoice(id, on) && id === 'mermaid-diagrams') setDiagrams(on);
  });
}

// ---- the office runtime's card ----

function showProgress(on) {
  ui.runtimeBar.classList.toggle('hidden', !on);
  ui.runtimeText.classList.toggle('hidden', !on);
}

function setActionButton(label, refusing) {
  ui.runtimeAction.textContent = label;
  ui.runtimeAction.className = refusing ? 'btn-danger' : 'btn-primary';
}

// The card after an installation ended: the program may still report the download running for a
// moment after its last event, so the card is read again until it does not.
async function refreshAfterInstall() {
  for (let i = 0; i < 20; i++) {
    const status = await refreshRuntimeStatus();
    if (!status || !status.downloading) return;
    await new Promise((r) => setTimeout(r, 150));
  }
}

async function refreshRuntimeStatus() {
  let status;
  let enabled = true;
  try {
    [status, enabled] = await Promise.all([call('GetRuntimeStatus'), call('IsPluginEnabled', RUNTIME_PLUGIN)]);
  } catch (e) {
    return;
  }
  status = status || {};
  showProgress(false);
  ui.runtimeSwitch.checked = enabled !== false;
  ui.runtimeSwitch.disabled = false;
  if (status.downloading) {
    ui.runtimeStatus.textContent = 'Downloading...';
    showProgress(true);
    ui.runtimeAction.classList.add('hidden');
    ui.runtimeSwitch.disabled = true;
  } else if (status.installed && status.system) {
    // The system's office suite: removed with the system's package manager, not from here.
    ui.runtimeStatus.textContent = 'Installed (from the system)' + (enabled === false ? ' — disabled' : '');
    ui.runtimeAction.classList.add('hidden');
  } else if (status.installed) {
    ui.runtimeStatus.textContent = 'Installed (v' + String(status.version || '') + ')' + (enabled === false ? ' — disabled' : '');
    setActionButton('Uninstall', true);
  } else {
    ui.runtimeStatus.textContent = 'Not installed';
    setActionButton('Install (~230 MB)', false);
  }
  return status;
}

// A failure is shown after the card has been refreshed, so the refresh does not hide it.
async function runtimeAction() {
  let status = {};
  try {
    status = (await call('GetRuntimeStatus')) || {};
  } catch (e) {
    status = {};
  }
  ui.runtimeAction.classList.add('hidden');
  if (status.installed) {
    ui.runtimeStatus.textContent = 'Uninstalling...';
    try {
      await call('UninstallRuntime');
      await refreshRuntimeStatus();
    } catch (e) {
      await refreshRuntimeStatus();
      ui.runtimeStatus.textContent = 'Error: ' + e;
    }
    return;
  }
  ui.runtimeSwitch.disabled = true;
  showProgress(true);
  ui.runtimeFill.style.width = '0%';
  ui.runtimeText.textContent = 'Starting download...';
  ui.runtimeStatus.textContent = 'Installing...';
  try {
    await call('InstallRuntime');
  } catch (e) {
    await refreshAfterInstall();
    ui.runtimeText.classList.remove('hidden');
    ui.runtimeText.textContent = 'Error: ' + e;
  }
}

async function onRuntimeProgress(p) {
  const ev = p || {};
  switch (ev.phase) {
    case 'downloading': {
      const pct = Math.round((Number(ev.progress) || 0) * 100);
      showProgress(true);
      ui.runtimeFill.style.width = pct + '%';
      ui.runtimeText.textContent = pct + '% downloaded';
      ui.runtimeStatus.textContent = 'Downloading runtime...';
      break;
    }
    case 'verifying':
      ui.runtimeText.textContent = 'Verifying integrity...';
      ui.runtimeFill.style.width = '100%';
      break;
    case 'installing':
      ui.runtimeText.textContent = 'Installing...';
      break;
    case 'done':
      showProgress(false);
      await refreshAfterInstall();
      break;
    case 'error': {
      const why = ev.error ? String(ev.error) : 'Unknown error';
      await refreshAfterInstall();
      ui.runtimeBar.classList.add('hidden');
      ui.runtimeText.classList.remove('hidden');
      ui.runtimeText.textContent = why;
      break;
    }
    default:
      break;
  }
}

ui.runtimeAction.addEventListener('click', runtimeAction);
ui.runtimeSwitch.addEventListener('change', async () => {
  await storePluginChoice(RUNTIME_PLUGIN, ui.runtimeSwitch.checked);
  await refreshRuntimeStatus();
});
provide('runtimeProgress', onRuntimeProgress);

// ---- Skills ----

function groupTitle(category, skills) {
  const words = category.replace(/_/g, ' ');
  const installed = skills.filter((s) => s.installed).length;
  return words.charAt(0).toUpperCase() + words.slice(1) + ' (' + installed + '/' + skills.length + ') ▼';
}

function skillBadge(s) {
  if (s.location === 'core') return el('span', 'skill-badge core', 'core');
  if (s.installed) return el('span', 'skill-badge', 'installed');
  return null;
}

// After a change of the installed skills: the composer's list and the engine's choice of skills
// (selecting the current model again makes the engine read them anew).
async function afterSkillsChanged() {
  loadSkills();
  try {
    const key = await call('GetCurrentModel');
    await call('SetCurrentModel', key);
  } catch (e) { /* the engine keeps its list until the next start */ }
}

// A skill's row; `changed` runs after an install or removal went through (the group's count).
function skillRow(s, changed) {
  const row = el('div', 'skill-row');
  row.dataset.name = String(s.name);
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = !!s.installed;
  box.disabled = s.location === 'core';
  const info = el('div', 'skill-info');
  const head = el('div', 'skill-head');
  head.appendChild(el('span', 'skill-title', String(s.name)));
  const badge = skillBadge(s);
  if (badge) head.appendChild(badge);
  info.append(head, el('div', 'skill-description', String(s.description || '')));
  row.append(box, info);
  box.addEventListener('change', async () => {
    const install = box.checked;
    box.disabled = true;
    const shown = info.querySelector('.skill-error');
    if (shown) shown.remove();
    try {
      await call(install ? 'InstallSkill' : 'UninstallSkill', s.name);
    } catch (e) {
      box.checked = !install;
      box.disabled = false;
      // Said where the user is looking: in the dialog, under the skill.
      info.appendChild(el('div', 'skill-error error-text', (install ? 'Install failed: ' : 'Uninstall failed: ') + e));
      return;
    }
    box.disabled = false;
    s.installed = install;
    if (changed) changed();
    const old = head.querySelector('.skill-badge');
    if (old) old.remove();
    const b = skillBadge(s);
    if (b) head.appendChild(b);
    afterSkillsChanged();
  });
  return row;
}

async function loadSkillsCatalog() {
  ui.skills.replaceChildren(el('div', 'muted', 'Loading skills catalog...'));
  let catalog;
  try {
    [catalog] = await Promise.all([call('LoadSkillsCatalog'), call('GetDisabledSkills')]);
  } catch (e) {
    ui.skills.replaceChildren(el('div', 'error-text', 'Failed to load: ' + e));
    return;
  }
  const skills = Array.isArray(catalog) ? catalog.filter((s) => s && s.name) : [];
  if (skills.length === 0) {
    ui.skills.replaceChildren(el('div', 'muted', 'No skills found. Create a project first.'));
    return;
  }
  const groups = new Map();
  for (const s of skills) {
    const cat = String(s.category || '') || 'other';
    if (!groups.has(cat)) groups.set(cat, []);
    groups.get(cat).push(s);
  }
  const order = [...groups.keys()].filter((c) => c !== 'core').sort((a, b) => a.localeCompare(b));
  if (groups.has('core')) order.unshift('core');
  ui.skills.replaceChildren();
  for (const cat of order) {
    const group = el('div', 'skill-group collapsed');
    group.dataset.category = cat;
    const header = keyRow(el('div', 'skill-group-header', groupTitle(cat, groups.get(cat))));
    header.addEventListener('click', () => group.classList.toggle('collapsed'));
    const body = el('div', 'skill-group-body');
    const recount = () => { header.textContent = groupTitle(cat, groups.get(cat)); };
    for (const s of groups.get(cat)) body.appendChild(skillRow(s, recount));
    group.append(header, body);
    ui.skills.appendChild(group);
  }
}

// ---- About ----

async function loadVersions() {
  let v = {};
  try {
    v = (await call('GetVersions')) || {};
  } catch (e) {
    v = {};
  }
  $('about-desktop').textContent = 'dsk/' + (v.desktop || '?');
  $('about-engine').textContent = 'eng/' + (v.engine || '?');
  $('about-codename').textContent = v.codename || '—';
}

// ---- the dialog ----

function showTab(name) {
  lastTab = name;
  ui.dialog.querySelectorAll('.settings-tab').forEach((b) => b.classList.toggle('active', b.dataset.tab === name));
  ui.dialog.querySelectorAll('.settings-panel').forEach((p) => p.classList.toggle('hidden', p.dataset.panel !== name));
  if (name === 'plugins') refreshRuntimeStatus();
  else if (name === 'templates') ask('mountTemplatesTab', $('settings-templates'));
  else if (name === 'skills') loadSkillsCatalog();
  else if (name === 'about') loadVersions();
}

function openSettings() {
  loadUserInfo();
  refreshRuntimeStatus();
  ui.hidden.checked = !!state.showHidden;
  ui.dialog.classList.remove('hidden');
  showTab(lastTab);
}

function closeSettings() {
  ui.dialog.classList.add('hidden');
}

$('settings-btn').addEventListener('click', openSettings);
$('settings-close').addEventListener('click', closeSettings);
ui.dialog.querySelectorAll('.settings-tab').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.tab)));

// ---- start-up: the saved theme, the hidden-files flag, the plug-in switches, the language ----

listen('startup', async () => {
  // The page's head has put the stored theme in place before the first picture.
  applyTheme(document.documentElement.dataset.theme);
  await readPluginSwitches();
  await restoreLanguage();
});

provide('openSettings', openSettings);
provide('closeSettings', closeSettings);
provide('refreshRuntimeStatus', refreshRuntimeStatus);
