// Voice input: push-to-talk dictation into the composer. The button shows only when the program
// reports a voice service; a click starts or stops a session, whose partial and final
// transcripts are written after the text typed before it (the prefix), for review before
// sending. Cancelling gives the composer back exactly the prefix.
import { $, dom } from '../core/page.js';
import { listen } from '../core/events.js';
import { call, on } from '../core/bridge.js';
import { t } from '../core/i18n.js';

const ERROR_CLEAR_MS = 3000;
const IDLE_CLEAR_MS = 800;

const button = $('voice-btn');
const status = $('voice-status');

const voice = {
  prefix: '',
  partial: '',
  recording: false,
};

let clearTimer = 0;

function setStatus(text) {
  if (clearTimer) clearTimeout(clearTimer);
  clearTimer = 0;
  status.textContent = text;
  status.classList.toggle('hidden', !text);
}

function clearStatusAfter(ms) {
  if (clearTimer) clearTimeout(clearTimer);
  clearTimer = setTimeout(() => {
    clearTimer = 0;
    setStatus('');
  }, ms);
}

function setActive(on) {
  voice.recording = on;
  button.classList.toggle('active', on);
  button.title = on ? 'Stop recording' : 'Voice input (Ctrl+Y)';
  button.setAttribute('aria-label', on ? 'Stop recording' : 'Voice input');
}

// The composer's text becomes the prefix, a blank when both parts have text and the prefix does
// not end with white space, and the partial; the input event lets the composer resize and its
// completions react.
function paint() {
  const sep = voice.prefix && voice.partial && !/\s$/.test(voice.prefix) ? ' ' : '';
  dom.composer.value = voice.prefix + sep + voice.partial;
  dom.composer.dispatchEvent(new Event('input', { bubbles: true }));
}

function showError(message) {
  setStatus(t('voice.error') + ': ' + (message == null ? '' : String(message)));
  setActive(false);
}

async function toggle() {
  if (button.classList.contains('hidden')) return;
  if (!voice.recording) {
    voice.prefix = dom.composer.value;
    voice.partial = '';
    setStatus(t('voice.listening'));
  }
  try {
    const answer = await call('VoiceToggle');
    if (answer) {
      showError(answer);
      clearStatusAfter(ERROR_CLEAR_MS);
    }
  } catch (e) {
    showError(e);
  }
}

function onState(value) {
  if (value === 'listening' || value === 'speaking') {
    setActive(true);
  } else if (value === 'finalizing') {
    setActive(true);
    setStatus(t('voice.finalizing'));
  } else if (value === 'idle') {
    setActive(false);
    clearStatusAfter(IDLE_CLEAR_MS);
  }
}

function onPartial(text) {
  if (!voice.recording || !text) return;
  voice.partial = String(text);
  paint();
}

function onFinal(text) {
  if (!text) return;
  voice.partial = String(text);
  paint();
  voice.prefix = '';
  voice.partial = '';
  dom.composer.focus();
}

function onCancelled() {
  dom.composer.value = voice.prefix;
  dom.composer.dispatchEvent(new Event('input', { bubbles: true }));
  voice.prefix = '';
  voice.partial = '';
  setActive(false);
  setStatus('');
}

function onVoiceError(message) {
  showError(message);
  clearStatusAfter(ERROR_CLEAR_MS);
}

button.addEventListener('click', toggle);
document.addEventListener('keydown', (ev) => {
  if (ev.ctrlKey && !ev.altKey && !ev.metaKey && String(ev.key).toLowerCase() === 'y' && !button.classList.contains('hidden')) {
    ev.preventDefault();
    toggle();
  }
});

on('voice:state', onState);
on('voice:partial', onPartial);
on('voice:final', onFinal);
on('voice:cancelled', onCancelled);
on('voice:error', onVoiceError);

listen('startup', async () => {
  let available = false;
  try {
    available = (await call('VoiceAvailable')) === true;
  } catch (e) {
    available = false;
  }
  button.classList.toggle('hidden', !available);
});
