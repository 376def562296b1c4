// The restricted Markdown of the page and its diagram cards. The whole text is escaped before
// the few tags are added, and diagrams are drawn by mermaid in its strict mode, so nothing the
// model writes can run in the page.
import { state, el, escapeHtml } from './page.js';
import { loadLibrary } from './libraries.js';

const FENCED_DIAGRAM = /```mermaid[ \t]*\n([\s\S]*?)```/g;
// Where an unfenced diagram may begin: a keyword that is the first word of a line (the text's
// start or right after a newline; the word's end is judged by unfencedEnd). Prose whose line
// ends in "paragraph" or "pie" before an indented line stays prose.
const DIAGRAM_KEYWORD = /(?<![^\n])(?:flowchart|graph|sequenceDiagram|classDiagram|stateDiagram|erDiagram|gantt|pie|gitgraph|journey)/g;

// The card is reached by Tab and opened by Enter or the space bar, as its click opens it.
function diagramCardHtml(source) {
  return '<div class="mermaid-card" tabindex="0" role="button" data-src="' + encodeURIComponent(source) + '">' +
    '<div class="mermaid-card-header"><span>Mermaid Diagram</span><span class="view-full">View full</span></div>' +
    '<div class="mermaid-thumb"></div><div class="mermaid-fade"></div></div>';
}

// The end of the unfenced diagram whose keyword ends at j, or -1 when none begins there: the
// rest of the keyword's line empty or after a blank or a tab, ended by a newline; then the lines
// that begin with a blank or a tab; then any number of pieces, each an empty line followed by a
// line that begins with a blank, a tab or "style ". lineEnd(i) is the newline at or after i.
function unfencedEnd(src, j, lineEnd) {
  const nl = lineEnd(j);
  if (nl < 0 || (nl !== j && src[j] !== ' ' && src[j] !== '\t')) return -1;
  let e = nl + 1;
  const restOfLine = (i) => {
    const n = src.indexOf('\n', i);
    return n < 0 ? src.length : n + 1;
  };
  while (src[e] === ' ' || src[e] === '\t') e = restOfLine(e);
  while (src[e] === '\n' && (src[e + 1] === ' ' || src[e + 1] === '\t' || src.startsWith('style ', e + 1))) {
    e = restOfLine(e + 1);
  }
  return e;
}

// Cuts the diagram sources out of the raw text, each replaced by its placeholder. The text is
// read once from start to end, whatever its lines hold: an answer of one line of hundreds of
// kilobytes naming a keyword again and again costs no more than any other.
function cutDiagrams(src, diagrams) {
  src = src.replace(FENCED_DIAGRAM, (m, body) => {
    diagrams.push(body.trim());
    return '%%MERMAID_' + (diagrams.length - 1) + '%%';
  });
  // The newline at or after i, found again only once the text read has passed the last one.
  let knownNl = -2;
  const lineEnd = (i) => {
    if (knownNl === -1 || knownNl >= i) return knownNl;
    knownNl = src.indexOf('\n', i);
    return knownNl;
  };
  let out = '';
  let copied = 0;  // src before this is in out
  DIAGRAM_KEYWORD.lastIndex = 0;
  for (let k; (k = DIAGRAM_KEYWORD.exec(src));) {
    const end = unfencedEnd(src, k.index + k[0].length, lineEnd);
    if (end < 0) {
      DIAGRAM_KEYWORD.lastIndex = k.index + 1;
      continue;
    }
    // One newline in front of the keyword goes with it, unless an earlier match took it.
    const start = k.index > copied && src[k.index - 1] === '\n' ? k.index - 1 : k.index;
    const match = src.slice(start, end);
    const trimmed = match.trim();
    out += src.slice(copied, start);
    if (trimmed.split('\n').length < 2) {
      out += match;
    } else {
      diagrams.push(trimmed);
      out += '\n%%MERMAID_' + (diagrams.length - 1) + '%%\n';
    }
    copied = end;
    DIAGRAM_KEYWORD.lastIndex = end;
  }
  return out + src.slice(copied);
}

// Emphasis: the text between two marks ("**" for bold, then "*" for italics) on one line, the
// shortest span first. A mark opens only before a character that is neither blank nor "*" and
// closes only after one, so "2 * 3 * 4" and "a ** b" stay as typed and "***x***" is both. The
// text is read once from start to end: when an opening mark has no close on its line, no later
// one on that line has either (its closes are among the first's), so the line is passed over.
const edge = (c) => c !== undefined && c !== '*' && !/\s/.test(c);

function emphasis(text, mark, tag) {
  let out = '';
  let copied = 0;  // text before this is in out
  let lineEnd = -1;
  for (let i = text.indexOf(mark); i >= 0;) {
    if (i > lineEnd) {
      lineEnd = text.indexOf('\n', i);
      if (lineEnd < 0) lineEnd = text.length;
    }
    if (!edge(text[i + mark.length])) {
      i = text.indexOf(mark, i + 1);
      continue;
    }
    let j = text.indexOf(mark, i + mark.length + 1);
    while (j >= 0 && j < lineEnd && !edge(text[j - 1])) j = text.indexOf(mark, j + 1);
    if (j < 0 || j >= lineEnd) {
      i = text.indexOf(mark, lineEnd);
      continue;
    }
    out += text.slice(copied, i) + '<' + tag + '>' + text.slice(i + mark.length, j) + '</' + tag + '>';
    copied = j + mark.length;
    i = text.indexOf(mark, copied);
  }
  return out + text.slice(copied);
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
  html = emphasis(emphasis(html, '**', 'strong'), '*', 'em');
  return html.replace(/\u0000(\d+)\u0000/g, (m, i) => stash[Number(i)]);
}

// Diagrams render one at a time: the library keeps one working area per render. The first one
// waits for the library to load; a card stays empty until then, and nothing else waits.
// The library draws in the page's own working area (fixed, clipped, unseen), which is emptied
// after each render: neither a drawing under way nor what a failed one leaves behind lies in the
// page's flow, where it would show below the page and make the page scroll as a whole.
// Drawing one takes the page's one thread for tens to hundreds of milliseconds, and a key pressed
// meanwhile waits for it: so each begins in a task of its own, and none while the user types (a
// key within the last QUIET_MS); the cards of a long chat are drawn in the pauses.
const QUIET_MS = 300;
let lastKey = -Infinity;
document.addEventListener('keydown', () => { lastKey = performance.now(); }, true);

function typingPause() {
  return new Promise((resolve) => {
    const wait = () => {
      const left = lastKey + QUIET_MS - performance.now();
      setTimeout(left > 0 ? wait : resolve, Math.max(0, left));
    };
    wait();
  });
}

let renderQueue = Promise.resolve();
export function renderDiagram(id, source) {
  const job = renderQueue.then(typingPause).then(() => loadLibrary('mermaid')).then((mermaid) => {
    const area = document.getElementById('diagram-work');
    return mermaid.render(id, source, area).finally(() => area.replaceChildren());
  });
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
