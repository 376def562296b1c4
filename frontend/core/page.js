// What every screen of the page shares: its elements, its state (one instance for the page's
// lifetime) and small helpers.

export const $ = (id) => document.getElementById(id);

export const dom = {
  app: $('app'),
  transcript: $('transcript'),
  emptyState: $('empty-state'),
  composer: $('composer'),
  send: $('send-btn'),
  skillDropdown: $('skill-dropdown'),
  projectList: $('project-list'),
  filePanel: $('file-panel'),
  fileTree: $('file-tree'),
  userName: $('user-name'),
  userOrg: $('user-org'),
  previewPanel: $('preview-panel'),
  previewTitle: $('preview-title'),
  previewContent: $('preview-content'),
  previewSheets: $('preview-sheets'),
  resizeHandle: $('resize-handle'),
  approval: $('approval-dialog'),
  newProject: $('new-project-dialog'),
  newProjectName: $('new-project-name'),
  newProjectCreate: $('new-project-create'),
  confirm: $('confirm-dialog'),
  confirmTitle: $('confirm-title'),
  confirmText: $('confirm-text'),
  floating: $('floating-copy'),
};

export const state = {
  streaming: false,
  streamBlock: null,     // the assistant block being streamed
  streamText: null,      // its text node
  streamRaw: '',         // the answer's text so far
  streamPending: '',     // text not yet in the block
  streamFlush: 0,        // the frame that will add it
  activeProjectId: '',
  currentFolder: '',
  previewPath: '',
  previewContext: '',
  skills: [],
  disabledSkills: new Set(),
  skillSel: -1,
  userName: '',
  showHidden: false,
  diagramsOn: true,
  diagramCounter: 0,
  approvals: [],  // approval requests waiting for an answer, in arrival order; the first is on show
  pendingRemoval: null,  // {id, name} of the project to remove
  filesChanged: 0,
};

export function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function humanFileSize(bytes) {
  let n = Number(bytes) || 0;
  if (n < 1024) return n + ' B';
  const units = ['KB', 'MB', 'GB'];
  let i = -1;
  do {
    n /= 1024;
    i++;
  } while (n >= 1024 && i < units.length - 1);
  return n.toFixed(1) + ' ' + units[i];
}

export function formatDuration(ms) {
  const v = Math.max(0, Number(ms) || 0);
  if (v < 1000) return Math.round(v) + 'ms';
  return (v / 1000).toFixed(1) + 's';
}

export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Scrolling once per frame keeps a fast stream from forcing a layout per token.
let scrollPending = false;
export function scrollToBottom() {
  if (scrollPending) return;
  scrollPending = true;
  requestAnimationFrame(() => {
    scrollPending = false;
    dom.transcript.scrollTop = dom.transcript.scrollHeight;
  });
}

export function clearTranscript() {
  dom.transcript.replaceChildren(dom.emptyState);
}

// The bytes of a Base64 text.
export function base64Bytes(b64) {
  const bin = atob(String(b64 || ''));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// The media type of an image file's extension (lower case).
export function imageMime(ext) {
  if (ext === 'svg') return 'image/svg+xml';
  if (ext === 'jpg') return 'image/jpeg';
  return 'image/' + ext;
}
