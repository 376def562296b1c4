// The project list in the sidebar, the "New Project" dialog and the removal confirmation.
import { $, dom, state, el, clearTranscript, keyRow, focusFirst, focusLost, shownName } from '../core/page.js';
import { call } from '../core/bridge.js';
import { ask, provide } from '../core/events.js';

const loadTranscript = () => ask('loadTranscript');
const loadSkills = () => ask('loadSkills');
const updateEmptyState = () => ask('updateEmptyState');
const onError = (text) => ask('showError', text);
const loadFiles = (folder) => ask('loadFiles', folder);
const closePreview = () => ask('closePreview');

function listed(id) {
  return !!id && Array.from(dom.projectList.querySelectorAll('.project-item')).some((row) => row.dataset.id === id);
}

function markActiveProject() {
  dom.projectList.querySelectorAll('.project-item').forEach((row) => {
    row.classList.toggle('active', row.dataset.id === state.activeProjectId);
  });
}

function projectRow(p) {
  const row = keyRow(el('div', 'project-item'));
  row.dataset.id = p.id;
  row.appendChild(el('span', 'project-name', String(p.name)));
  if (!p.has_workspace) row.appendChild(el('span', 'project-marker', '(no .solvaren)'));
  const remove = el('button', 'icon-btn project-remove', '✕');
  remove.title = 'Remove project';
  remove.addEventListener('click', (ev) => {
    ev.stopPropagation();
    askRemoveProject(p);
  });
  row.appendChild(remove);
  row.addEventListener('click', () => {
    if (p.id !== state.activeProjectId) selectProject(p.id);
  });
  return row;
}

// The active project of the program, when it names a listed project, becomes the page's: its
// line is marked, its transcript replayed, its tree opened at the root and its skills loaded.
async function restoreActiveProject(projects) {
  let active = '';
  try {
    active = (await call('GetActiveProjectID')) || '';
  } catch (e) {
    active = '';
  }
  programProject = active;
  if (active && projects.some((p) => p.id === active)) {
    // Another project than the one shown (one just made): none of the chat left stays under it
    // while its own is read.
    if (active !== state.activeProjectId) {
      clearTranscript();
      ask('leaveLiveTurn');
    }
    state.activeProjectId = active;
    markActiveProject();
    await loadTranscript();
    loadFiles('');
    loadSkills();
  } else {
    state.activeProjectId = '';
    markActiveProject();
  }
}

export async function loadProjects() {
  let projects = [];
  try {
    projects = (await call('ListProjects')) || [];
  } catch (e) {
    projects = [];
  }
  dom.projectList.replaceChildren();
  if (projects.length === 0) {
    dom.projectList.appendChild(el('div', 'project-hint', 'Click + to create a project'));
    dom.filePanel.classList.add('hidden');
    state.activeProjectId = '';
    updateEmptyState();
    return;
  }
  for (const p of projects) dom.projectList.appendChild(projectRow(p));
  await restoreActiveProject(projects);
  updateEmptyState();
}

// Switching: the clicked project is the page's at once (marked, its transcript emptied, a message
// waits for it); the program is switched one project at a time, and after each switch to the
// last project clicked if that is another, so quick clicks end on the last one and each
// transcript is drawn once, when the program has arrived.
let programProject = '';  // the program's active project, as last confirmed
const switching = { target: '', running: null };

function selectProject(id) {
  ask('leaveLiveTurn');
  switching.target = id;
  state.activeProjectId = id;
  markActiveProject();
  clearTranscript();
  updateEmptyState();
  if (!switching.running) {
    const run = runSwitches().finally(() => { if (switching.running === run) switching.running = null; });
    switching.running = run;
  }
  return switching.running;
}

async function runSwitches() {
  // A canvas still waiting to be saved is saved to the project it belongs to first.
  await closePreview();
  let refused = null;  // why the program stayed where it was (the chat it could not save, ...)
  for (;;) {
    const id = switching.target;
    if (id === programProject) break;
    try {
      await call('SelectProject', id);
      programProject = id;
      ask('forgetMemory');
      // The program has left the project of a running answer: it was stopped and saved there.
      if (state.streamProject && state.streamProject !== id) state.streamProject = '';
    } catch (e) {
      if (switching.target !== id) continue;
      // The project the program kept stays active, unless it is no longer listed (removed):
      // then the page shows none.
      const kept = listed(programProject) ? programProject : '';
      switching.target = programProject;
      state.activeProjectId = kept;
      markActiveProject();
      refused = e;
      break;
    }
  }
  switching.running = null;
  updateEmptyState();
  // The skills too: the program's word of arriving here may have come while the page showed
  // another project (a click passed this one by, then came back or was refused), and so
  // changed nothing.
  loadSkills();
  await loadTranscript();
  // Said after the chat of the project kept is drawn again, below it.
  if (refused !== null) onError('Failed to switch project: ' + refused);
  loadFiles('');
  if (!dom.composer.disabled) dom.composer.focus();
}

// True while the program has not yet arrived at the project the page shows.
provide('switchPending', () => !!switching.running);
// Resolves once it has (at once when no switch runs).
provide('projectSettled', () => switching.running || Promise.resolve());

// ---- the "New Project" dialog ----

function openNewProjectDialog() {
  dom.newProjectName.value = '';
  dom.newProject.classList.remove('hidden');
  dom.newProjectName.focus();
}

async function createProject() {
  const name = dom.newProjectName.value.trim();
  if (!name || dom.newProjectCreate.disabled) return;
  dom.newProjectCreate.disabled = true;
  dom.newProjectCreate.textContent = 'Creating...';
  try {
    await ask('flushCanvasSave');  // the new project becomes the active one
    await call('CreateProject', name);
    dom.newProject.classList.add('hidden');
    await loadProjects();
    if (!dom.composer.disabled) dom.composer.focus();
  } catch (e) {
    onError('Failed to create project: ' + e);
  } finally {
    dom.newProjectCreate.disabled = false;
    dom.newProjectCreate.textContent = 'Create';
  }
}

$('new-project-btn').addEventListener('click', openNewProjectDialog);
dom.newProjectCreate.addEventListener('click', createProject);
$('new-project-cancel').addEventListener('click', () => dom.newProject.classList.add('hidden'));
dom.newProjectName.addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter') {
    ev.preventDefault();
    createProject();
  }
});

// ---- removing a project ----

function closeConfirm() {
  dom.confirm.classList.add('hidden');
  dom.confirmTitle.textContent = 'Delete File';
  $('confirm-delete').textContent = 'Delete';
  state.pendingRemoval = null;
}

function askRemoveProject(p) {
  state.pendingDelete = '';
  state.pendingRemoval = { id: p.id, name: String(p.name) };
  dom.confirmTitle.textContent = 'Remove Project';
  $('confirm-delete').textContent = 'Remove';
  dom.confirmText.textContent = 'Remove project "' + shownName(p.name) + '"? (Files on disk are NOT deleted)';
  dom.confirm.classList.remove('hidden');
}

// The removed project was the active one: the page forgets it.
function forgetActiveProject() {
  ask('leaveLiveTurn');
  state.activeProjectId = '';
  state.currentFolder = '';
  dom.filePanel.classList.add('hidden');
  closePreview();
  clearTranscript();
}

async function confirmRemoveProject() {
  const pending = state.pendingRemoval;
  if (!pending) return;
  // Taken once: a second press while this one is on its way removes nothing more.
  state.pendingRemoval = null;
  try {
    // A message sent just before reaches the program first, so the removal stops its answer too.
    await ask('messageDelivered');
    await call('DeleteProject', pending.id);
  } catch (e) {
    closeConfirm();
    onError('Failed to remove project: ' + e);
    return;
  }
  closeConfirm();
  if (pending.id === state.activeProjectId) forgetActiveProject();
  await loadProjects();
  // The removed row took the focus with it (its remove button had it): the active project's row,
  // else the first one, else the new-project button takes it.
  if (focusLost()) {
    focusFirst(dom.projectList.querySelector('.project-item.active'), dom.projectList.querySelector('.project-item'),
      $('new-project-btn'));
  }
}

$('confirm-cancel').addEventListener('click', closeConfirm);
$('confirm-delete').addEventListener('click', () => {
  if (state.pendingRemoval) confirmRemoveProject();
});
