// The chat view: message blocks, the streamed answer, sending, the transcript replay, the empty
// state and the composer with its skill dropdown.
import { dom, state, el, scrollToBottom, clearTranscript, followBlock, answerOnScreen } from '../core/page.js';
import { call } from '../core/bridge.js';
import { provide, ask } from '../core/events.js';
import { renderMarkdown, renderMermaidBlocks } from '../core/markdown.js';
import { t } from '../core/i18n.js';

// ---- message blocks ----

function roleLabel(role) {
  if (role === 'assistant') return 'Solvaren';
  if (role === 'user') return state.userName || 'User';
  return String(role);
}

function messageBlock(role) {
  const block = el('div', 'message');
  block.dataset.role = String(role);
  block.appendChild(el('div', 'role', roleLabel(role)));
  block.appendChild(el('div', 'content'));
  return block;
}

// The user's name as the profile gives it: the role line of the user's blocks, also of those
// already shown (the transcript may be replayed before the profile has been read).
function setUserName(name) {
  state.userName = String(name || '');
  const label = roleLabel('user');
  dom.transcript.querySelectorAll('.message[data-role="user"] > .role').forEach((r) => { r.textContent = label; });
}

// The line the engine closes an answer with when the answer did not end on its own: the user
// stopped it ("[CANCELLED] ...") or something failed ("[ERROR] ..."). It is the answer's last
// line that is not blank; found from the end, so an answer's length or lines cost nothing here.
const END_WORD = /^\[(CANCELLED|ERROR)\] /;

// {index, kind, words} of the answer's closing line (index: where the answer before it ends),
// or null.
function endLine(text) {
  const start = text.trimEnd().lastIndexOf('\n') + 1;
  const m = END_WORD.exec(text.slice(start, start + 12));
  if (!m) return null;
  const nl = text.indexOf('\n', start);
  return { index: Math.max(0, start - 1), kind: m[1], words: text.slice(start + m[0].length, nl < 0 ? text.length : nl) };
}
// A transport failure of the model gateway: it could not be reached at all.
const UNREACHABLE = /^(?:cloud|zqcode) request failed: /;

function endLineNode(kind, text) {
  if (kind === 'CANCELLED') return el('div', 'answer-end stop', '[CANCELLED] ' + text);
  const node = el('div', 'answer-end error');
  if (UNREACHABLE.test(text)) {
    node.appendChild(el('div', 'answer-end-words',
      'The model gateway could not be reached. Check the network connection and the gateway\'s address ' +
      '(cloud.endpoint in ~/.solvaren/config.yaml).'));
    node.appendChild(el('div', 'answer-end-detail', text));
  } else {
    node.appendChild(el('div', 'answer-end-words', '[ERROR] ' + text));
  }
  return node;
}

// Renders an assistant answer into its content block; the engine's closing line is shown apart
// from the answer, as a stop or as an error said in words.
function renderAnswer(content, text) {
  const m = endLine(text);
  content.innerHTML = renderMarkdown(m ? text.slice(0, m.index).trimEnd() : text);
  if (m) content.appendChild(endLineNode(m.kind, m.words));
}

export function addMessage(role, content) {
  const block = messageBlock(role);
  if (content) {
    const c = block.querySelector('.content');
    if (role === 'assistant') renderAnswer(c, content);
    else c.innerHTML = renderMarkdown(content);
    renderMermaidBlocks(block);
  }
  dom.transcript.appendChild(followBlock(block));
  scrollToBottom();
  return block;
}

export function addNote(text) {
  const block = el('div', 'message note');
  block.appendChild(el('div', 'content', text));
  dom.transcript.appendChild(block);
  scrollToBottom();
  return block;
}

export function onError(text) {
  const block = messageBlock('error');
  block.classList.add('error');
  block.querySelector('.role').textContent = 'Error';
  block.querySelector('.content').textContent = String(text);
  dom.transcript.appendChild(block);
  state.streaming = false;
  dropLiveTurn();
  setComposerEnabled(true);
  scrollToBottom();
}

// ---- empty state and composer ----

function setComposerEnabled(on) {
  const enabled = on && !!state.activeProjectId;
  dom.composer.disabled = !enabled;
  dom.send.disabled = !enabled;
}

// The end of a command the page handled itself: the composer takes input again.
export function endPageCommand(focus) {
  state.streaming = false;
  setComposerEnabled(true);
  if (focus && !dom.composer.disabled) dom.composer.focus();
}

export function updateEmptyState() {
  const has = !!state.activeProjectId;
  dom.emptyState.classList.toggle('hidden', has);
  if (!dom.emptyState.isConnected) dom.transcript.prepend(dom.emptyState);
  dom.composer.placeholder = has ? t('composer.placeholder') : 'Select or create a project to start';
  setComposerEnabled(!state.streaming);
}

// The composer grows with its lines up to its largest height. Its height is its border box, so
// the borders come on top of the text's own height: without them its text would overflow by two
// pixels, and a text box with anything to scroll shows its scroll bar whenever its text changes
// and fades it out over seconds, every step of the fade a new picture of the whole window. Below
// the largest height it has nothing to scroll and offers no scrolling.
const COMPOSER_MAX_HEIGHT = 200;

export function resizeComposer() {
  const c = dom.composer;
  c.style.height = 'auto';
  const wanted = c.scrollHeight + c.offsetHeight - c.clientHeight;
  c.style.height = Math.min(wanted, COMPOSER_MAX_HEIGHT) + 'px';
  c.style.overflowY = wanted > COMPOSER_MAX_HEIGHT ? 'auto' : 'hidden';
}

// Appends text to the composer, on a line of its own unless the composer is empty or ends with a
// blank or a newline.
function appendToComposer(text) {
  const cur = dom.composer.value;
  const sep = cur && !/[ \n]$/.test(cur) ? '\n' : '';
  dom.composer.value = cur + sep + text;
  dom.composer.focus();
  resizeComposer();
}

// ---- the streamed answer ----

function openStreamBlock() {
  ask('beginAnswer');
  const block = messageBlock('assistant');
  state.streamText = document.createTextNode('');
  block.querySelector('.content').appendChild(state.streamText);
  // Kept aside for an answer of a project not on screen; the transcript's load puts it back when
  // its project is shown again.
  if (answerOnScreen()) dom.transcript.appendChild(followBlock(block));
  state.liveNodes.push(block);
  state.streamBlock = block;
  state.streamRaw = '';
  state.streamPending = '';
}

export function onToken(chunk) {
  const text = chunk == null ? '' : String(chunk);
  if (!state.streamBlock) openStreamBlock();
  state.streamRaw += text;
  // Tokens can arrive by the thousand within one task: they reach the page's text once per
  // frame, so each one costs a string append and nothing more.
  state.streamPending += text;
  if (!state.streamFlush) state.streamFlush = requestAnimationFrame(flushStreamText);
}

// A long answer is shown in blocks of a few thousand characters, each ending at a line break:
// a piece added lays out its own block again, not the whole answer.
const STREAM_PART = 4096;

function flushStreamText() {
  state.streamFlush = 0;
  // Text that comes while an approval waits is shown rendered too.
  if (state.approvals.length) {
    settleStream();
    return;
  }
  const node = state.streamText;
  let text = state.streamPending;
  state.streamPending = '';
  if (node && text) {
    const cut = node.length >= STREAM_PART ? text.lastIndexOf('\n') : -1;
    if (cut >= 0) {
      node.appendData(text.slice(0, cut + 1));
      text = text.slice(cut + 1);
      const part = el('div', 'stream-part');
      state.streamText = document.createTextNode('');
      part.appendChild(state.streamText);
      state.streamBlock.querySelector('.content').appendChild(part);
    }
    if (text) state.streamText.appendData(text);
  }
  scrollToBottom();
}

// While the answer waits for the user (an approval), the text so far is shown as it will be at
// the end; what streams afterwards is added after it and the whole is drawn again at the end.
function settleStream() {
  if (!state.streamBlock) return;
  if (state.streamFlush) cancelAnimationFrame(state.streamFlush);
  state.streamFlush = 0;
  state.streamPending = '';
  const content = state.streamBlock.querySelector('.content');
  content.innerHTML = renderMarkdown(state.streamRaw);
  renderMermaidBlocks(state.streamBlock);
  state.streamText = document.createTextNode('');
  content.appendChild(state.streamText);
  scrollToBottom();
}

function resetStream() {
  if (state.streamFlush) cancelAnimationFrame(state.streamFlush);
  state.streamFlush = 0;
  state.streamPending = '';
  state.streamBlock = null;
  state.streamText = null;
  state.streamRaw = '';
  state.streaming = false;
  state.streamProject = '';
}

// The last exchange's blocks are kept (see loadTranscript) until the next message, a failure to
// start, or the page leaving its project with no answer running.
export function dropLiveTurn() {
  state.liveProject = '';
  state.liveText = '';
  state.liveNodes = [];
}

export function onStreamEnd() {
  if (state.streamBlock) {
    renderAnswer(state.streamBlock.querySelector('.content'), state.streamRaw);
    renderMermaidBlocks(state.streamBlock);
  }
  ask('endAnswer');
  resetStream();
  ask('dropApprovals');
  setComposerEnabled(true);
  if (!dom.composer.disabled) dom.composer.focus();
  ask('loadFiles', state.currentFolder);
  scrollToBottom();
}

// The message on its way to the program, until the program has taken it.
let sending = Promise.resolve();

async function sendMessage() {
  const text = dom.composer.value.trim();
  if (!text || state.streaming || !state.activeProjectId) return;
  hideSkillDropdown();
  ask('templateInput', '');
  const question = addMessage('user', text);
  dom.composer.value = '';
  resizeComposer();
  state.streaming = true;
  state.streamProject = state.activeProjectId;
  setComposerEnabled(false);
  dropLiveTurn();
  if (ask('pageCommand', text)) return;
  Object.assign(state, { liveProject: state.activeProjectId, liveText: text, liveNodes: [question] });
  const sent = (async () => {
    // The message goes to the project on screen: a switch still on its way ends first.
    await ask('projectSettled');
    await call('SendMessage', text);
  })();
  sending = sent.catch(() => {});
  try {
    await sent;
  } catch (e) {
    onError('Failed to send: ' + e);
  }
}

// ---- the first answer's first frame ----

// A window drawn without a graphics card compiles a program of its renderer the first time each
// kind of drawing appears (a rounded box, a glyph, a gradient), a few hundred milliseconds in
// all, and the first frame of the first answer waited for that. So once, while a project's chat
// is shown empty, the kinds a chat draws are drawn for one frame under a cover of the page's own
// background, where nobody sees them, and then removed.
const CHAT_KIT = '<div class="message" data-role="user"><div class="role">User</div><div class="content">a</div></div>' +
  '<div class="activity-container"><div class="activity-row running"><span class="icon">⠋</span>' +
  '<span class="label">a</span><span class="duration">1ms</span></div>' +
  '<div class="activity-row completed"><span class="icon">✔</span><span class="label">a</span></div>' +
  '<div class="activity-row completed error-row"><span class="icon">✘</span><span class="label">a</span></div>' +
  '<div class="activity-row completed denied-row"><span class="icon">⊘</span><span class="label">a</span></div></div>' +
  '<div class="message" data-role="assistant"><div class="role">Solvaren</div><div class="content">a <strong>b</strong> ' +
  '<em>c</em> <code>d</code><pre><code>e</code></pre><div class="answer-end stop">f</div>' +
  '<div class="mermaid-card"><div class="mermaid-card-header"><span>g</span></div><div class="mermaid-thumb"></div>' +
  '<div class="mermaid-fade"></div></div></div></div><div class="chat-kit-cover"></div>';
let kitDrawn = false;

const KIT_AFTER_MS = 200;
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

// After the page's own first frames (a kit drawn before them would never be painted), in a chat
// still empty; gone once the frame that drew it has been shown.
async function drawChatKit() {
  if (kitDrawn) return;
  kitDrawn = true;
  await nextFrame();
  await new Promise((resolve) => setTimeout(resolve, KIT_AFTER_MS));
  if (dom.transcript.querySelector('.message')) return;
  const kit = el('div', 'chat-kit');
  kit.setAttribute('aria-hidden', 'true');
  kit.innerHTML = CHAT_KIT;
  dom.transcript.appendChild(kit);
  await nextFrame();
  await nextFrame();
  await nextFrame();
  kit.remove();
}

// ---- transcript replay ----

const IMAGE_ENTRY = /^\[image:([^\]]*)\]([\s\S]*)$/;
const OLD_IMAGE_ENTRY = /^!\[Generated Image\]\(([^)]*)\)([\s\S]*)$/;

// Draws a saved entry; returns its block.
function replayEntry(entry) {
  const role = String(entry.role || '');
  const content = String(entry.content || '');
  if (role !== 'assistant' || !content) return addMessage(role, content);
  const m = IMAGE_ENTRY.exec(content) || OLD_IMAGE_ENTRY.exec(content);
  if (!m) return addMessage('assistant', content);
  const block = addMessage('assistant', '');
  ask('showGeneratedImage', block, { file_path: m[1], prompt: m[2].trim() });
  return block;
}

// Where the model's memory of the chat on screen begins. The program's conversation is empty when
// it starts and after every switch of project, while the chat shown is the saved one: a line after
// the entries saved before then says that the model does not have them. Kept as the number of
// entries before the line, for the project the program is at; the first load after the program
// arrived there sets it, and a chat drawn again (the diagram switch) keeps it.
const memory = { project: '', from: 0 };

function addMemoryLine() {
  const line = el('div', 'memory-start', t('chat.memoryStart'));
  line.dataset.i18n = 'chat.memoryStart';
  dom.transcript.appendChild(line);
}

// The saved entries before the last exchange's own, and its saved answer: the program files the
// message when it takes it, and the answer once it has ended, so a chat read while the answer runs
// may end with either. Null when the entries do not end with that exchange.
function beforeLiveTurn(entries) {
  const n = entries.length;
  const isLive = (e) => e && String(e.role || '') === 'user' && String(e.content || '') === state.liveText;
  if (isLive(entries[n - 1])) return { before: entries.slice(0, n - 1), answer: null };
  if (isLive(entries[n - 2]) && String(entries[n - 1].role || '') === 'assistant') {
    return { before: entries.slice(0, n - 2), answer: entries[n - 1] };
  }
  return null;
}

// Loads may overlap (a project switched, then switched again): only the latest one draws, and
// none while a switch is still on its way, so each transcript is shown once. A load draws only
// into the project the page showed when it began (it shows none once that project is removed).
let transcriptLoads = 0;

export async function loadTranscript() {
  const load = ++transcriptLoads;
  const project = state.activeProjectId;
  let entries = [];
  try {
    entries = (await call('GetTranscript')) || [];
  } catch (e) {
    entries = [];
  }
  if (load !== transcriptLoads || ask('switchPending') || !project || project !== state.activeProjectId) return;
  // The answer running for this project (also one clicked away from and back to before the program
  // left it) is drawn after the saved entries as it stands: its message, rows and words; and so is
  // the last one, ended while the chat was read, when the chat read ends with it (rows are not
  // saved, and would be lost).
  const running = state.streaming && !!state.streamProject && state.streamProject === project;
  let live = false;
  let keptNodes = [];
  let savedAnswer = null;
  if (state.liveNodes.length > 0 && state.liveProject === project && (running || !state.streaming)) {
    const turn = beforeLiveTurn(entries);
    live = running || turn !== null;
    if (turn) entries = turn.before;
    keptNodes = state.liveNodes;
    // An ended answer that was saved is drawn again from what was saved (the diagram switch may
    // have changed since); only its message and rows are kept.
    if (!running && turn && turn.answer) {
      savedAnswer = turn.answer;
      keptNodes = keptNodes.filter((n) => !(n.classList.contains('message') && n.dataset.role === 'assistant'));
    }
    if (!live) dropLiveTurn();
  }
  clearTranscript();
  if (!live) ask('forgetContainer');
  if (memory.project !== project) Object.assign(memory, { project, from: entries.length });
  entries.forEach((entry, i) => {
    replayEntry(entry);
    if (i + 1 === memory.from) addMemoryLine();
  });
  if (entries.length === 0 && !live) drawChatKit();
  if (live) {
    for (const node of keptNodes) dom.transcript.appendChild(node);
    if (savedAnswer) {
      const shown = replayEntry(savedAnswer);
      if (shown) state.liveNodes = [...keptNodes, shown];
    }
    scrollToBottom();
  }
  updateEmptyState();
}

// ---- skills and the composer's dropdown ----

// Loads can overlap (a switch's own and the program's word of it, under a slow program): the
// last one asked for has the say, and only while the project it was asked for is still shown.
let skillLoads = 0;

export async function loadSkills() {
  const load = ++skillLoads;
  const project = state.activeProjectId;
  const [skills, disabled] = await Promise.all([
    call('LoadSkills').catch(() => null),
    call('GetDisabledSkills').catch(() => null),
  ]);
  if (load !== skillLoads || project !== state.activeProjectId) return;
  state.skills = Array.isArray(skills) ? skills : [];
  state.disabledSkills = new Set(Array.isArray(disabled) ? disabled : []);
}

function skillMatches(query) {
  const q = query.toLowerCase();
  return state.skills.filter((s) => s && !state.disabledSkills.has(s.name) &&
    String(s.name || '').toLowerCase().includes(q));
}

function hideSkillDropdown() {
  dom.skillDropdown.classList.add('hidden');
  dom.skillDropdown.replaceChildren();
  state.skillSel = -1;
}

function skillRow(s) {
  const row = el('div', 'skill-item');
  row.dataset.name = s.name;
  row.append(el('span', 'skill-name', '/' + s.name), el('span', 'skill-desc', String(s.description || '')));
  row.addEventListener('mousedown', (ev) => {
    ev.preventDefault();
    chooseSkill(s.name);
  });
  return row;
}

function showSkillDropdown(query) {
  const matches = skillMatches(query);
  if (matches.length === 0) {
    hideSkillDropdown();
    return;
  }
  dom.skillDropdown.replaceChildren();
  state.skillSel = -1;
  for (const s of matches) dom.skillDropdown.appendChild(skillRow(s));
  dom.skillDropdown.classList.remove('hidden');
}

function skillRows() {
  return Array.from(dom.skillDropdown.querySelectorAll('.skill-item'));
}

function moveSkillSelection(step) {
  const rows = skillRows();
  if (rows.length === 0) return;
  if (state.skillSel < 0) state.skillSel = step > 0 ? 0 : rows.length - 1;
  else state.skillSel = (state.skillSel + step + rows.length) % rows.length;
  rows.forEach((r, i) => r.classList.toggle('selected', i === state.skillSel));
}

function chooseSkill(name) {
  dom.composer.value = '/' + name + ' ';
  hideSkillDropdown();
  dom.composer.focus();
  resizeComposer();
}

function onComposerInput() {
  resizeComposer();
  const text = dom.composer.value;
  if (ask('templateInput', text)) {
    hideSkillDropdown();
    return;
  }
  if (text.startsWith('/') && !/\s/.test(text)) showSkillDropdown(text.slice(1));
  else hideSkillDropdown();
}

// Keys while the skill dropdown is shown; true when the key was the dropdown's.
function onDropdownKey(ev) {
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    moveSkillSelection(ev.key === 'ArrowDown' ? 1 : -1);
    return true;
  }
  if (ev.key === 'Tab' || (ev.key === 'Enter' && state.skillSel >= 0)) {
    ev.preventDefault();
    const row = skillRows()[state.skillSel >= 0 ? state.skillSel : 0];
    if (row) chooseSkill(row.dataset.name);
    return true;
  }
  if (ev.key === 'Escape') {
    ev.preventDefault();
    ev.stopPropagation();
    hideSkillDropdown();
    return true;
  }
  return false;
}

function onComposerKey(ev) {
  if (!dom.skillDropdown.classList.contains('hidden') && onDropdownKey(ev)) return;
  if (ev.key === 'Enter' && !ev.shiftKey) {
    ev.preventDefault();
    sendMessage();
  }
}

dom.composer.addEventListener('input', onComposerInput);
dom.composer.addEventListener('keydown', onComposerKey);
dom.composer.addEventListener('blur', () => setTimeout(hideSkillDropdown, 150));
dom.send.addEventListener('click', () => sendMessage());

provide('addMessage', addMessage);
provide('addNote', addNote);
provide('showError', onError);
provide('endPageCommand', endPageCommand);
provide('appendToComposer', appendToComposer);
provide('resizeComposer', resizeComposer);
provide('loadTranscript', loadTranscript);
// The program has switched project: its conversation is empty again.
provide('forgetMemory', () => { memory.project = ''; });
// Resolves once a message on its way has reached the program (at once when none is).
provide('messageDelivered', () => sending);
// The page leaves the project of the last exchange: its blocks go with the chat shown.
provide('leaveLiveTurn', () => { if (!state.streaming) dropLiveTurn(); });
provide('loadSkills', loadSkills);
provide('updateEmptyState', updateEmptyState);
provide('setUserName', setUserName);
provide('settleStream', settleStream);
