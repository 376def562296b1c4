// The restricted Markdown of the page and its diagram cards. The whole text is escaped before
// the few tags are added, and diagrams are drawn by mermaid in its strict mode, so nothing the
// model writes can run in the page.
import { state, el, escapeHtml } from './page.js';
import { loadLibrary } from './libraries.js';

const DIAGRAM_KEYWORDS = 'flowchart|graph|sequenceDiagram|classDiagram|stateDiagram|erDiagram|gantt|pie|gitgraph|journey';
const FENCED_DIAGRAM = /```mermaid[ \t]*\n([\s\S]*?)```/g;
const UNFENCED_DIAGRAM = new RegExp(
  '\\n?(?:' + DIAGRAM_KEYWORDS + ')(?:[ \\t]+[^\\n]*)?\\n' +
  '(?:[ \\t][^\\n]*(?:\\n|$))*' +
  '(?:\\n(?:[ \\t]|style )[^\\n]*(?:\\n|$))*', 'g');

function diagramCardHtml(source) {
  return '<div class="mermaid-card" data-src="' + encodeURIComponent(source) + '">' +
    '<div class="mermaid-card-header"><span>Mermaid Diagram</span><span class="view-full">View full</span></div>' +
    '<div class="mermaid-thumb"></div><div class="mermaid-fade"></div></div>';
}

// Cuts the diagram sources out of the raw text, each replaced by its placeholder.
function cutDiagrams(src, diagrams) {
  src = src.replace(FENCED_DIAGRAM, (m, body) => {
    diagrams.push(body.trim());
    return '%%MERMAID_' + (diagrams.length - 1) + '%%';
  });
  return src.replace(UNFENCED_DIAGRAM, (m) => {
    const trimmed = m.trim();
    if (trimmed.split('\n').length < 2) return m;
    diagrams.push(trimmed);
    return '\n%%MERMAID_' + (diagrams.length - 1) + '%%\n';
  });
}

export function renderMarkdown(text) {
  if (!text) return '';
  const diagrams = [];
  const src = state.diagramsOn ? cutDiagrams(String(text), diagrams) : String(text);

  let html = escapeHtml(src);
  const stash = [];
  const keep = (s) => {
    stash.push(s);
    return '\u0000' + (stash.length - 1) + '\u0000';
  };
  html = html.replace(/%%MERMAID_(\d+)%%/g, (m, i) => (diagrams[i] === undefined ? m : keep(diagramCardHtml(diagrams[i]))));
  html = html.replace(/```(\w*)[ \t]*\n([\s\S]*?)```/g, (m, lang, code) =>
    keep('<pre><code class="lang-' + lang + '">' + code + '</code></pre>'));
  html = html.replace(/`([^`]+)`/g, (m, code) => keep('<code>' + code + '</code>'));
  html = html.replace(/\*\*([^\n]+?)\*\*/g, '<strong>$1</strong>');
  html = html.replace(/\*([^\n]+?)\*/g, '<em>$1</em>');
  return html.replace(/\u0000(\d+)\u0000/g, (m, i) => stash[Number(i)]);
}

// Diagrams render one at a time: the library keeps one working area per render. The first one
// waits for the library to load; a card stays empty until then, and nothing else waits.
let renderQueue = Promise.resolve();
export function renderDiagram(id, source) {
  const job = renderQueue.then(() => loadLibrary('mermaid')).then((mermaid) => mermaid.render(id, source));
  renderQueue = job.catch(() => {});
  return job;
}

export function renderMermaidBlocks(element) {
  if (!element) return;
  element.querySelectorAll('.mermaid-card').forEach((card) => {
    if (card.dataset.rendered) return;
    card.dataset.rendered = '1';
    const source = decodeURIComponent(card.dataset.src || '');
    const thumb = card.querySelector('.mermaid-thumb');
    state.diagramCounter++;
    renderDiagram('mmd-thumb-' + state.diagramCounter, source).then((r) => {
      thumb.innerHTML = r.svg;
    }, () => {
      thumb.replaceChildren(el('pre', 'muted', source.slice(0, 200)));
    });
  });
}
