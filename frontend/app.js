// The page's entry: talks to the program only through window.desktop.App (promises) and the
// window events of window.shell (core/bridge.js). Every text from the program, the model or the
// user is inserted as text; the Markdown renderer (core/markdown.js) escapes the whole text
// before it adds its few tags, and diagrams are drawn by mermaid in its strict mode, so nothing
// the model writes can run in the page. Each screen is a module of its own (screens/) that
// imports core/ only and reaches the other screens through core/events.js; this one loads them,
// wires them to the window events and runs the start-up.
import { App, call, has, on, hasShell, forwardConsole } from './core/bridge.js';
import { $, dom, state, escapeHtml, humanFileSize, formatDuration } from './core/page.js';
import { ask, announce } from './core/events.js';
import { loadLibrary, openPdfDocument } from './core/libraries.js';
import { renderMarkdown, renderMermaidBlocks } from './core/markdown.js';
import { t } from './core/i18n.js';
import { addActivityRow, completeActiveRow, flushToolGroup, onActivity, onToolResult } from './screens/activity.js';
import { onApprovalRequest } from './screens/approval.js';
import {
  addMessage, loadTranscript, loadSkills, updateEmptyState, onError, onToken, onStreamEnd,
} from './screens/chat.js';
import { loadProjects } from './screens/projects.js';
import './screens/files.js';
import './screens/preview.js';
import './screens/settings.js';
import './screens/setup.js';
import './screens/voice.js';
import './screens/canvas.js';
import './screens/cad.js';
import './screens/images.js';
import './screens/templates.js';
import './screens/commands.js';
import './screens/keys.js';
import './screens/selection.js';

// ---- start-up step 1: the page's console goes to the program's log as well ----
forwardConsole();

// What the other pieces of the page (and the page checks) reach.
const asking = (name) => (...args) => ask(name, ...args);
window.solvarenPage = {
  state, call, addMessage, renderMarkdown, renderMermaidBlocks, loadTranscript, loadSkills,
  updateEmptyState, onError, escapeHtml, humanFileSize, formatDuration, loadProjects,
  addActivityRow, completeActiveRow, flushToolGroup, openPdfDocument, loadLibrary, t,
  loadFiles: asking('loadFiles'),
  showPreview: asking('showPreview'),
  closePreview: asking('closePreview'),
  openPreview: asking('openPreview'),
  openSettings: asking('openSettings'),
  closeSettings: asking('closeSettings'),
  refreshRuntimeStatus: asking('refreshRuntimeStatus'),
  openCanvasById: asking('openCanvasById'),
  createCanvas: asking('createCanvas'),
  mountTemplatesTab: asking('mountTemplatesTab'),
};

// ---- window events ----

function onFilesChanged() {
  state.filesChanged += 1;
  document.body.dataset.filesChanged = String(state.filesChanged);
  ask('loadFiles', state.currentFolder);
}

function subscribe() {
  on('token', onToken);
  on('stream_end', onStreamEnd);
  on('activity', onActivity);
  on('tool_result', onToolResult);
  on('approval_request', (req) => {
    ask('settleStream');
    onApprovalRequest(req);
  });
  on('error', (text) => onError(text));
  on('project_switched', (p) => {
    // The program's word of a switch the page asked for. It can come late: after a later click
    // has passed that project by, or after the project was removed; the page then shows another
    // project (or none) and the word changes nothing there. The switch closed the preview as it
    // began, so what is open now was opened since and stays open.
    if (!p || p.id !== state.activeProjectId) return;
    loadTranscript();
    loadSkills();
  });
  on('runtime_progress', (p) => ask('runtimeProgress', p));
  on('files_changed', onFilesChanged);
}

// ---- start-up ----

async function showVersions() {
  try {
    const v = await call('GetVersions');
    $('versions').textContent = 'dsk/' + (v.desktop || '?') + ' · eng/' + (v.engine || '?') + ' · ' + (v.codename || '—');
  } catch (e) { /* no versions shown */ }
}

async function loadUserInfo() {
  if (!has('GetUserInfo')) return;
  try {
    const info = (await call('GetUserInfo')) || {};
    ask('setUserName', info.name);
    dom.userName.textContent = String(info.name || '') || 'User';
    dom.userOrg.textContent = String(info.organization || '');
    dom.userOrg.classList.toggle('hidden', !info.organization);
  } catch (e) { /* keep "User" */ }
}

async function start() {
  if (hasShell()) subscribe();
  if (!App) {
    document.body.dataset.ready = '1';
    return;
  }
  // The start-up's reads do not depend on each other, so they are asked for together: the page
  // waits for the slowest answer, not for the sum of them. The settings (language among them)
  // are in place before the projects are drawn.
  let needsKey = false;
  await Promise.all([
    ...announce('startup').map((step) => Promise.resolve(step).catch((e) => console.error(String(e)))),
    has('GetShowHiddenFiles') && call('GetShowHiddenFiles').then((v) => { state.showHidden = !!v; }, () => { state.showHidden = false; }),
    has('IsPluginEnabled') && call('IsPluginEnabled', 'mermaid-diagrams').then((v) => { state.diagramsOn = v !== false; }, () => { state.diagramsOn = true; }),
    showVersions(),
    call('CheckNeedsApiKey').then((v) => { needsKey = !!v; }, () => { needsKey = false; }),
  ]);
  if (needsKey) {
    ask('openSetup');
  } else {
    await Promise.all([loadProjects(), loadUserInfo()]);
  }
  updateEmptyState();
  document.body.dataset.ready = '1';
}

// The screens have all registered with the page's events by now; the start-up runs after them.
setTimeout(start, 0);
