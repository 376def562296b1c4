// The preview panel: a file of the project shown by a viewer chosen by its extension (PDF pages,
// office documents converted to PDF or as text, images, 3-D models and drawings, HTML in a
// sandboxed frame, text), other pieces' content (diagrams, generated images, canvases), the
// toolbar ("Open", "@ Insert", "+ Context"), the resize handle and the full-size diagram view.
import { $, dom, state, el, base64Bytes, imageMime, composerText, focusFirst, shownName } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide, ask } from '../core/events.js';
import { openPdfDocument } from '../core/libraries.js';
import { renderMarkdown, renderMermaidBlocks, renderDiagram } from '../core/markdown.js';

const onError = (text) => ask('showError', text);
const loadFiles = (folder) => ask('loadFiles', folder);
// A canvas still waiting for its save is saved when the preview shows something else; the
// promise resolves once it is.
const endCanvas = () => Promise.resolve(ask('endCanvas'));
const stop3D = () => ask('stop3D');

// Every opening gets a number; a viewer whose opening is no longer the latest draws nothing.
let openSeq = 0;
const current = (seq) => seq === openSeq;

// The object URL of the image the panel shows: given back as soon as the panel shows anything
// else or closes, so the picture's memory goes with it.
let imageUrl = '';
function dropImage() {
  if (imageUrl) URL.revokeObjectURL(imageUrl);
  imageUrl = '';
}

function showPreview(title, node) {
  openSeq++;
  dropImage();
  stop3D();
  endCanvas();
  dom.previewTitle.textContent = title;
  dom.previewContent.replaceChildren(node);
  dom.previewSheets.classList.add('hidden');
  dom.previewSheets.replaceChildren();
  dom.previewPanel.classList.remove('hidden');
  dom.resizeHandle.classList.remove('hidden');
  dom.app.classList.add('with-preview');
  fitPreviewWidth();
  return openSeq;
}

function previewOpen() {
  return !dom.previewPanel.classList.contains('hidden');
}

// Resolves once a canvas that was still waiting to be saved has been saved. When the focus was
// in the panel (its close button, a canvas card), it goes to the previewed file's row in the
// tree, else to the composer or the new-project button.
function closePreview() {
  const hadFocus = dom.previewPanel.contains(document.activeElement);
  const path = state.previewPath;
  openSeq++;
  dropImage();
  stop3D();
  pdf.doc = null;
  dom.previewPanel.classList.add('hidden');
  dom.resizeHandle.classList.add('hidden');
  dom.app.classList.remove('with-preview');
  state.previewPath = '';
  state.previewContext = '';
  dom.previewContent.replaceChildren();
  dom.previewSheets.replaceChildren();
  dom.fileTree.querySelectorAll('.highlight').forEach((e) => e.classList.remove('highlight'));
  if (hadFocus) {
    const row = path ? [...dom.fileTree.querySelectorAll('.file-item')].find((r) => r.dataset.path === path) : null;
    focusFirst(row, dom.composer, $('new-project-btn'));
  }
  return endCanvas();
}

// ---- opening a file ----

const OFFICE = new Set(['docx', 'xlsx', 'xls', 'pptx', 'doc', 'ppt', 'odt', 'ods', 'odp']);
const IMAGES = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico']);

function setMessage(text, className) {
  dom.previewContent.replaceChildren(el('div', className || 'muted', text));
}

async function openPreview(path, name) {
  path = String(path);
  const seq = showPreview(shownName(name), el('div', 'muted', 'Loading...'));
  state.previewPath = path;
  state.previewContext = '';
  loadFiles(state.currentFolder);
  const dot = path.lastIndexOf('.');
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : '';
  // Each viewer: [the waiting text, the failure prefix, the work].
  let viewer;
  if (ext === 'pdf') {
    viewer = ['Loading preview...', 'Preview error: ', async () => {
      const b64 = await call('PreviewFileRaw', path);
      if (current(seq)) await showPdf(base64Bytes(b64), seq);
    }];
  } else if (OFFICE.has(ext)) {
    viewer = ['Converting document...', 'Preview error: ', async () => {
      const r = await call('PreviewFile', path);
      if (!current(seq)) return;
      if (r && r.format === 'pdf' && r.content) await showPdf(base64Bytes(r.content), seq);
      else showTextResult(r);
    }];
  } else if (IMAGES.has(ext)) {
    viewer = ['Loading...', 'Image error: ', async () => {
      const blob = new Blob([base64Bytes(await call('ReadImageBase64', path))], { type: imageMime(ext) });
      if (!current(seq)) return;
      const img = document.createElement('img');
      img.className = 'preview-image';
      img.alt = String(name);
      dropImage();
      imageUrl = img.src = URL.createObjectURL(blob);
      // A picture the web view cannot draw (damaged, or too large for it) is said, not left as
      // a broken image.
      try {
        await img.decode();
      } catch (e) {
        if (current(seq)) dropImage();
        throw new Error('the image cannot be shown (damaged or too large)');
      }
      if (current(seq)) dom.previewContent.replaceChildren(img);
    }];
  } else if (ext === 'stl' || ext === 'obj') {
    viewer = ['Loading 3D viewer...', 'CAD error: ', async () => {
      await ask('loadCadScripts', '3d');
      const b64 = await call('PreviewFileRaw', path);
      if (current(seq)) ask('render3D', b64, ext, previewSurface());
    }];
  } else if (ext === 'dxf') {
    viewer = ['Loading DXF viewer...', 'DXF error: ', async () => {
      await ask('loadCadScripts', 'dxf');
      const b64 = await call('PreviewFileRaw', path);
      if (current(seq)) ask('renderDxf', b64, previewSurface());
    }];
  } else if (ext === 'html' || ext === 'htm') {
    viewer = ['Loading...', 'Preview error: ', async () => {
      const b64 = await call('PreviewFileRaw', path);
      if (current(seq)) showHtml(new TextDecoder('utf-8').decode(base64Bytes(b64)));
    }];
  } else {
    viewer = ['Loading...', 'Error: ', async () => {
      const r = await call('PreviewFile', path);
      if (current(seq)) showTextResult(r);
    }];
  }
  const [waiting, prefix, work] = viewer;
  setMessage(waiting);
  try {
    await work();
  } catch (e) {
    if (current(seq)) setMessage(prefix + errorText(e), 'preview-error');
  }
}

function errorText(e) {
  return String((e && e.message) || e);
}

// A fresh area filling the preview's content, for the viewers that draw.
function previewSurface() {
  const box = el('div', 'preview-surface');
  dom.previewContent.replaceChildren(box);
  return box;
}

// The HTML file as the document of a frame whose scripts run in an origin of their own: they
// reach neither the page nor its methods.
function showHtml(html) {
  const frame = document.createElement('iframe');
  frame.className = 'preview-frame';
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = html;
  dom.previewContent.replaceChildren(frame);
}

// ---- the text view ----

function showTextResult(r) {
  const nodes = [];
  if (!r) {
    nodes.push(el('div', 'muted', 'No preview available.'));
  } else {
    const content = String(r.content || '');
    if (!content.trim() && !r.error) {
      nodes.push(el('div', 'muted', '(Empty document)'));
    } else if (r.format === 'markdown') {
      const md = el('div', 'preview-markdown');
      md.innerHTML = renderMarkdown(content);
      nodes.push(md);
    } else if (r.format === 'table') {
      nodes.push(el('pre', 'preview-table', content));
    } else if (content) {
      nodes.push(el('div', 'preview-text', content));
    }
    if (r.truncated) nodes.push(el('div', 'preview-warning', 'Content truncated (file too large for preview)'));
    if (r.error) nodes.push(el('div', 'preview-error', String(r.error)));
  }
  dom.previewContent.replaceChildren(...nodes);
  // A Markdown file's diagrams are drawn in their cards, as an answer's are.
  renderMermaidBlocks(dom.previewContent);
}

// ---- the PDF viewer ----

const MAX_PDF_PAGES = 20;
const pdf = { doc: null, zoom: 1, pages: null, label: null, drawSeq: 0 };

async function showPdf(bytes, seq) {
  let doc;
  try {
    doc = await openPdfDocument(bytes);
  } catch (e) {
    if (!current(seq)) return;
    if (e === 'PDF.js not loaded.') setMessage(e, 'preview-error');
    else setMessage('PDF render error: ' + errorText(e), 'preview-error');
    return;
  }
  if (!current(seq)) return;
  pdf.doc = doc;
  pdf.zoom = 1;
  const bar = el('div', 'pdf-toolbar');
  const zoomBtn = (text, fn) => {
    const b = el('button', 'tool-btn', text);
    b.addEventListener('click', () => {
      pdf.zoom = fn(pdf.zoom);
      pdf.label.textContent = Math.round(pdf.zoom * 100) + '%';
      drawPdfPages();
    });
    return b;
  };
  pdf.label = el('span', 'pdf-zoom', '100%');
  bar.append(
    zoomBtn('−', (z) => Math.max(0.25, z - 0.25)),
    pdf.label,
    zoomBtn('+', (z) => Math.min(4, z + 0.25)),
    zoomBtn('Fit', () => 1),
  );
  pdf.pages = el('div', 'pdf-pages');
  const nodes = [bar, pdf.pages];
  if (doc.numPages > MAX_PDF_PAGES) {
    nodes.push(el('div', 'muted pdf-note', 'Showing first ' + MAX_PDF_PAGES + ' of ' + doc.numPages + ' pages'));
  }
  dom.previewContent.replaceChildren(...nodes);
  await drawPdfPages();
}

async function drawPdfPages() {
  const doc = pdf.doc;
  if (!doc) return;
  const mySeq = ++pdf.drawSeq;
  const width = Math.max(50, dom.previewContent.clientWidth - 32);
  const canvases = [];
  try {
    for (let n = 1; n <= Math.min(doc.numPages, MAX_PDF_PAGES); n++) {
      const page = await doc.getPage(n);
      if (mySeq !== pdf.drawSeq) return;
      const base = page.getViewport({ scale: 1 });
      const viewport = page.getViewport({ scale: (width / base.width) * pdf.zoom });
      const canvas = document.createElement('canvas');
      canvas.className = 'pdf-page';
      canvas.width = Math.ceil(viewport.width);
      canvas.height = Math.ceil(viewport.height);
      await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
      if (mySeq !== pdf.drawSeq) return;
      canvases.push(canvas);
    }
  } catch (e) {
    if (mySeq === pdf.drawSeq) pdf.pages.replaceChildren(el('div', 'preview-error', 'PDF render error: ' + errorText(e)));
    return;
  }
  pdf.pages.replaceChildren(...canvases);
}

// ---- the toolbar ----

const appendToComposer = (text) => ask('appendToComposer', text);

$('preview-open-btn').addEventListener('click', async () => {
  if (!state.previewPath) return;
  try {
    await call('OpenWithOS', state.previewPath);
  } catch (e) {
    onError('Failed to open file: ' + e);
  }
});

$('preview-insert-btn').addEventListener('click', () => {
  const ref = state.previewPath || state.previewContext;
  if (ref) appendToComposer('@' + ref);
});

const contextBtn = $('preview-context-btn');
contextBtn.addEventListener('click', async () => {
  const path = state.previewPath;
  if (!path) {
    const context = state.previewContext;
    if (!context) return;
    call('AppendTranscript', 'user', '[Context]\n' + context).catch(() => {});
    ask('addNote', 'Added preview content to context');
    return;
  }
  contextBtn.disabled = true;
  contextBtn.textContent = 'Adding...';
  try {
    // The file's text goes into the composer, so it reaches the model with the next message.
    const text = await call('AddFileToContext', path);
    appendToComposer(composerText(text || ''));
    ask('addNote', 'Added ' + path + ' to context');
  } catch (e) {
    onError('Failed to add context: ' + e);
  } finally {
    contextBtn.disabled = false;
    contextBtn.textContent = '+ Context';
  }
});

$('preview-close-btn').addEventListener('click', () => { closePreview(); });

// ---- resizing ----

// The panel's width: the one the user chose by dragging (420 px at first), clamped to 200 px and
// 70 % of the window; the preview gives way first: it is narrower still (down to 120 px) when the
// composer's text box would be left with less than MIN_COMPOSER px. Applied when the panel opens,
// while its handle is dragged and whenever the window's size changes.
const MIN_PREVIEW = 200;
const MIN_COMPOSER = 300;
let wantedWidth = 420;

// The chat column's width that leaves the text box MIN_COMPOSER px: the box is the column's only
// part that gives way, the rest (margins, the Send button, the voice button when shown) is
// what the column holds besides it.
function chatNeeds() {
  const column = $('main').getBoundingClientRect().width;
  const box = dom.composer.getBoundingClientRect().width;
  return MIN_COMPOSER + Math.max(0, column - box);
}

function fitPreviewWidth() {
  const total = dom.app.clientWidth;
  const sidebar = $('sidebar').getBoundingClientRect().width;
  const room = total - sidebar - dom.resizeHandle.getBoundingClientRect().width - chatNeeds();
  const most = Math.min(total * 0.7, room);
  const width = Math.max(Math.min(wantedWidth, most), Math.min(MIN_PREVIEW, room), 120);
  dom.app.style.setProperty('--preview-width', Math.floor(width) + 'px');
}

window.addEventListener('resize', () => { if (previewOpen()) fitPreviewWidth(); });

let resizing = false;
dom.resizeHandle.addEventListener('mousedown', (ev) => {
  ev.preventDefault();
  resizing = true;
  document.body.classList.add('resizing');
});
document.addEventListener('mousemove', (ev) => {
  if (!resizing) return;
  const total = dom.app.clientWidth;
  wantedWidth = Math.min(Math.max(total - ev.clientX, MIN_PREVIEW), total * 0.7);
  fitPreviewWidth();
});
document.addEventListener('mouseup', () => {
  if (!resizing) return;
  resizing = false;
  document.body.classList.remove('resizing');
});

// ---- the full-size diagram ----

function openDiagramPreview(source) {
  const body = el('div', 'muted', 'Rendering...');
  showPreview('Mermaid Diagram', body);
  state.previewPath = '';
  state.previewContext = '```mermaid\n' + source + '\n```';
  state.diagramCounter++;
  renderDiagram('mmd-preview-' + state.diagramCounter, source).then((r) => {
    body.className = 'diagram-full';
    body.innerHTML = r.svg;
  }, (e) => {
    body.textContent = errorText(e);
  });
}

// A card opens its diagram at full size: one of an answer, and one of a previewed Markdown file
// (which the full view then takes the place of).
for (const area of [dom.transcript, dom.previewContent]) {
  area.addEventListener('click', (ev) => {
    const card = ev.target.closest && ev.target.closest('.mermaid-card');
    if (card) openDiagramPreview(decodeURIComponent(card.dataset.src || ''));
  });
  area.addEventListener('keydown', (ev) => {
    if ((ev.key !== 'Enter' && ev.key !== ' ') || !ev.target.classList || !ev.target.classList.contains('mermaid-card')) return;
    ev.preventDefault();
    openDiagramPreview(decodeURIComponent(ev.target.dataset.src || ''));
  });
}

provide('openPreview', openPreview);
provide('showPreview', showPreview);
provide('closePreview', closePreview);
provide('previewOpen', previewOpen);
