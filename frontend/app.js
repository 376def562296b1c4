// The page script: talks to the program only through window.desktop.App (promises) and the
// window events of window.shell. Every text from the program, the model or the user is inserted
// as text; the Markdown renderer escapes the whole text before it adds its few tags, and diagrams
// are drawn by mermaid in its strict mode, so nothing the model writes can run in the page.
(function () {
  'use strict';

  const App = window.desktop && window.desktop.App;
  const shell = window.shell;

  // A bound call as a promise; a method the program does not offer rejects like a failed call.
  function call(name, ...args) {
    const fn = App && App[name];
    if (typeof fn !== 'function') return Promise.reject('unavailable: ' + name);
    try {
      return Promise.resolve(fn(...args));
    } catch (e) {
      return Promise.reject(String(e));
    }
  }
  const has = (name) => !!(App && typeof App[name] === 'function');

  // ---- start-up step 1: the page's console goes to the program's log as well ----
  if (App) {
    const origLog = console.log.bind(console);
    const origError = console.error.bind(console);
    const forward = (prefix, args) => {
      try {
        App.JSLog(prefix + args.map(String).join(' ')).catch(() => {});
      } catch (e) { /* the log never breaks the page */ }
    };
    console.log = (...args) => { origLog(...args); forward('', args); };
    console.error = (...args) => { origError(...args); forward('ERROR: ', args); };
  }

  const $ = (id) => document.getElementById(id);
  const dom = {
    app: $('app'),
    transcript: $('transcript'),
    emptyState: $('empty-state'),
    composer: $('composer'),
    send: $('send-btn'),
    skillDropdown: $('skill-dropdown'),
    projectList: $('project-list'),
    filePanel: $('file-panel'),
    fileTree: $('file-tree'),
    userName: $('user-name'),
    userOrg: $('user-org'),
    previewPanel: $('preview-panel'),
    previewTitle: $('preview-title'),
    previewContent: $('preview-content'),
    previewSheets: $('preview-sheets'),
    resizeHandle: $('resize-handle'),
    approval: $('approval-dialog'),
    newProject: $('new-project-dialog'),
    newProjectName: $('new-project-name'),
    newProjectCreate: $('new-project-create'),
    confirm: $('confirm-dialog'),
    confirmTitle: $('confirm-title'),
    confirmText: $('confirm-text'),
    floating: $('floating-copy'),
  };

  // Page state, one instance for the page's lifetime.
  const state = {
    streaming: false,
    streamBlock: null,     // the assistant block being streamed
    streamText: null,      // its text node
    streamRaw: '',         // the answer's text so far
    streamPending: '',     // text not yet in the block
    streamFlush: 0,        // the frame that will add it
    activeProjectId: '',
    currentFolder: '',
    previewPath: '',
    previewContext: '',
    skills: [],
    disabledSkills: new Set(),
    skillSel: -1,
    userName: '',
    showHidden: false,
    diagramsOn: true,
    diagramCounter: 0,
    approvals: [],  // approval requests waiting for an answer, in arrival order; the first is on show
    pendingRemoval: null,  // {id, name} of the project to remove
    filesChanged: 0,
  };

  // Where the other pieces of the page plug in (file tree, page commands, setup dialog, theme,
  // language, voice); each stays empty until that piece is part of the page.
  const hooks = {
    loadFiles: null,      // (folder) → draws the file tree
    pageCommand: null,    // (text) → true when the page handled the text itself
    templateInput: null,  // (text) → true when the template autocomplete takes the input
    openSetup: null,      // () → opens the key dialog
    onStartup: [],        // extra start-up steps
    onEvent: {},          // name → handler for events of the other pieces
  };
  window.solvarenPage = {
    hooks, state, call, addMessage, renderMarkdown, renderMermaidBlocks, loadTranscript, loadSkills,
    updateEmptyState, onError, escapeHtml, humanFileSize, formatDuration, loadProjects, loadFiles, showPreview,
    closePreview, addActivityRow, completeActiveRow, flushToolGroup, openPdfDocument, loadLibrary,
  };

  // ---- small helpers ----

  function escapeHtml(text) {
    return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  function humanFileSize(bytes) {
    let n = Number(bytes) || 0;
    if (n < 1024) return n + ' B';
    const units = ['KB', 'MB', 'GB'];
    let i = -1;
    do {
      n /= 1024;
      i++;
    } while (n >= 1024 && i < units.length - 1);
    return n.toFixed(1) + ' ' + units[i];
  }

  function formatDuration(ms) {
    const v = Math.max(0, Number(ms) || 0);
    if (v < 1000) return Math.round(v) + 'ms';
    return (v / 1000).toFixed(1) + 's';
  }

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Scrolling once per frame keeps a fast stream from forcing a layout per token.
  let scrollPending = false;
  function scrollToBottom() {
    if (scrollPending) return;
    scrollPending = true;
    requestAnimationFrame(() => {
      scrollPending = false;
      dom.transcript.scrollTop = dom.transcript.scrollHeight;
    });
  }

  function clearTranscript() {
    dom.transcript.replaceChildren(dom.emptyState);
  }

  // ---- script libraries, loaded on first use ----

  // The libraries are page files like the rest, but parsing them all at start would hold the
  // page back by several hundred milliseconds, while most sessions need none of them: each is
  // added to the page when it is first needed. One promise per script: later callers share it,
  // and a failed load is forgotten so that the next caller tries again.
  const scriptLoads = new Map();
  function loadScript(src) {
    let p = scriptLoads.get(src);
    if (p) return p;
    p = new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = src;
      s.async = true;
      s.onload = () => resolve();
      s.onerror = () => {
        s.remove();
        reject(new Error('could not load ' + src));
      };
      document.head.appendChild(s);
    });
    scriptLoads.set(src, p);
    p.catch(() => {
      if (scriptLoads.get(src) === p) scriptLoads.delete(src);
    });
    return p;
  }

  // name → the script that defines it, the global it defines and what to do once it is there.
  const LIBRARIES = {
    mermaid: { src: 'mermaid.min.js', global: 'mermaid', setup: setupMermaid },
    pdfjs: { src: 'pdf.min.js', global: 'pdfjsLib' },
    mammoth: { src: 'mammoth.browser.min.js', global: 'mammoth' },
  };
  const librarySetups = new Set();

  // Resolves with the library's global object once its script has run (and, the first time,
  // its setup); rejects when the script cannot be loaded or defines nothing.
  function loadLibrary(name) {
    const lib = LIBRARIES[name];
    if (!lib) return Promise.reject(new Error('unknown library: ' + name));
    return loadScript(lib.src).then(() => {
      const g = window[lib.global];
      if (!g) {
        scriptLoads.delete(lib.src);
        throw new Error(lib.src + ' defined no ' + lib.global);
      }
      if (lib.setup && !librarySetups.has(name)) {
        librarySetups.add(name);
        lib.setup(g);
      }
      return g;
    });
  }

  function setupMermaid(mermaid) {
    try {
      // Strict: diagram text comes from the model, and the page's methods can delete files.
      mermaid.initialize({ startOnLoad: false, theme: 'dark', securityLevel: 'strict' });
    } catch (e) {
      console.error('mermaid: ' + e);
    }
  }

  // ---- Markdown subset ----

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

  function renderMarkdown(text) {
    if (!text) return '';
    let src = String(text);
    const diagrams = [];
    if (state.diagramsOn) {
      src = src.replace(FENCED_DIAGRAM, (m, body) => {
        diagrams.push(body.trim());
        return '%%MERMAID_' + (diagrams.length - 1) + '%%';
      });
      src = src.replace(UNFENCED_DIAGRAM, (m) => {
        const trimmed = m.trim();
        if (trimmed.split('\n').length < 2) return m;
        diagrams.push(trimmed);
        return '\n%%MERMAID_' + (diagrams.length - 1) + '%%\n';
      });
    }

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
  function renderDiagram(id, source) {
    const job = renderQueue.then(() => loadLibrary('mermaid')).then((mermaid) => mermaid.render(id, source));
    renderQueue = job.catch(() => {});
    return job;
  }

  function renderMermaidBlocks(element) {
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

  function openDiagramPreview(source) {
    const body = el('div', 'muted', 'Rendering...');
    showPreview('Mermaid Diagram', body);
    state.previewPath = '';
    state.previewContext = '```mermaid\n' + source + '\n```';
    state.diagramCounter++;
    renderDiagram('mmd-preview-' + state.diagramCounter, source).then((r) => {
      body.className = '';
      body.innerHTML = r.svg;
    }, (e) => {
      body.textContent = String((e && e.message) || e);
    });
  }

  dom.transcript.addEventListener('click', (ev) => {
    const card = ev.target.closest && ev.target.closest('.mermaid-card');
    if (card) openDiagramPreview(decodeURIComponent(card.dataset.src || ''));
  });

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
    const content = el('div', 'content');
    block.appendChild(content);
    return block;
  }

  function addMessage(role, content) {
    const block = messageBlock(role);
    if (content) {
      block.querySelector('.content').innerHTML = renderMarkdown(content);
      renderMermaidBlocks(block);
    }
    dom.transcript.appendChild(block);
    scrollToBottom();
    return block;
  }

  function addNote(text) {
    const block = el('div', 'message note');
    block.appendChild(el('div', 'content', text));
    dom.transcript.appendChild(block);
    scrollToBottom();
    return block;
  }

  function imageMime(path) {
    const ext = String(path).split('.').pop().toLowerCase();
    if (ext === 'svg') return 'image/svg+xml';
    if (ext === 'jpg') return 'image/jpeg';
    return 'image/' + ext;
  }

  function addImageBlock(path, prompt) {
    const block = el('div', 'image-block');
    const img = document.createElement('img');
    img.alt = prompt;
    block.appendChild(img);
    block.appendChild(el('div', 'caption', prompt));
    dom.transcript.appendChild(block);
    call('ReadImageBase64', path).then((b64) => {
      img.src = 'data:' + imageMime(path) + ';base64,' + b64;
    }, () => { img.alt = prompt + ' (' + path + ')'; });
    scrollToBottom();
    return block;
  }

  function onError(text) {
    const block = messageBlock('error');
    block.classList.add('error');
    block.querySelector('.role').textContent = 'Error';
    block.querySelector('.content').textContent = String(text);
    dom.transcript.appendChild(block);
    state.streaming = false;
    setComposerEnabled(true);
    scrollToBottom();
  }

  // ---- empty state and composer ----

  function setComposerEnabled(on) {
    const enabled = on && !!state.activeProjectId;
    dom.composer.disabled = !enabled;
    dom.send.disabled = !enabled;
  }

  function updateEmptyState() {
    const has = !!state.activeProjectId;
    dom.emptyState.classList.toggle('hidden', has);
    if (!dom.emptyState.isConnected) dom.transcript.prepend(dom.emptyState);
    dom.composer.placeholder = has ? 'Type a message... (/ for skills)' : 'Select or create a project to start';
    setComposerEnabled(!state.streaming);
  }

  function resizeComposer() {
    dom.composer.style.height = 'auto';
    dom.composer.style.height = Math.min(dom.composer.scrollHeight, 200) + 'px';
  }

  // ---- activity rows ----

  const SPINNER = ['⠋', '⠙', '⠹', '⠸', '⠼', '⠴', '⠦', '⠧'];
  const ACTIVITY_ROWS = {
    thinking: { category: 'thinking', label: 'Thinking' },
    reading: { category: 'files', label: 'Reading files' },
    writing: { category: 'files', label: 'Writing files' },
    searching: { category: 'files', label: 'Searching' },
    executing: { category: 'tools', label: 'Running tools' },
  };
  const IGNORED_MESSAGES = new Set(['tokens', 'batch', 'token']);
  const act = { container: null, row: null, group: null, spinner: null, frame: 0 };

  function activityContainer() {
    if (act.container && act.container.isConnected) return act.container;
    const c = el('div', 'activity-container');
    if (state.streamBlock && state.streamBlock.isConnected) dom.transcript.insertBefore(c, state.streamBlock);
    else dom.transcript.appendChild(c);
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

  function addActivityRow(category, label) {
    completeActiveRow();
    flushToolGroup();
    const row = el('div', 'activity-row running');
    row.dataset.category = category;
    const icon = el('span', 'icon', SPINNER[0]);
    const duration = el('span', 'duration', '');
    row.append(icon, el('span', 'label', label), duration);
    activityContainer().appendChild(row);
    act.frame = 0;
    act.row = { el: row, icon, duration, category, label, start: performance.now() };
    startSpinner();
    scrollToBottom();
  }

  function completeActiveRow(durationMs) {
    if (!act.row) return;
    act.row.icon.textContent = '✔';
    if (durationMs !== undefined) act.row.duration.textContent = formatDuration(durationMs);
    act.row.el.classList.remove('running');
    act.row.el.classList.add('completed');
    act.row = null;
    stopSpinner();
  }

  function flushToolGroup() {
    const g = act.group;
    act.group = null;
    if (!g || g.ops.length === 0) return;
    const n = g.ops.length;
    const row = el('div', 'activity-row completed tool-group');
    const header = el('div', 'tool-group-header');
    const toggle = el('span', 'toggle', '▶');
    header.append(el('span', 'icon', '✔'), el('span', 'label', 'Tools (' + n + (n === 1 ? ' operation' : ' operations') + ')'),
      el('span', 'duration', formatDuration(g.total)), toggle);
    const list = el('div', 'tool-group-list hidden');
    for (const op of g.ops) {
      const line = el('div', 'tool-op ' + (op.success ? 'success' : 'failure'),
        op.name + (op.success ? ' OK' : ' FAILED') + ' (' + Math.round(op.ms) + 'ms)');
      list.appendChild(line);
    }
    header.addEventListener('click', () => {
      const hidden = list.classList.toggle('hidden');
      toggle.textContent = hidden ? '▶' : '▼';
    });
    row.style.flexDirection = 'column';
    row.style.alignItems = 'stretch';
    row.append(header, list);
    activityContainer().appendChild(row);
    scrollToBottom();
  }

  function onActivity(ev) {
    if (!ev) return;
    const type = String(ev.type || '');
    const message = String(ev.message || '');
    if (IGNORED_MESSAGES.has(message.toLowerCase()) || type === 'usage') return;
    if (type === 'done') {
      flushToolGroup();
      completeActiveRow();
      act.container = null;
      return;
    }
    if (type === 'error') {
      completeActiveRow();
      flushToolGroup();
      const row = el('div', 'activity-row completed error-row');
      row.append(el('span', 'icon', '✘'), el('span', 'label', message));
      activityContainer().appendChild(row);
      scrollToBottom();
      return;
    }
    if (type === 'tool_call') {
      if (act.row && act.row.category === 'thinking') completeActiveRow(elapsed());
      if (!act.group) act.group = { ops: [], total: 0, start: performance.now() };
      return;
    }
    if (type === 'thinking' && (message === 'Executando' || message === 'Trabalhando')) {
      if (act.row && act.row.category === 'thinking') completeActiveRow(elapsed());
      return;
    }
    const m = ACTIVITY_ROWS[type];
    if (!m) return;
    if (act.row && act.row.category === m.category) return;
    addActivityRow(m.category, m.label);
  }

  function onToolResult(ev) {
    if (!ev) return;
    if (!act.group) act.group = { ops: [], total: 0, start: performance.now() };
    const ms = Number(ev.duration_ms) || 0;
    act.group.ops.push({ name: String(ev.name || ''), success: !!ev.success, ms });
    act.group.total += ms;
  }

  // ---- the streamed answer ----

  function onToken(chunk) {
    const text = chunk == null ? '' : String(chunk);
    if (!state.streamBlock) {
      flushToolGroup();
      if (act.row && act.row.label !== 'Generating answer') completeActiveRow(elapsed());
      if (!act.row) addActivityRow('generation', 'Generating answer');
      const block = messageBlock('assistant');
      state.streamText = document.createTextNode('');
      block.querySelector('.content').appendChild(state.streamText);
      dom.transcript.appendChild(block);
      state.streamBlock = block;
      state.streamRaw = '';
      state.streamPending = '';
    }
    state.streamRaw += text;
    // Tokens can arrive by the thousand within one task: they reach the page's text once per
    // frame, so each one costs a string append and nothing more.
    state.streamPending += text;
    if (!state.streamFlush) state.streamFlush = requestAnimationFrame(flushStreamText);
  }

  function flushStreamText() {
    state.streamFlush = 0;
    if (state.streamText && state.streamPending) state.streamText.appendData(state.streamPending);
    state.streamPending = '';
    scrollToBottom();
  }

  function onStreamEnd() {
    if (state.streamBlock) {
      const content = state.streamBlock.querySelector('.content');
      content.innerHTML = renderMarkdown(state.streamRaw);
      renderMermaidBlocks(state.streamBlock);
    }
    flushToolGroup();
    if (act.row) completeActiveRow(elapsed());
    act.container = null;
    if (state.streamFlush) cancelAnimationFrame(state.streamFlush);
    state.streamFlush = 0;
    state.streamPending = '';
    state.streamBlock = null;
    state.streamText = null;
    state.streamRaw = '';
    state.streaming = false;
    dropApprovals();
    setComposerEnabled(true);
    if (!dom.composer.disabled) dom.composer.focus();
    loadFiles(state.currentFolder);
    scrollToBottom();
  }

  async function sendMessage() {
    const text = dom.composer.value.trim();
    if (!text || state.streaming || !state.activeProjectId) return;
    hideSkillDropdown();
    addMessage('user', text);
    dom.composer.value = '';
    resizeComposer();
    state.streaming = true;
    setComposerEnabled(false);
    if (hooks.pageCommand && hooks.pageCommand(text)) return;
    try {
      await call('SendMessage', text);
    } catch (e) {
      onError('Failed to send: ' + e);
    }
  }

  // ---- transcript replay ----

  const IMAGE_ENTRY = /^\[image:([^\]]*)\]([\s\S]*)$/;
  const OLD_IMAGE_ENTRY = /^!\[Generated Image\]\(([^)]*)\)([\s\S]*)$/;

  async function loadTranscript() {
    clearTranscript();
    act.container = null;
    let entries = [];
    try {
      entries = (await call('GetTranscript')) || [];
    } catch (e) {
      entries = [];
    }
    for (const entry of entries) {
      const role = String(entry.role || '');
      const content = String(entry.content || '');
      if (role !== 'assistant' || !content) {
        addMessage(role, content);
        continue;
      }
      const m = IMAGE_ENTRY.exec(content) || OLD_IMAGE_ENTRY.exec(content);
      if (m) addImageBlock(m[1], m[2].trim());
      else addMessage('assistant', content);
    }
    updateEmptyState();
  }

  // ---- skills and the composer's dropdown ----

  async function loadSkills() {
    const [skills, disabled] = await Promise.all([
      call('LoadSkills').catch(() => null),
      call('GetDisabledSkills').catch(() => null),
    ]);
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

  function showSkillDropdown(query) {
    const matches = skillMatches(query);
    if (matches.length === 0) {
      hideSkillDropdown();
      return;
    }
    dom.skillDropdown.replaceChildren();
    state.skillSel = -1;
    for (const s of matches) {
      const row = el('div', 'skill-item');
      row.dataset.name = s.name;
      row.append(el('span', 'skill-name', '/' + s.name), el('span', 'skill-desc', String(s.description || '')));
      row.addEventListener('mousedown', (ev) => {
        ev.preventDefault();
        chooseSkill(s.name);
      });
      dom.skillDropdown.appendChild(row);
    }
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
    if (hooks.templateInput && hooks.templateInput(text)) {
      hideSkillDropdown();
      return;
    }
    if (text.startsWith('/') && !/\s/.test(text)) showSkillDropdown(text.slice(1));
    else hideSkillDropdown();
  }

  function onComposerKey(ev) {
    const open = !dom.skillDropdown.classList.contains('hidden');
    if (open) {
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        moveSkillSelection(ev.key === 'ArrowDown' ? 1 : -1);
        return;
      }
      const rows = skillRows();
      if (ev.key === 'Tab' || (ev.key === 'Enter' && state.skillSel >= 0)) {
        ev.preventDefault();
        const row = rows[state.skillSel >= 0 ? state.skillSel : 0];
        if (row) chooseSkill(row.dataset.name);
        return;
      }
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        hideSkillDropdown();
        return;
      }
    }
    if (ev.key === 'Enter' && !ev.shiftKey) {
      ev.preventDefault();
      sendMessage();
    }
  }

  dom.composer.addEventListener('input', onComposerInput);
  dom.composer.addEventListener('keydown', onComposerKey);
  dom.composer.addEventListener('blur', () => setTimeout(hideSkillDropdown, 150));
  dom.send.addEventListener('click', () => sendMessage());

  // ---- projects ----

  function loadFiles(folder) {
    state.currentFolder = folder || '';
    if (!state.activeProjectId) {
      dom.filePanel.classList.add('hidden');
      return;
    }
    if (hooks.loadFiles) hooks.loadFiles(state.currentFolder);
  }

  function markActiveProject() {
    dom.projectList.querySelectorAll('.project-item').forEach((row) => {
      row.classList.toggle('active', row.dataset.id === state.activeProjectId);
    });
  }

  async function loadProjects() {
    let projects = [];
    try {
      projects = (await call('ListProjects')) || [];
    } catch (e) {
      projects = [];
    }
    dom.projectList.replaceChildren();
    if (projects.length === 0) {
      dom.projectList.appendChild(el('div', 'project-hint', 'Click + to create a project'));
      dom.filePanel.classList.add('hidden');
      state.activeProjectId = '';
      updateEmptyState();
      return;
    }
    for (const p of projects) {
      const row = el('div', 'project-item');
      row.dataset.id = p.id;
      row.appendChild(el('span', 'project-name', String(p.name)));
      if (!p.has_workspace) row.appendChild(el('span', 'project-marker', '(no .solvaren)'));
      const remove = el('button', 'icon-btn project-remove', '✕');
      remove.title = 'Remove project';
      remove.addEventListener('click', (ev) => {
        ev.stopPropagation();
        askRemoveProject(p);
      });
      row.appendChild(remove);
      row.addEventListener('click', () => {
        if (p.id !== state.activeProjectId) selectProject(p.id);
      });
      dom.projectList.appendChild(row);
    }
    let active = '';
    try {
      active = (await call('GetActiveProjectID')) || '';
    } catch (e) {
      active = '';
    }
    if (active && projects.some((p) => p.id === active)) {
      state.activeProjectId = active;
      markActiveProject();
      await loadTranscript();
      loadFiles('');
      loadSkills();
    } else {
      state.activeProjectId = '';
      markActiveProject();
    }
    updateEmptyState();
  }

  async function selectProject(id) {
    closePreview();
    try {
      await call('SelectProject', id);
    } catch (e) {
      return;  // the old project stays active
    }
    state.activeProjectId = id;
    markActiveProject();
    updateEmptyState();
    loadFiles('');
  }

  function openNewProjectDialog() {
    dom.newProjectName.value = '';
    dom.newProject.classList.remove('hidden');
    dom.newProjectName.focus();
  }

  async function createProject() {
    const name = dom.newProjectName.value.trim();
    if (!name || dom.newProjectCreate.disabled) return;
    dom.newProjectCreate.disabled = true;
    dom.newProjectCreate.textContent = 'Creating...';
    try {
      await call('CreateProject', name);
      dom.newProject.classList.add('hidden');
      await loadProjects();
    } catch (e) {
      onError('Failed to create project: ' + e);
    } finally {
      dom.newProjectCreate.disabled = false;
      dom.newProjectCreate.textContent = 'Create';
    }
  }

  $('new-project-btn').addEventListener('click', openNewProjectDialog);
  dom.newProjectCreate.addEventListener('click', createProject);
  $('new-project-cancel').addEventListener('click', () => dom.newProject.classList.add('hidden'));
  dom.newProjectName.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      createProject();
    }
  });

  function closeConfirm() {
    dom.confirm.classList.add('hidden');
    dom.confirmTitle.textContent = 'Delete File';
    state.pendingRemoval = null;
  }

  function askRemoveProject(p) {
    state.pendingRemoval = { id: p.id, name: String(p.name) };
    dom.confirmTitle.textContent = 'Remove Project';
    dom.confirmText.textContent = 'Remove project "' + p.name + '"? (Files on disk are NOT deleted)';
    dom.confirm.classList.remove('hidden');
  }

  async function confirmRemoveProject() {
    const pending = state.pendingRemoval;
    if (!pending) return;
    try {
      await call('DeleteProject', pending.id);
    } catch (e) {
      closeConfirm();
      onError('Failed to remove project: ' + e);
      return;
    }
    closeConfirm();
    if (pending.id === state.activeProjectId) {
      state.activeProjectId = '';
      state.currentFolder = '';
      dom.filePanel.classList.add('hidden');
      closePreview();
      clearTranscript();
    }
    await loadProjects();
  }

  $('confirm-cancel').addEventListener('click', closeConfirm);
  $('confirm-delete').addEventListener('click', () => {
    if (state.pendingRemoval) confirmRemoveProject();
  });

  // ---- PDF documents ----

  // The one way the page opens a PDF: with the embedded worker and without font code evaluation
  // (PDF files come from the project and the web, and the page's methods can delete files). The
  // library is loaded with the first PDF.
  function openPdfDocument(bytes) {
    return loadLibrary('pdfjs').then((pdfjsLib) => {
      pdfjsLib.GlobalWorkerOptions.workerSrc = '/pdf.worker.min.js';
      return pdfjsLib.getDocument({ data: bytes, isEvalSupported: false }).promise;
    }, () => Promise.reject('PDF.js not loaded.'));
  }

  // ---- preview panel frame ----

  function showPreview(title, node) {
    dom.previewTitle.textContent = title;
    dom.previewContent.replaceChildren(node);
    dom.previewSheets.classList.add('hidden');
    dom.previewSheets.replaceChildren();
    dom.previewPanel.classList.remove('hidden');
    dom.resizeHandle.classList.remove('hidden');
    dom.app.classList.add('with-preview');
  }

  function previewOpen() {
    return !dom.previewPanel.classList.contains('hidden');
  }

  function closePreview() {
    dom.previewPanel.classList.add('hidden');
    dom.resizeHandle.classList.add('hidden');
    dom.app.classList.remove('with-preview');
    state.previewPath = '';
    state.previewContext = '';
    dom.previewContent.replaceChildren();
    dom.previewSheets.replaceChildren();
    dom.fileTree.querySelectorAll('.highlight').forEach((e) => e.classList.remove('highlight'));
  }

  $('preview-close-btn').addEventListener('click', closePreview);

  // ---- approval dialog ----

  // Several calls of one batch may ask at once: each request waits in turn, so none is lost
  // behind another and every one is answered from the page.
  function showApproval() {
    const req = state.approvals[0];
    if (!req) {
      dom.approval.classList.add('hidden');
      return;
    }
    $('approval-tool').textContent = 'Tool: ' + req.tool;
    $('approval-description').textContent = req.description;
    $('approval-risk').textContent = 'Risk: ' + req.risk;
    dom.approval.classList.remove('hidden');
  }

  function onApprovalRequest(req) {
    if (!req) return;
    const id = String(req.id || '');
    if (!id || state.approvals.some((a) => a.id === id)) return;
    state.approvals.push({ id, tool: String(req.tool || ''), description: String(req.description || ''),
      risk: String(req.risk || '') });
    if (state.approvals.length === 1) showApproval();
  }

  function answerApproval(approved) {
    const req = state.approvals.shift();
    showApproval();
    if (req) call('ApproveAction', req.id, approved).catch(() => {});
  }

  // A finished answer has no request left waiting (its run could not end before they were
  // answered, or denied when its project was left): whatever is still queued is stale.
  function dropApprovals() {
    state.approvals = [];
    showApproval();
  }

  $('approval-approve').addEventListener('click', () => answerApproval(true));
  $('approval-deny').addEventListener('click', () => answerApproval(false));

  // ---- page-wide keys, context menu, floating copy button ----

  function editable(target) {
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
    resizeComposer();
    flashFloating($('floating-quote-btn'), 'Quoted!', '@ Quote');
  });

  // ---- window events ----

  function onFilesChanged() {
    state.filesChanged += 1;
    document.body.dataset.filesChanged = String(state.filesChanged);
    loadFiles(state.currentFolder);
  }

  function subscribe() {
    if (!shell) return;
    shell.on('token', onToken);
    shell.on('stream_end', onStreamEnd);
    shell.on('activity', onActivity);
    shell.on('tool_result', onToolResult);
    shell.on('approval_request', onApprovalRequest);
    shell.on('error', (text) => onError(text));
    shell.on('project_switched', () => {
      loadTranscript();
      loadSkills();
      closePreview();
    });
    shell.on('runtime_progress', (p) => {
      const h = hooks.onEvent.runtime_progress;
      if (h) h(p);
    });
    shell.on('files_changed', onFilesChanged);
  }

  // ---- start-up ----

  async function start() {
    subscribe();
    if (!App) {
      document.body.dataset.ready = '1';
      return;
    }
    for (const step of hooks.onStartup) {
      try { await step(); } catch (e) { console.error(String(e)); }
    }
    if (has('GetShowHiddenFiles')) state.showHidden = !!(await call('GetShowHiddenFiles').catch(() => false));
    if (has('IsPluginEnabled')) state.diagramsOn = (await call('IsPluginEnabled', 'mermaid-diagrams').catch(() => true)) !== false;
    try {
      const v = await call('GetVersions');
      $('versions').textContent = 'dsk/' + (v.desktop || '?') + ' · eng/' + (v.engine || '?') + ' · ' + (v.codename || '—');
    } catch (e) { /* no versions shown */ }

    let needsKey = false;
    try {
      needsKey = !!(await call('CheckNeedsApiKey'));
    } catch (e) {
      needsKey = false;
    }
    if (needsKey) {
      if (hooks.openSetup) hooks.openSetup();
    } else {
      await loadProjects();
      if (has('GetUserInfo')) {
        try {
          const info = (await call('GetUserInfo')) || {};
          state.userName = String(info.name || '');
          dom.userName.textContent = state.userName || 'User';
          dom.userOrg.textContent = String(info.organization || '');
          dom.userOrg.classList.toggle('hidden', !info.organization);
        } catch (e) { /* keep "User" */ }
      }
    }
    updateEmptyState();
    document.body.dataset.ready = '1';
  }

  // Other page scripts loaded after this one add their hooks first.
  setTimeout(start, 0);
})();
