// The setup dialog, shown at start-up when no API key is configured. It cannot be closed: the
// key is saved into the program's configuration, which takes effect when the program is started
// again. The key is typed into a masked field and never logged.
import { $ } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide } from '../core/events.js';

const SAVE_LABEL = 'Save & Restart';

const ui = {
  dialog: $('setup-dialog'),
  key: $('setup-key'),
  error: $('setup-error'),
  save: $('setup-save'),
  note: $('setup-note'),
};

function showError(text) {
  ui.error.textContent = text;
  ui.error.classList.remove('hidden');
}

async function saveKey() {
  if (ui.save.disabled) return;
  const key = ui.key.value.trim();
  if (!key) {
    showError('Please enter your API key');
    return;
  }
  ui.save.disabled = true;
  ui.save.textContent = 'Saving...';
  try {
    await call('SaveApiKey', key);
  } catch (e) {
    showError('Error: ' + e);
    ui.save.disabled = false;
    ui.save.textContent = SAVE_LABEL;
    return;
  }
  ui.error.classList.add('hidden');
  // The program does not restart by itself: the button says the key is saved and the dialog says
  // in words what to do next.
  ui.save.textContent = 'Saved!';
  ui.note.textContent = 'Please close and reopen the app';
  ui.note.classList.remove('hidden');
}

function openSetup() {
  ui.dialog.classList.remove('hidden');
  ui.key.focus();
}

ui.save.addEventListener('click', saveKey);
ui.key.addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter') {
    ev.preventDefault();
    saveKey();
  }
});

provide('openSetup', openSetup);
