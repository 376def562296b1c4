// The preview panel's frame: shown with a title and content of the caller's, closed by its "X",
// and the full-size view of a diagram card clicked in the transcript.
import { $, dom, state, el } from '../core/page.js';
import { renderDiagram } from '../core/markdown.js';

export function showPreview(title, node) {
  dom.previewTitle.textContent = title;
  dom.previewContent.replaceChildren(node);
  dom.previewSheets.classList.add('hidden');
  dom.previewSheets.replaceChildren();
  dom.previewPanel.classList.remove('hidden');
  dom.resizeHandle.classList.remove('hidden');
  dom.app.classList.add('with-preview');
}

export function previewOpen() {
  return !dom.previewPanel.classList.contains('hidden');
}

export function closePreview() {
  dom.previewPanel.classList.add('hidden');
  dom.resizeHandle.classList.add('hidden');
  dom.app.classList.remove('with-preview');
  state.previewPath = '';
  state.previewContext = '';
  dom.previewContent.replaceChildren();
  dom.previewSheets.replaceChildren();
  dom.fileTree.querySelectorAll('.highlight').forEach((e) => e.classList.remove('highlight'));
}

function openDiagramPreview(source) {
  const body = el('div', 'muted', 'Rendering...');
  showPreview('Mermaid Diagram', body);
  state.previewPath = '';
  state.previewContext = '```mermaid\n' + source + '\n```';
  state.diagramCounter++;
  renderDiagram('mmd-preview-' + state.diagramCounter, source).then((r) => {
    body.className = '';
    body.innerHTML = r.svg;
  }, (e) => {
    body.textContent = String((e && e.message) || e);
  });
}

dom.transcript.addEventListener('click', (ev) => {
  const card = ev.target.closest && ev.target.closest('.mermaid-card');
  if (card) openDiagramPreview(decodeURIComponent(card.dataset.src || ''));
});

$('preview-close-btn').addEventListener('click', closePreview);
