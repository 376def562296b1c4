// Page-wide behaviour: the context menu only where text is edited, Ctrl (or Cmd) with P, F or G
// doing nothing, and Escape, which does one thing: the topmost of
//   1. an open dialog: the one on top closes when it has a way to close (its button marked
//      data-escape: "×" of the settings, "Cancel" of the others); the setup and approval
//      dialogs take the key and do nothing with it;
//   2. a running image generation is cancelled;
//   3. a streamed answer is stopped (the preview panel stays);
//   4. the preview panel closes.
// The composer's skill list takes Escape itself before it gets here.
import { state } from '../core/page.js';
import { call } from '../core/bridge.js';
import { ask } from '../core/events.js';

export function editable(target) {
  return !!target && (target.tagName === 'TEXTAREA' || target.tagName === 'INPUT' || target.isContentEditable);
}

document.addEventListener('contextmenu', (ev) => {
  if (!editable(ev.target)) ev.preventDefault();
});

// The open dialog drawn over the others: the last open one in the document's order.
function topDialog() {
  const open = document.querySelectorAll('.overlay:not(.hidden)');
  return open.length ? open[open.length - 1] : null;
}

function onEscape() {
  const dialog = topDialog();
  if (dialog) {
    const close = dialog.querySelector('[data-escape]');
    if (close) close.click();
    return;
  }
  if (ask('cancelImage')) return;
  if (state.streaming) {
    call('CancelStream').catch(() => {});
    return;
  }
  if (ask('previewOpen')) ask('closePreview');
}

document.addEventListener('keydown', (ev) => {
  if ((ev.ctrlKey || ev.metaKey) && ['p', 'f', 'g'].includes(String(ev.key).toLowerCase())) {
    ev.preventDefault();
    return;
  }
  if (ev.key === 'Escape') onEscape();
});
