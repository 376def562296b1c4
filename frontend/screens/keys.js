// Page-wide behaviour: the context menu only where text is edited, Ctrl (or Cmd) with P, F or G
// doing nothing, letters typed on the transcript going to the composer, and Escape, which does
// one thing: the topmost of
//   1. an open dialog: the one on top closes when it has a way to close (its button marked
//      data-escape: "×" of the settings, "Cancel" of the others); the setup and approval
//      dialogs take the key and do nothing with it;
//   2. a running image generation is cancelled;
//   3. a streamed answer is stopped (the preview panel stays);
//   4. the preview panel closes.
// The composer's skill list takes Escape itself before it gets here.
// An open dialog keeps the keyboard: it takes the focus when it opens, Tab and Shift+Tab go
// round its own controls, and everything behind it is inert (no focus, no click) until it closes;
// the focus then goes back where it was.
import { dom, state, focusFirst, moveFocus } from '../core/page.js';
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

// ---- dialogs keep the keyboard ----

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"]), [contenteditable="true"], [contenteditable="plaintext-only"]';

function focusables(dialog) {
  return [...dialog.querySelectorAll(FOCUSABLE)].filter((e) => !e.disabled && e.getClientRects().length > 0 &&
    !e.closest('.hidden'));
}

const focusBefore = new Map();  // dialog → the element that had the focus before it opened

// The elements that took the focus last, newest last. A dialog's opener may give the focus to
// one of its fields before the dialog is seen open; what had it before is then found here.
const recentFocus = [];
document.addEventListener('focusin', (ev) => {
  recentFocus.push(ev.target);
  if (recentFocus.length > 8) recentFocus.shift();
});

function focusOutside(dialog) {
  const active = document.activeElement;
  if (active && active !== document.body && !dialog.contains(active)) return active;
  for (let i = recentFocus.length - 1; i >= 0; i--) {
    const e = recentFocus[i];
    if (e !== document.body && !dialog.contains(e) && !e.closest('.overlay')) return e;
  }
  return null;
}

// The dialog's box takes the focus unless its opener gave it to one of its fields: a key pressed
// as the dialog appears (Enter in the composer) presses none of its buttons.
function takeFocus(dialog) {
  if (dialog.contains(document.activeElement)) return;
  const box = dialog.querySelector('.dialog') || dialog;
  if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
  box.focus();
}

function syncDialogs() {
  const overlays = [...document.querySelectorAll('.overlay')];
  const open = overlays.filter((o) => !o.classList.contains('hidden'));
  const top = open.length ? open[open.length - 1] : null;
  document.getElementById('app').inert = !!top;
  const floating = document.getElementById('floating-copy');
  if (floating) floating.inert = !!top;
  for (const o of overlays) {
    o.inert = !!top && o !== top;
    const shown = !o.classList.contains('hidden');
    if (shown && !focusBefore.has(o)) {
      focusBefore.set(o, focusOutside(o));
    } else if (!shown && focusBefore.has(o)) {
      const back = focusBefore.get(o);
      focusBefore.delete(o);
      // A button shown only while its row holds the focus (a row's remove button) cannot take
      // it back: its row does.
      if (!top && back) focusFirst(back, back.parentElement && back.parentElement.closest('[tabindex="0"]'));
    }
  }
  if (top) takeFocus(top);
}

const dialogWatch = new MutationObserver(syncDialogs);
document.querySelectorAll('.overlay').forEach((o) => dialogWatch.observe(o, { attributes: true, attributeFilter: ['class'] }));

function onTab(ev) {
  const dialog = topDialog();
  if (!dialog) return;
  const items = focusables(dialog);
  if (items.length === 0) {
    ev.preventDefault();
    return;
  }
  const at = items.indexOf(document.activeElement);
  let next;
  if (at < 0) next = ev.shiftKey ? items.length - 1 : 0;
  else if (ev.shiftKey) next = at === 0 ? items.length - 1 : at - 1;
  else next = at === items.length - 1 ? 0 : at + 1;
  ev.preventDefault();
  moveFocus(items[next]);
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

// ---- what is typed goes to the composer ----

// A printable key pressed while the focus is on something of the transcript (a row or a diagram
// clicked a moment ago) or on nothing begins a message: it goes into the composer, which takes
// the focus, so what follows, Enter too, is the composer's. Enter and the space bar on a row
// open it, as its click does (the row takes them first); a key that composes a character
// (a dead key, an input method) is left alone.
function typeIntoComposer(ev) {
  const t = ev.target;
  const key = String(ev.key);
  if (ev.defaultPrevented || ev.isComposing || ev.ctrlKey || ev.metaKey || ev.altKey || [...key].length !== 1) return false;
  if (t !== document.body && (!dom.transcript.contains(t) || editable(t) || key === ' ')) return false;
  const c = dom.composer;
  if (topDialog() || c.disabled) return false;
  ev.preventDefault();
  c.focus();
  c.setRangeText(key, c.selectionStart, c.selectionEnd, 'end');
  c.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: key }));
  return true;
}

document.addEventListener('keydown', (ev) => {
  if (typeIntoComposer(ev)) return;
  if ((ev.ctrlKey || ev.metaKey) && ['p', 'f', 'g'].includes(String(ev.key).toLowerCase())) {
    ev.preventDefault();
    return;
  }
  if (ev.key === 'Escape') onEscape();
  // Shift+Tab comes from X as ISO_Left_Tab, which the web view names "Unidentified": its key
  // code is Tab's.
  else if ((ev.key === 'Tab' || ev.keyCode === 9) && !ev.defaultPrevented) onTab(ev);
});
