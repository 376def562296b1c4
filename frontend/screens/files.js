// The file panel: the active project's tree one folder at a time, moving entries by dragging
// (the page's own dragging, not the web view's), the "New File" / "New Folder" dialog and the
// deletion of files and folders.
import { $, dom, state, el, keyRow, shownName, moveFocus } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide, ask } from '../core/events.js';
import { fileIcon, folderGlyph } from '../core/icons.js';

const onError = (text) => ask('showError', text);

const parentOf = (p) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
const lastSegment = (p) => p.slice(p.lastIndexOf('/') + 1);

// ---- the tree ----

let loadSeq = 0;
let treeProject = '';  // the project whose tree is drawn

// Every action of the tree names a path of the project the tree was drawn for, which the program
// resolves in its own active project. While the program is still on its way to another project
// the action waits for it to arrive, and then acts only when that project is still the one the
// page shows: a tree of a project the page has left does nothing (the switch draws the tree of
// the project it arrives at as it ends). Resolves true when the action may go ahead.
async function treeSettled(project) {
  while (ask('switchPending')) await ask('projectSettled');
  return !!project && project === state.activeProjectId;
}

async function loadFiles(folder) {
  if (!state.activeProjectId) {
    state.currentFolder = folder || '';
    treeProject = '';
    dom.filePanel.classList.add('hidden');
    return;
  }
  // The program would list the project it is leaving; the switch loads the tree when it ends.
  if (ask('switchPending')) return;
  state.currentFolder = folder || '';
  const seq = ++loadSeq;
  const at = state.currentFolder;
  const project = state.activeProjectId;
  let entries;
  try {
    entries = (await call('ListFiles', at)) || [];
  } catch (e) {
    entries = null;
  }
  // A later load took over, the page shows another project (or none: it was removed), or a
  // switch began meanwhile.
  if (seq !== loadSeq || project !== state.activeProjectId || ask('switchPending')) return;
  treeProject = project;
  dom.filePanel.classList.remove('hidden');
  $('file-panel-title').textContent = at || 'Files';
  const rows = [];
  if (at) {
    const back = keyRow(el('div', 'file-item file-back', '← back'));
    back.dataset.path = parentOf(at);
    back.dataset.dir = '1';
    back.addEventListener('click', async () => {
      if (await treeSettled(project)) loadFiles(parentOf(at));
    });
    rows.push(back);
  }
  // A folder whose entries are all hidden (a new project holds only its ".solvaren") is empty too.
  const shown = (entries || []).filter((f) => state.showHidden || !String(f.name).startsWith('.'));
  if (shown.length === 0) rows.push(el('div', 'file-empty muted', 'Empty'));
  for (const f of shown) rows.push(fileRow(f, project));
  // A folder opened from the keyboard keeps the keyboard in the tree.
  const keepFocus = dom.fileTree.contains(document.activeElement);
  dom.fileTree.replaceChildren(...rows);
  if (keepFocus) {
    const first = dom.fileTree.querySelector('.file-item');
    if (first) moveFocus(first);
  }
}

function fileRow(f, project) {
  const row = keyRow(el('div', 'file-item' + (f.is_dir ? ' dir' : '')));
  row.dataset.path = String(f.path);
  if (f.is_dir) row.dataset.dir = '1';
  if (!f.is_dir && f.path === state.previewPath) row.classList.add('highlight');
  const icon = fileIcon(f.name, f.is_dir);
  const badge = el('span', 'file-icon', icon.badge);
  if (icon.folder) badge.appendChild(folderGlyph());
  badge.style.color = icon.color;
  const del = el('button', 'icon-btn file-delete', '✕');
  del.title = 'Delete';
  del.addEventListener('click', (ev) => {
    ev.stopPropagation();
    askDelete(f, project);
  });
  row.append(badge, el('span', 'file-name', shownName(f.name)), del);
  row.addEventListener('click', async () => {
    if (drag.justDropped || !(await treeSettled(project))) return;
    if (f.is_dir) loadFiles(f.path);
    else if (String(f.path).includes('generated-canvas/') && String(f.name).endsWith('.json')) {
      ask('openCanvasById', String(f.name).slice(0, -'.json'.length));
    } else ask('openPreview', f.path, f.name);
  });
  return row;
}

// ---- moving by dragging ----

const drag = { source: '', project: '', x: 0, y: 0, entry: null, ghost: null, dragging: false, target: null, justDropped: false };

function resetDrag() {
  if (drag.entry) drag.entry.classList.remove('dragging');
  if (drag.ghost) drag.ghost.remove();
  if (drag.target) drag.target.classList.remove('drop-target');
  Object.assign(drag, { source: '', project: '', entry: null, ghost: null, dragging: false, target: null });
}

function dropTargetAt(x, y) {
  const hit = document.elementFromPoint(x, y);
  const row = hit && hit.closest && hit.closest('#file-tree .file-item[data-dir]');
  if (!row || row === drag.entry || row.dataset.path === drag.source) return null;
  return row;
}

dom.fileTree.addEventListener('mousedown', (ev) => {
  if (ev.button !== 0) return;
  const row = ev.target.closest('.file-item');
  if (!row || row.classList.contains('file-back') || ev.target.closest('.file-delete')) return;
  resetDrag();
  drag.source = row.dataset.path;
  drag.project = treeProject;
  drag.entry = row;
  drag.x = ev.clientX;
  drag.y = ev.clientY;
});

document.addEventListener('mousemove', (ev) => {
  if (!drag.source) return;
  if (!drag.dragging) {
    if (Math.abs(ev.clientX - drag.x) < 5 && Math.abs(ev.clientY - drag.y) < 5) return;
    drag.dragging = true;
    drag.entry.classList.add('dragging');
    drag.ghost = el('div', 'drag-ghost', shownName(lastSegment(drag.source)));
    document.body.appendChild(drag.ghost);
  }
  drag.ghost.style.left = ev.clientX + 12 + 'px';
  drag.ghost.style.top = ev.clientY - 10 + 'px';
  const target = dropTargetAt(ev.clientX, ev.clientY);
  if (target !== drag.target) {
    if (drag.target) drag.target.classList.remove('drop-target');
    drag.target = target;
    if (target) target.classList.add('drop-target');
  }
});

document.addEventListener('mouseup', async (ev) => {
  if (!drag.source) return;
  const wasDragging = drag.dragging;
  const source = drag.source;
  const project = drag.project;
  const target = wasDragging ? dropTargetAt(ev.clientX, ev.clientY) : null;
  resetDrag();
  if (!wasDragging) return;
  // The click that follows the release belongs to the drag.
  drag.justDropped = true;
  setTimeout(() => { drag.justDropped = false; }, 0);
  if (!target) return;
  const destination = target.dataset.path;
  if (!(await treeSettled(project))) return;
  try {
    await call('MoveFile', source, destination);
  } catch (e) {
    onError('Move failed: ' + e);
  }
  loadFiles(state.currentFolder);
});

// ---- "New File" / "New Folder" ----

const dialog = {
  root: $('new-file-dialog'),
  title: $('new-file-title'),
  name: $('new-file-name'),
  types: $('new-file-types'),
  create: $('new-file-create'),
  folderMode: false,
  project: '',  // the project whose tree the dialog was opened from
};

function openNewFileDialog(folderMode) {
  // The tree on screen is of a project the program is leaving: its own opens once it is drawn.
  if (ask('switchPending')) return;
  dialog.folderMode = folderMode;
  dialog.project = treeProject;
  dialog.title.textContent = folderMode ? 'New Folder' : 'New File';
  dialog.types.classList.toggle('hidden', folderMode);
  if (!folderMode) $('new-file-type').value = 'text';
  dialog.name.value = '';
  dialog.root.classList.remove('hidden');
  dialog.name.focus();
}

function closeNewFileDialog() {
  dialog.root.classList.add('hidden');
  dialog.folderMode = false;
  dialog.title.textContent = 'New File';
  dialog.types.classList.remove('hidden');
}

async function createEntry() {
  const name = dialog.name.value.trim();
  if (!name) return;
  const path = state.currentFolder ? state.currentFolder + '/' + name : name;
  const folder = dialog.folderMode;
  if (!(await treeSettled(dialog.project))) {
    closeNewFileDialog();
    return;
  }
  try {
    if (folder) await call('CreateFolder', path);
    else await call('CreateTypedFile', path, $('new-file-type').value);
  } catch (e) {
    onError((folder ? 'Failed to create folder: ' : 'Failed to create file: ') + e);
    return;
  }
  closeNewFileDialog();
  loadFiles(state.currentFolder);
}

$('new-file-btn').addEventListener('click', () => openNewFileDialog(false));
$('new-folder-btn').addEventListener('click', () => openNewFileDialog(true));
dialog.create.addEventListener('click', createEntry);
$('new-file-cancel').addEventListener('click', closeNewFileDialog);
dialog.name.addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter') {
    ev.preventDefault();
    createEntry();
  }
});

// ---- deleting ----

let pendingDeleteProject = '';  // the project whose tree asked for the deletion

function askDelete(f, project) {
  state.pendingRemoval = null;
  state.pendingDelete = String(f.path);
  pendingDeleteProject = project;
  dom.confirmTitle.textContent = 'Delete File';
  dom.confirmText.textContent = (f.is_dir ? 'Delete folder: ' : 'Delete file: ') + shownName(f.name) + '?';
  dom.confirm.classList.remove('hidden');
}

async function confirmDelete() {
  const path = state.pendingDelete;
  state.pendingDelete = '';
  dom.confirm.classList.add('hidden');
  if (!(await treeSettled(pendingDeleteProject))) return;
  try {
    await call('DeleteFile', path);
  } catch (e) {
    onError('Failed to delete: ' + e);
    return;
  }
  if (state.previewPath && (state.previewPath === path || state.previewPath.startsWith(path + '/'))) ask('closePreview');
  loadFiles(state.currentFolder);
}

$('confirm-delete').addEventListener('click', () => {
  if (state.pendingDelete) confirmDelete();
});
$('confirm-cancel').addEventListener('click', () => { state.pendingDelete = ''; });

provide('loadFiles', loadFiles);
