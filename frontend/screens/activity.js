// Activity rows: the engine's steps of one answer compressed into a short column above it. At
// most one row runs (with a spinner); consecutive file and tool steps share one row; the tool
// calls of a stretch collapse into one expandable "Tools" row.
import { dom, state, el, formatDuration, scrollToBottom, answerOnScreen, keyRow } from '../core/page.js';
import { provide } from '../core/events.js';

const SPINNER = ['⠋', '⠙', '⠹', '⠸', '⠼', '⠴', '⠦', '⠧'];
const ACTIVITY_ROWS = {
  thinking: { category: 'thinking', label: 'Thinking' },
  reading: { category: 'files', label: 'Reading files' },
  writing: { category: 'files', label: 'Writing files' },
  searching: { category: 'files', label: 'Searching' },
  executing: { category: 'tools', label: 'Running tools' },
};
const IGNORED_MESSAGES = new Set(['tokens', 'batch', 'token']);
const GENERATING = 'Generating answer';
const act = { container: null, row: null, group: null, spinner: null, frame: 0 };

function activityContainer() {
  if (act.container && act.container.isConnected) return act.container;
  const c = el('div', 'activity-container');
  if (state.streamBlock && state.streamBlock.isConnected) dom.transcript.insertBefore(c, state.streamBlock);
  else if (answerOnScreen()) dom.transcript.appendChild(c);
  if (state.streaming && state.liveNodes.length) {
    const at = state.liveNodes.indexOf(state.streamBlock);
    if (at >= 0) state.liveNodes.splice(at, 0, c);
    else state.liveNodes.push(c);
  }
  act.container = c;
  return c;
}

function startSpinner() {
  if (act.spinner) return;
  act.spinner = setInterval(() => {
    if (!act.row) return;
    act.frame = (act.frame + 1) % SPINNER.length;
    act.row.icon.textContent = SPINNER[act.frame];
  }, 80);
}

function stopSpinner() {
  if (act.spinner) clearInterval(act.spinner);
  act.spinner = null;
}

function elapsed() {
  return act.row ? performance.now() - act.row.start : 0;
}

export function addActivityRow(category, label) {
  completeActiveRow();
  flushToolGroup();
  const row = el('div', 'activity-row running');
  row.dataset.category = category;
  const icon = el('span', 'icon', SPINNER[0]);
  const duration = el('span', 'duration', '');
  const text = el('span', 'label', label);
  row.append(icon, text, duration);
  activityContainer().appendChild(row);
  act.frame = 0;
  act.row = { el: row, icon, duration, text, category, label, start: performance.now() };
  startSpinner();
  scrollToBottom();
}

export function completeActiveRow(durationMs) {
  if (!act.row) return;
  act.row.icon.textContent = '✔';
  if (durationMs !== undefined) act.row.duration.textContent = formatDuration(durationMs);
  act.row.el.classList.remove('running');
  act.row.el.classList.add('completed');
  act.row = null;
  stopSpinner();
}

function toolGroupRow(g) {
  const n = g.ops.length;
  const row = el('div', 'activity-row completed tool-group');
  const header = keyRow(el('div', 'tool-group-header'));  // Enter opens the list, as a click does
  const toggle = el('span', 'toggle', '▶');
  header.append(el('span', 'icon', '✔'), el('span', 'label', 'Tools (' + n + (n === 1 ? ' operation' : ' operations') + ')'),
    el('span', 'duration', formatDuration(g.total)), toggle);
  const list = el('div', 'tool-group-list hidden');
  for (const op of g.ops) {
    list.appendChild(el('div', 'tool-op ' + (op.success ? 'success' : 'failure'),
      op.name + (op.success ? ' OK' : ' FAILED') + ' (' + Math.round(op.ms) + 'ms)'));
  }
  header.addEventListener('click', () => {
    const hidden = list.classList.toggle('hidden');
    toggle.textContent = hidden ? '▶' : '▼';
  });
  row.style.flexDirection = 'column';
  row.style.alignItems = 'stretch';
  row.append(header, list);
  return row;
}

export function flushToolGroup() {
  const g = act.group;
  act.group = null;
  if (!g || g.ops.length === 0) return;
  activityContainer().appendChild(toolGroupRow(g));
  scrollToBottom();
}

function openToolGroup() {
  if (!act.group) act.group = { ops: [], total: 0, start: performance.now() };
}

function completeThinking() {
  if (act.row && act.row.category === 'thinking') completeActiveRow(elapsed());
}

// The model's answer is asked for again: the running thinking row says when and why (the
// engine's message), or a thinking row opens saying it.
function showRetry(message) {
  if (act.row && act.row.category === 'thinking') act.row.text.textContent = message;
  else addActivityRow('thinking', message);
}

// A call the user denied, or one refused before anyone was asked ("bloqueado: <why>"): a row of
// its own, marked so, never folded into the tools that ran.
function addDecisionRow(kind, name, detail) {
  completeActiveRow();
  flushToolGroup();
  const why = kind === 'blocked' ? detail.split('\n')[0].replace(/^bloqueado: /, '').replace(/^BLOCKED: /, '') : '';
  const row = el('div', 'activity-row completed ' + kind + '-row');
  row.append(el('span', 'icon', '⊘'), el('span', 'label', name + ' ' + kind + (why ? ': ' + why : '')));
  if (detail) row.title = detail;
  activityContainer().appendChild(row);
  scrollToBottom();
}

function addErrorRow(message) {
  completeActiveRow();
  flushToolGroup();
  const row = el('div', 'activity-row completed error-row');
  row.append(el('span', 'icon', '✘'), el('span', 'label', message));
  activityContainer().appendChild(row);
  scrollToBottom();
}

export function onActivity(ev) {
  if (!ev) return;
  const type = String(ev.type || '');
  const message = String(ev.message || '');
  if (IGNORED_MESSAGES.has(message.toLowerCase()) || type === 'usage') return;
  if (type === 'done') {
    flushToolGroup();
    completeActiveRow();
    // The answer's text travels apart from these words and may still come: the column stays the
    // answer's until its end (endAnswer), so its rows are not split in two.
    if (!state.streaming) act.container = null;
    return;
  }
  if (type === 'error') return addErrorRow(message);
  if (type === 'retry') return showRetry(message);
  if (type === 'tool_call') {
    completeThinking();
    const status = String(ev.status || '');
    if (status === 'denied' || status === 'skipped') {
      return addDecisionRow(status === 'denied' ? 'denied' : 'blocked', message, String(ev.detail || ''));
    }
    openToolGroup();
    return;
  }
  if (type === 'thinking' && (message === 'Executando' || message === 'Trabalhando')) return completeThinking();
  const m = ACTIVITY_ROWS[type];
  if (!m) return;
  if (act.row && act.row.category === m.category) return;
  addActivityRow(m.category, m.label);
}

export function onToolResult(ev) {
  if (!ev) return;
  openToolGroup();
  const ms = Number(ev.duration_ms) || 0;
  act.group.ops.push({ name: String(ev.name || ''), success: !!ev.success, ms });
  act.group.total += ms;
}

// The first token of an answer: the tool group closes, a running row other than "Generating
// answer" completes with its elapsed time, and "Generating answer" runs when no row does.
function beginAnswer() {
  flushToolGroup();
  if (act.row && act.row.label !== GENERATING) completeActiveRow(elapsed());
  // After a failure the text that follows is the failure's own line: nothing is generated.
  if (!act.row && !endedInError()) addActivityRow('generation', GENERATING);
}

function endedInError() {
  const last = act.container && act.container.isConnected ? act.container.lastElementChild : null;
  return !!last && last.classList.contains('error-row');
}

// The answer's end: the tool group closes, the running row completes with its elapsed time, and
// the next answer gets a container of its own.
function endAnswer() {
  flushToolGroup();
  if (act.row) completeActiveRow(elapsed());
  act.container = null;
}

// The transcript was replayed: the container is gone with it.
function forgetContainer() {
  act.container = null;
}

provide('beginAnswer', beginAnswer);
provide('endAnswer', endAnswer);
provide('forgetContainer', forgetContainer);
