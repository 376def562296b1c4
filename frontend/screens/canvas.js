// The canvas: a small whiteboard of cards, circles and connecting lines in the preview panel,
// saved through the program 500 ms after the last change. Card text is read and written as
// text, never as mark-up.
import { state, el } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide, ask } from '../core/events.js';

const PALETTE = ['#89b4fa', '#a6e3a1', '#fab387', '#f38ba8', '#cba6f7', '#f9e2af', '#94e2d5', '#74c7ec'];
const TEXT_COLOR = '#1e1e2e';
const SVG_NS = 'http://www.w3.org/2000/svg';
const MAX_UNDO = 20;
const SAVE_DELAY_MS = 500;

const cv = {
  record: null,       // the open canvas
  mode: false,        // on while a canvas is shown
  viewport: null,
  lines: null,
  selected: null,     // id of the selected element
  drag: null,         // {id, box, dx, dy}
  connect: false,
  connectFirst: null,
  undo: [],
  saveTimer: 0,
  saving: Promise.resolve(),
  counter: 0,
};

const elements = () => cv.record.elements;
const byId = (id) => elements().find((e) => e.id === id);

// ---- saving ----

function scheduleSave() {
  if (!cv.record) return;
  if (cv.saveTimer) clearTimeout(cv.saveTimer);
  cv.saveTimer = setTimeout(saveNow, SAVE_DELAY_MS);
}

function saveNow() {
  if (cv.saveTimer) clearTimeout(cv.saveTimer);
  cv.saveTimer = 0;
  const record = JSON.parse(JSON.stringify(cv.record));
  cv.saving = cv.saving.then(() => call('SaveCanvas', record).then(() => saveSaid(''), (e) => saveSaid('Canvas not saved: ' + e)));
  return cv.saving;
}

// Says on the open canvas's toolbar that its last change was not saved, and why ('' when it
// was); a canvas no longer open says it in the chat.
function saveSaid(text) {
  const bar = cv.mode && cv.viewport ? cv.viewport.parentNode && cv.viewport.parentNode.querySelector('.canvas-toolbar') : null;
  if (!bar) {
    if (text) ask('showError', text);
    return;
  }
  let line = bar.querySelector('.save-error');
  if (!text) {
    if (line) line.remove();
    return;
  }
  if (!line) {
    line = el('span', 'save-error error-text');
    bar.appendChild(line);
  }
  line.textContent = text;
}

// Saves a change that is still waiting for its save now; resolves when saved. A project switch
// waits for it, so that a canvas is never filed under the next project.
function flushCanvasSave() {
  if (cv.mode && document.activeElement && cv.viewport && cv.viewport.contains(document.activeElement)) {
    document.activeElement.blur();
  }
  return cv.saveTimer ? saveNow() : cv.saving;
}

// Ends canvas mode when the preview closes or shows something else; a change still waiting for
// its save is saved at once, so that it reaches the project it was made in. Resolves when saved.
function endCanvas() {
  const wasOpen = cv.mode;
  if (document.activeElement && cv.viewport && cv.viewport.contains(document.activeElement)) {
    document.activeElement.blur();  // its text becomes the element's content
  }
  cv.mode = false;
  const pending = cv.saveTimer ? saveNow() : cv.saving;
  if (wasOpen) {
    cv.viewport = null;
    cv.lines = null;
    cv.drag = null;
  }
  return pending;
}

// ---- opening ----

function describe(record) {
  const lines = (record.elements || []).map((e) => {
    if (e.type === 'connection') return '- Connection: ' + e.from + ' -> ' + e.to + (e.label ? ' (' + e.label + ')' : '');
    return '- [' + e.type + '] ' + (e.content || '(empty)');
  });
  return 'Canvas: ' + (record.title || 'Untitled') + '\n\nElements:\n' + lines.join('\n');
}

function openCanvas(record) {
  const body = el('div', 'canvas-view');
  ask('showPreview', record.title || 'Canvas', body);
  cv.record = record;
  if (!Array.isArray(record.elements)) record.elements = [];
  cv.mode = true;
  cv.undo = [];
  cv.selected = null;
  state.previewPath = '';
  state.previewContext = describe(record);
  draw(body);
}

// A canvas is read from the program's active project and opens only while that is still the
// project the page shows: asked for while the program is on its way to the project shown, it is
// read once the program has arrived (as every action of the tree waits); one read before a
// switch began is not shown (its later saves would be filed under the next project). Resolves
// true when it opened.
async function openCanvasById(id) {
  const project = state.activeProjectId;
  while (ask('switchPending')) await ask('projectSettled');
  if (!project || project !== state.activeProjectId) return false;
  let record;
  try {
    record = await call('LoadCanvas', id);
  } catch (e) {
    return false;
  }
  if (!record || project !== state.activeProjectId || ask('switchPending')) return false;
  openCanvas(record);
  return true;
}

const canvasIds = async () => new Set(((await call('ListCanvases').catch(() => null)) || []).map((c) => String(c.id)));

// Saves a new canvas (the program gives it its id) and opens that very canvas: the one id the
// list holds after the save and did not before. (Canvases made within the same second share
// their time, so the newest by time could be another one.) Resolves with the id opened, or null
// when the canvas was saved but could not be opened; rejects with the program's error when it
// could not be saved.
async function createCanvas(title) {
  const record = { id: '', title: title || 'New Canvas', created_at: 0, updated_at: 0,
    viewport: { x: 0, y: 0, zoom: 1 }, elements: [] };
  const before = await canvasIds();
  await call('SaveCanvas', record);
  const made = [...await canvasIds()].filter((c) => !before.has(c));
  if (made.length !== 1) return null;
  const [id] = made;
  return (await openCanvasById(id)) ? id : null;
}

// ---- drawing ----

function toolButton(text, title, fn) {
  const b = el('button', 'tool-btn', text);
  b.title = title;
  b.addEventListener('click', fn);
  return b;
}

function draw(body) {
  cv.connect = false;
  cv.connectFirst = null;
  const bar = el('div', 'canvas-toolbar');
  bar.append(
    toolButton('☐', 'Add text card', () => addElement('text', randomPoint(), randomPoint())),
    toolButton('○', 'Add circle', () => addElement('shape', randomPoint(), randomPoint())),
    toolButton('↔', 'Connect two elements', () => {
      cv.connect = !cv.connect;
      cv.connectFirst = null;
      cv.viewport.querySelectorAll('.connect-first').forEach((n) => n.classList.remove('connect-first'));
      bar.querySelector('.connect-btn').classList.toggle('active', cv.connect);
    }),
  );
  bar.lastChild.classList.add('connect-btn');
  PALETTE.forEach((color) => {
    const dot = el('button', 'palette-dot');
    dot.style.background = color;
    dot.dataset.color = color;
    dot.addEventListener('click', () => {
      const e = cv.selected && byId(cv.selected);
      if (!e) return;
      e.style = Object.assign({}, e.style, { bg: color });
      const box = boxOf(e.id);
      if (box) box.style.background = color;
      scheduleSave();
    });
    bar.appendChild(dot);
  });
  bar.appendChild(toolButton('✕', 'Delete selected', deleteSelected));

  const viewport = el('div', 'canvas-viewport');
  const lines = document.createElementNS(SVG_NS, 'svg');
  lines.classList.add('canvas-lines');
  viewport.appendChild(lines);
  cv.viewport = viewport;
  cv.lines = lines;
  for (const e of elements()) if (e.type !== 'connection') viewport.appendChild(elementBox(e));
  body.replaceChildren(bar, viewport);
  drawLines();
  wireViewport(viewport);
}

function redraw() {
  const body = cv.viewport && cv.viewport.parentElement;
  if (body) draw(body);
}

function randomPoint() {
  return 80 + Math.floor(Math.random() * 200);
}

function elementBox(e) {
  const box = el('div', 'canvas-el' + (e.type === 'shape' ? ' shape' : ''));
  box.dataset.id = e.id;
  box.contentEditable = 'plaintext-only';
  box.spellcheck = false;
  box.style.left = (Number(e.x) || 0) + 'px';
  box.style.top = (Number(e.y) || 0) + 'px';
  if (e.width) box.style.width = e.width + 'px';
  if (e.height) box.style.height = e.height + 'px';
  const st = e.style || {};
  box.style.background = st.bg || PALETTE[0];
  box.style.color = st.color || TEXT_COLOR;
  if (st.fontSize) box.style.fontSize = st.fontSize + 'px';
  box.textContent = e.content || 'New card';
  box.addEventListener('blur', () => {
    const el2 = byId(e.id);
    if (!el2 || !cv.mode) return;
    el2.content = box.textContent;
    scheduleSave();
  });
  return box;
}

const boxOf = (id) => cv.viewport && cv.viewport.querySelector('.canvas-el[data-id="' + CSS.escape(id) + '"]');

function centre(e) {
  const w = e.width || 100;
  const h = e.height || 40;
  return [(Number(e.x) || 0) + w / 2, (Number(e.y) || 0) + h / 2];
}

function drawLines() {
  if (!cv.lines) return;
  const nodes = [];
  for (const c of elements()) {
    if (c.type !== 'connection') continue;
    const a = byId(c.from);
    const b = byId(c.to);
    if (!a || !b) continue;
    const [x1, y1] = centre(a);
    const [x2, y2] = centre(b);
    const st = c.style || {};
    const line = document.createElementNS(SVG_NS, 'line');
    line.setAttribute('x1', x1);
    line.setAttribute('y1', y1);
    line.setAttribute('x2', x2);
    line.setAttribute('y2', y2);
    line.style.stroke = st.stroke || 'var(--accent)';
    line.style.strokeWidth = String(st.strokeWidth || 2);
    if (st.dashed) line.setAttribute('stroke-dasharray', '6,4');
    line.dataset.id = c.id;
    nodes.push(line);
    if (c.label) {
      const t = document.createElementNS(SVG_NS, 'text');
      t.setAttribute('x', (x1 + x2) / 2);
      t.setAttribute('y', (y1 + y2) / 2 - 6);
      t.setAttribute('font-size', '11');
      t.setAttribute('text-anchor', 'middle');
      t.style.fill = 'var(--text-secondary)';
      t.textContent = String(c.label);
      nodes.push(t);
    }
  }
  cv.lines.replaceChildren(...nodes);
}

// ---- editing ----

function snapshot() {
  const snap = JSON.stringify(elements());
  if (cv.undo.length && cv.undo[cv.undo.length - 1] === snap) return;
  cv.undo.push(snap);
  if (cv.undo.length > MAX_UNDO) cv.undo.shift();
}

function undo() {
  const snap = cv.undo.pop();
  if (snap === undefined) return;
  cv.record.elements = JSON.parse(snap);
  cv.selected = null;
  redraw();
  scheduleSave();
}

function addElement(type, x, y) {
  const n = elements().length;
  const text = type === 'text';
  const e = {
    id: 'el_' + Date.now() + '_' + (++cv.counter), type, x, y,
    width: text ? 150 : 80, height: text ? 60 : 80, content: text ? 'New card' : '',
    style: { bg: PALETTE[n % PALETTE.length], color: TEXT_COLOR },
  };
  elements().push(e);
  const box = elementBox(e);
  cv.viewport.appendChild(box);
  box.focus();
  // The default text is selected, so what is typed replaces it.
  const range = document.createRange();
  range.selectNodeContents(box);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  scheduleSave();
  return e;
}

function select(id) {
  cv.selected = id;
  cv.viewport.querySelectorAll('.canvas-el').forEach((b) => b.classList.toggle('selected', b.dataset.id === id));
}

function deleteSelected() {
  const id = cv.selected;
  if (!id || !byId(id)) return;
  snapshot();
  cv.record.elements = elements().filter((e) => e.id !== id && !(e.type === 'connection' && (e.from === id || e.to === id)));
  const box = boxOf(id);
  if (box) box.remove();
  cv.selected = null;
  drawLines();
  scheduleSave();
}

function wireViewport(viewport) {
  viewport.addEventListener('dblclick', (ev) => {
    if (ev.target !== viewport && ev.target !== cv.lines) return;
    const r = viewport.getBoundingClientRect();
    addElement('text', Math.round(ev.clientX - r.left + viewport.scrollLeft), Math.round(ev.clientY - r.top + viewport.scrollTop));
  });
  viewport.addEventListener('mousedown', (ev) => {
    const box = ev.target.closest('.canvas-el');
    if (!box) {
      select(null);
      return;
    }
    const id = box.dataset.id;
    if (cv.connect) {
      ev.preventDefault();
      if (!cv.connectFirst) {
        cv.connectFirst = id;
        box.classList.add('connect-first');
      } else if (cv.connectFirst !== id) {
        elements().push({ id: 'conn_' + Date.now(), type: 'connection', from: cv.connectFirst, to: id, label: '' });
        cv.connect = false;
        cv.connectFirst = null;
        viewport.querySelectorAll('.connect-first').forEach((n) => n.classList.remove('connect-first'));
        const btn = viewport.parentElement.querySelector('.connect-btn');
        if (btn) btn.classList.remove('active');
        drawLines();
        scheduleSave();
      }
      return;
    }
    if (document.activeElement === box) return;  // editing goes on
    ev.preventDefault();
    select(id);
    snapshot();
    const r = box.getBoundingClientRect();
    cv.drag = { id, box, dx: ev.clientX - r.left, dy: ev.clientY - r.top, moved: false };
  });
  viewport.addEventListener('mousemove', (ev) => {
    if (!cv.drag) return;
    const r = viewport.getBoundingClientRect();
    const x = Math.max(0, ev.clientX - r.left + viewport.scrollLeft - cv.drag.dx);
    const y = Math.max(0, ev.clientY - r.top + viewport.scrollTop - cv.drag.dy);
    cv.drag.box.style.left = x + 'px';
    cv.drag.box.style.top = y + 'px';
    cv.drag.moved = true;
  });
  const release = () => {
    const d = cv.drag;
    cv.drag = null;
    if (!d) return;
    const e = byId(d.id);
    if (!e) return;
    if (d.moved) {
      e.x = Math.round(parseFloat(d.box.style.left) || 0);
      e.y = Math.round(parseFloat(d.box.style.top) || 0);
      scheduleSave();
      drawLines();
    } else {
      d.box.focus();  // a click without a move edits the text
    }
  };
  viewport.addEventListener('mouseup', release);
  viewport.addEventListener('mouseleave', release);
}

document.addEventListener('keydown', (ev) => {
  if (!cv.mode || !(ev.ctrlKey || ev.metaKey) || String(ev.key).toLowerCase() !== 'z') return;
  ev.preventDefault();
  undo();
});

provide('openCanvasById', openCanvasById);
provide('createCanvas', createCanvas);
provide('endCanvas', endCanvas);
provide('flushCanvasSave', flushCanvasSave);
