// Page-wide behaviour: the context menu only where text is edited, Ctrl (or Cmd) with P, F or G
// doing nothing, and Escape cancelling the running answer or else closing the preview.
import { state } from '../core/page.js';
import { call } from '../core/bridge.js';
import { previewOpen, closePreview } from './preview.js';

export function editable(target) {
  return !!target && (target.tagName === 'TEXTAREA' || target.tagName === 'INPUT' || target.isContentEditable);
}

document.addEventListener('contextmenu', (ev) => {
  if (!editable(ev.target)) ev.preventDefault();
});

document.addEventListener('keydown', (ev) => {
  if ((ev.ctrlKey || ev.metaKey) && ['p', 'f', 'g'].includes(String(ev.key).toLowerCase())) {
    ev.preventDefault();
    return;
  }
  if (ev.key !== 'Escape') return;
  if (state.streaming) call('CancelStream').catch(() => {});
  else if (previewOpen()) closePreview();
});
