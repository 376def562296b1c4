// The floating copy button: a selection in the transcript or the preview offers "Copy" and
// "@ Quote" (into the composer, with the preview's file and section as its prefix).
import { $, dom, state } from '../core/page.js';
import { ask } from '../core/events.js';

function selectionSource(sel) {
  if (!sel || sel.rangeCount === 0) return null;
  const node = sel.getRangeAt(0).commonAncestorContainer;
  const elNode = node.nodeType === 1 ? node : node.parentElement;
  if (!elNode) return null;
  if (dom.transcript.contains(elNode)) return 'transcript';
  if (dom.previewContent.contains(elNode)) return 'preview';
  return null;
}

function previewQuotePrefix(sel) {
  let section = '';
  const kids = dom.previewContent.children;
  if (kids.length > 1) {
    let n = sel.getRangeAt(0).startContainer;
    if (n.nodeType !== 1) n = n.parentElement;
    while (n && n.parentElement !== dom.previewContent) n = n.parentElement;
    if (n) section = 'section ' + (Array.prototype.indexOf.call(kids, n) + 1);
  }
  const parts = [state.previewPath, section].filter(Boolean);
  return parts.length ? '[' + parts.join(', ') + '] ' : '[From preview] ';
}

let floatingTimer = null;
document.addEventListener('selectionchange', () => {
  if (floatingTimer) return;  // showing "Copied!" or "Quoted!"
  const sel = window.getSelection();
  const text = sel ? sel.toString().trim() : '';
  if (!text || !selectionSource(sel)) {
    dom.floating.classList.add('hidden');
    return;
  }
  const rect = sel.getRangeAt(0).getBoundingClientRect();
  dom.floating.style.top = Math.max(4, rect.top - 36) + 'px';
  dom.floating.style.left = Math.min(rect.right + 4, window.innerWidth - 200) + 'px';
  dom.floating.classList.remove('hidden');
});

function flashFloating(button, text, original) {
  button.textContent = text;
  floatingTimer = setTimeout(() => {
    floatingTimer = null;
    button.textContent = original;
    dom.floating.classList.add('hidden');
  }, 800);
}

$('floating-copy-btn').addEventListener('mousedown', (ev) => {
  ev.preventDefault();
  const sel = window.getSelection();
  const text = sel ? sel.toString() : '';
  const done = () => flashFloating(ev.currentTarget || $('floating-copy-btn'), 'Copied!', 'Copy');
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, done);
  } else {
    done();
  }
});

$('floating-quote-btn').addEventListener('mousedown', (ev) => {
  ev.preventDefault();
  const sel = window.getSelection();
  const source = selectionSource(sel);
  const text = sel ? sel.toString().trim() : '';
  if (!text || !source) return;
  const prefix = source === 'preview' ? previewQuotePrefix(sel) : '';
  const cur = dom.composer.value;
  const sep = cur && !/[ \n]$/.test(cur) ? '\n' : '';
  dom.composer.value = cur + sep + prefix + '"' + text + '"';
  dom.composer.focus();
  ask('resizeComposer');
  flashFloating($('floating-quote-btn'), 'Quoted!', '@ Quote');
});
