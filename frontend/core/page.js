// What every screen of the page shares: its elements, its state (one instance for the page's
// lifetime) and small helpers.
import { escapeHidden } from './hidden_chars.js';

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
  streamProject: '',     // the project whose answer streams, while the program has not left it
  liveProject: '',       // the project of the last message sent to the program, while the page stays there
  liveText: '',          // that message, as sent
  liveNodes: [],         // what its answer has drawn (so far), in order: the message, rows, words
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

// The transcript follows its end while the user has not scrolled away from it: a message added,
// a streamed piece, and anything drawn later inside a message (a diagram, a picture, an activity
// row) bring the end into view. Scrolling once per frame keeps a fast stream from forcing a layout
// per token.
let followEnd = true;
let scrollPending = false;
let scrolledTo = -1;  // where the page itself last scrolled the transcript
const atEnd = () => dom.transcript.scrollHeight - dom.transcript.scrollTop - dom.transcript.clientHeight <= 4;
function scrollNow() {
  dom.transcript.scrollTop = dom.transcript.scrollHeight;
  scrolledTo = dom.transcript.scrollTop;
}
export function scrollToBottom() {
  followEnd = true;
  if (scrollPending) return;
  scrollPending = true;
  requestAnimationFrame(() => {
    scrollPending = false;
    scrollNow();
  });
}
// A block's size changes after it was added (pictures and diagrams are drawn later): the end
// stays in view when it was.
const sizeWatch = typeof ResizeObserver === 'function'
  ? new ResizeObserver(() => { if (followEnd) scrollNow(); })
  : null;
export function followBlock(block) {
  if (sizeWatch) sizeWatch.observe(block);
  return block;
}
// Scroll events come a frame late: the page's own scroll is known by where it went (the
// transcript may have grown since), only a scroll elsewhere is the user's.
dom.transcript.addEventListener('scroll', () => {
  if (Math.abs(dom.transcript.scrollTop - scrolledTo) > 1) followEnd = atEnd();
}, { passive: true });

// A row of a list (projects, files, groups) that the keyboard reaches with Tab and opens with
// Enter or the space bar, as its click does.
export function keyRow(row) {
  row.tabIndex = 0;
  row.setAttribute('role', 'button');
  row.addEventListener('keydown', (ev) => {
    if (ev.target !== row || (ev.key !== 'Enter' && ev.key !== ' ')) return;
    ev.preventDefault();
    row.click();
  });
  return row;
}

// A name as the page shows it (a file's, a project's): every hidden character is written out
// (hidden_chars.js), so a name such as "invoice" U+202E "fdp.desktop" is not drawn as the PDF
// "invoicepotksed.pdf", nor "notes.md" with a tag character after it as "notes.md".
export function shownName(name) {
  return escapeHidden(name);
}

// Whether a key or the pointer was used last. The web view shows where the focus is once its own
// Tab has moved it, but not when the page moves the focus after a mouse click came first: a key
// that makes the page move it (Tab in a dialog, Enter on a folder, a dialog closed from the
// keyboard) shows the ring all the same, a click does not.
let keyboardLast = false;
document.addEventListener('keydown', () => { keyboardLast = true; }, true);
document.addEventListener('pointerdown', () => { keyboardLast = false; }, true);

// Gives the focus to an element as the last key or click would: with its ring after a key.
export function moveFocus(e) {
  e.focus({ focusVisible: keyboardLast });
}

// Gives the focus to the first of elements that can take it (in the page, shown, enabled and not
// behind an open dialog), so the keyboard is not left on nothing when what had it goes away.
// True when one took it.
export function focusFirst(...elements) {
  for (const e of elements) {
    if (!e || !e.isConnected || e.disabled || e.closest('[inert], .hidden') || e.getClientRects().length === 0) continue;
    moveFocus(e);
    if (document.activeElement === e) return true;
  }
  return false;
}

// True when the keyboard's focus is on nothing: on the document's body, or on an element no
// longer in the page or no longer shown (the web view may not have moved the focus off it yet).
export function focusLost() {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected || !!a.closest('.hidden, [inert]') || a.getClientRects().length === 0;
}

// Text from a file for the composer: line breaks and tabs kept (a page break becomes a line
// break, "\r\n" one), every other control character left out.
export function composerText(text) {
  return String(text)
    .replace(/\r\n?/g, '\n')
    .replace(/[\f\v\u2028\u2029\x85]/g, '\n')
    .replace(/[\u0000-\u0008\u000e-\u001f\u007f-\u009f]/g, '');
}

// True while the running answer belongs to the project on screen: an answer of a project the page
// has left (the program not yet there, or the project removed) draws nothing into the transcript.
export function answerOnScreen() {
  return !state.streamProject || state.streamProject === state.activeProjectId;
}

export function clearTranscript() {
  dom.transcript.replaceChildren(dom.emptyState);
  followEnd = true;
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
