// The chat page in headless Chromium against the test bridge with the scripted engine: a project
// made from the page, a streamed answer rendered safely (Markdown bold as <strong>, the model's
// raw HTML as text, diagrams without script), activity rows, the approval dialog answered with
// Deny, two approvals at once shown in turn (and denied when the window closes), a long answer
// stopped with Escape, the transcript replayed after a reload, and the errors of bad input.
//   node chat_page.test.mjs <solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { rmSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  check, finish, loadChromium, launch, startBridge, shutdownBridge, openPage, sleep, stop, idle, send, scratchDir,
} from './chat_lib.mjs';

const [bridgeBin, playwrightDir] = process.argv.slice(2);

const SCRIPT = {
  replies: [
    { match: 'write', steps: [
      { activity: { type: 'thinking', status: 'running', message: 'Pensando', detail: '' } },
      { activity: { type: 'usage', status: 'success', message: 'tokens', detail: '1,2' } },
      { activity: { type: 'tool_call', status: 'pending', message: 'batch', detail: '1' } },
      { approval: { tool: 'Write', description: 'write notes.md', risk: '' }, approved: 'Written.', denied: 'Not written: denied.' },
      { tool_result: { name: 'Write', success: false, output: '', error: 'denied', duration_ms: 3 } },
      { activity: { type: 'writing', status: 'running', message: 'escrevendo', detail: 'notes.md' } },
      { activity: { type: 'done', status: 'success', message: 'Concluído', detail: '' } },
    ] },
    { match: 'long', steps: [{ token: 'tick ', repeat: 3000, sleep_ms: 10 }] },
    { match: 'broken', steps: [{ token: 'Before.\n```mermaid\ngraph TD\n  A -->> ]] B\n```\nAfter.' }] },
    { match: 'unseen', steps: [
      { approval: { tool: 'Write\u{E0041}', description: 'write docs/notes.md\u{E0041}\nbecause\u200b\ufe0f', risk: 'high\u3164' },
        approved: 'Written.', denied: 'Not written: denied.' },
    ] },
    { match: 'diagram', steps: [
      { token: 'Here:\n```mermaid\ngraph TD\n  A["<img src=x onerror=window.__pwned=1>"] --> B[<b>bold</b>]\n' },
      { token: '  click A "javascript:window.__pwned=2"\n```\nend' },
    ] },
    { match: 'fail', error: 'LLM client not initialized: no key' },
    { match: 'rows', steps: [
      { activity: { type: 'thinking', status: 'running', message: 'Pensando', detail: '' } },
      { activity: { type: 'reading', status: 'running', message: 'lendo', detail: 'a' } },
      { activity: { type: 'reading', status: 'running', message: 'lendo', detail: 'b' } },
      { activity: { type: 'writing', status: 'running', message: 'escrevendo', detail: 'c' } },
      { activity: { type: 'executing', status: 'running', message: 'Batch', detail: '' } },
      { activity: { type: 'executing', status: 'running', message: 'executando', detail: 'ls' } },
      { activity: { type: 'tool_call', status: 'pending', message: 'Execute', detail: '' } },
      { tool_result: { name: 'Execute', success: true, output: 'ok', error: '', duration_ms: 1500 } },
      { token: 'rows done' },
    ] },
    // The engine's word of the end can overtake the answer's text, which travels apart.
    { match: 'ahead', steps: [
      { activity: { type: 'thinking', status: 'running', message: 'Pensando', detail: '' } },
      { activity: { type: 'done', status: 'success', message: 'Concluído', detail: '' } },
      { token: 'words after the end' },
    ] },
    { match: 'twice', steps: [
      { approvals: [{ tool: 'Write', description: 'write a.txt', risk: '' }, { tool: 'Execute', description: 'execute ls', risk: 'high' }] },
      { token: 'both answered' },
    ] },
  ],
  default: { steps: [
    { activity: { type: 'thinking', status: 'running', message: 'Pensando', detail: '' } },
    { activity: { type: 'reading', status: 'running', message: 'lendo', detail: 'a.txt' } },
    { tool_result: { name: 'Read', success: true, output: 'x', error: '', duration_ms: 40 } },
    { tool_result: { name: 'Grep', success: true, output: 'x', error: '', duration_ms: 60 } },
    { token: 'Hello ' },
    { token: '**bold** and <b>raw</b> ' },
    { token: '<script>window.__pwned=3</script> `code <i>`' },
  ] },
};

// The full name the password database holds for this user (its GECOS field up to the first comma).
function systemFullName() {
  const uid = String(os.userInfo().uid);
  for (const line of readFileSync('/etc/passwd', 'utf8').split('\n')) {
    const f = line.split(':');
    if (f[2] === uid) return (f[4] || '').split(',')[0].trim();
  }
  return '';
}

function records(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

async function waitRecord(file, pred, ms = 5000) {
  const t0 = Date.now();
  while (Date.now() - t0 < ms) {
    const r = records(file).find(pred);
    if (r) return r;
    await sleep(50);
  }
  return null;
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const home = scratchDir('solvaren-chat-e2e-');
  const scriptFile = path.join(home, 'engine.json');
  const recordFile = path.join(home, 'engine.jsonl');
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  const b = await startBridge(bridgeBin, ['--fake-engine', scriptFile, '--engine-record', recordFile], home);
  const browser = await launch(chromium, exe);
  let leftWaiting = -1;
  try {
    let { page, errors } = await openPage(browser, b);
    const ui = () => page.evaluate(() => ({
      empty: !document.getElementById('empty-state').classList.contains('hidden'),
      composer: document.getElementById('composer').disabled,
      send: document.getElementById('send-btn').disabled,
      placeholder: document.getElementById('composer').placeholder,
      hint: document.getElementById('project-list').textContent,
    }));
    let s = await ui();
    check(s.empty && s.composer && s.send && s.placeholder === 'Select or create a project to start',
      'without a project the empty state shows and the composer is disabled', s);
    check(s.hint === 'Click + to create a project', 'an empty project list shows the hint', s.hint);

    // The page's own helpers: the Markdown subset, sizes and durations.
    const md = await page.evaluate(() => {
      const P = window.solvarenPage;
      const cases = [
        '', '**b** and *i*', '# Title\n- item', '```js\nlet a = 1 < 2;\n```', 'a `x*y*z` b',
        '<img src=x onerror=alert(1)>', 'graph TD\n', 'text\ngraph TD\n  A-->B\n  B-->C\nafter',
      ].map((t) => P.renderMarkdown(t));
      P.state.diagramsOn = false;
      const off = P.renderMarkdown('```mermaid\ngraph TD\n  A-->B\n```');
      P.state.diagramsOn = true;
      return { cases, off, sizes: [1023, 1536, 1048576, 5 * 1024 ** 4].map(P.humanFileSize),
        durations: [999, 1500, 0].map(P.formatDuration) };
    });
    check(md.cases[0] === '' && md.cases[1] === '<strong>b</strong> and <em>i</em>' && md.cases[2] === '# Title\n- item',
      'bold and italic convert; headings and lists stay as typed', md.cases.slice(0, 3));
    check(md.cases[3] === '<pre><code class="lang-js">let a = 1 &lt; 2;\n</code></pre>' && md.cases[4] === 'a <code>x*y*z</code> b',
      'code blocks keep their language class and escaped text; nothing converts inside code', md.cases.slice(3, 5));
    check(md.cases[5] === '&lt;img src=x onerror=alert(1)&gt;', 'mark-up from the model is escaped', md.cases[5]);
    check(md.cases[6] === 'graph TD\n' && md.cases[7].startsWith('text\n<div class="mermaid-card"') && md.cases[7].endsWith('\nafter'),
      'an unfenced diagram of two lines or more becomes a card; one line stays text', [md.cases[6], md.cases[7]]);
    check(md.off === '<pre><code class="lang-mermaid">graph TD\n  A--&gt;B\n</code></pre>', 'with diagrams off a mermaid block is code', md.off);
    // Prose stays prose: a diagram begins only with a keyword that is the first word of a line,
    // and an asterisk opens emphasis only before a non-blank and closes it only after one.
    // [what, text, the HTML without its diagram cards, the cards' sources]
    const PROSE = [
      ['a keyword at the end of a longer word before indented lines is text',
        'Here is the last paragraph\n    with an indented continuation line\n\nand the end: 2 * 3 * 4 = 24.',
        'Here is the last paragraph\n    with an indented continuation line\n\nand the end: 2 * 3 * 4 = 24.', []],
      ['a keyword that is not its line\'s first word is text', 'Draw the graph TD\n  A-->B', 'Draw the graph TD\n  A--&gt;B', []],
      ['a longer word beginning with a keyword is text', 'graphs\n  are drawn', 'graphs\n  are drawn', []],
      ['a keyword ending a line of prose is text', 'Serve the pie\n  while warm', 'Serve the pie\n  while warm', []],
      ['a keyword beginning a line inside the text starts a diagram', 'text\ngraph TD\n  A-->B\nafter', 'text\n\nafter', ['graph TD\n  A-->B']],
      ['a keyword beginning the text starts a diagram', 'sequenceDiagram\n  A->>B: hi', '\n\n', ['sequenceDiagram\n  A->>B: hi']],
      ['lone asterisks between blanks stay as typed', '2 * 3 * 4 = 24', '2 * 3 * 4 = 24', []],
      ['lone double asterisks between blanks stay as typed', '2 ** 3 ** 4', '2 ** 3 ** 4', []],
      ['an asterisk after a blank closes nothing', 'x *y * z', 'x *y * z', []],
      ['single asterisks around words make italics', 'a *b* c', 'a <em>b</em> c', []],
      ['blanks inside the emphasis are kept', '*a * b*', '<em>a * b</em>', []],
      ['double asterisks around words make bold, each pair its own', '**bold** and **more**', '<strong>bold</strong> and <strong>more</strong>', []],
      ['double asterisks with blanks inside their ends stay as typed', '** not bold **', '** not bold **', []],
      ['three asterisks make bold italics', '***both***', '<em><strong>both</strong></em>', []],
      ['an asterisk next to a double one opens nothing', 'a ***', 'a ***', []],
    ];
    const prose = await page.evaluate((cases) => cases.map(([, text]) => {
      const d = document.createElement('div');
      d.innerHTML = window.solvarenPage.renderMarkdown(text);
      const cards = [...d.querySelectorAll('.mermaid-card')].map((c) => {
        c.remove();
        return decodeURIComponent(c.dataset.src);
      });
      return { html: d.innerHTML, cards };
    }), PROSE);
    PROSE.forEach(([what, , html, cards], i) => {
      check(prose[i].html === html && JSON.stringify(prose[i].cards) === JSON.stringify(cards), what, prose[i]);
    });
    check(JSON.stringify(md.sizes) === JSON.stringify(['1023 B', '1.5 KB', '1.0 MB', '5120.0 GB']) &&
      JSON.stringify(md.durations) === JSON.stringify(['999ms', '1.5s', '0ms']), 'file sizes and durations', md);

    // PDFs open through the page's one helper, with the embedded worker.
    const pdf = await page.evaluate(async () => {
      const text = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n' +
        '2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n' +
        '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n' +
        'trailer<</Root 1 0 R>>\n%%EOF\n';
      try {
        const doc = await window.solvarenPage.openPdfDocument(new TextEncoder().encode(text));
        const lib = window.pdfjsLib;  // loaded by the helper with the first PDF
        // The library's own record of how the document was opened (not a public field).
        const params = doc._transport && doc._transport._params;
        return { pages: doc.numPages, worker: lib.GlobalWorkerOptions.workerSrc,
          evalSupported: params ? params.isEvalSupported : 'unknown' };
      } catch (e) {
        return { error: String(e && e.message || e) };
      }
    });
    check(pdf.pages === 1 && pdf.worker === '/pdf.worker.min.js' && pdf.evalSupported === false,
      'a PDF opens with the embedded worker and without font code evaluation', pdf);

    // A project from the page: bad names first, then a real one.
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', '../x');
    await page.click('#new-project-create');
    await page.waitForSelector('.message.error');
    const bad = await page.evaluate(() => ({
      text: document.querySelector('.message.error .content').textContent,
      open: !document.getElementById('new-project-dialog').classList.contains('hidden'),
      button: document.getElementById('new-project-create').textContent,
    }));
    check(bad.text === 'Failed to create project: invalid project name' && bad.open && bad.button === 'Create',
      'a name that would leave the projects folder is refused and the dialog stays', bad);
    await page.fill('#new-project-name', 'My Project!');
    await page.press('#new-project-name', 'Enter');
    await page.waitForSelector('.project-item.active');
    // The list marks the new project before its chat is read; the composer unlocks once it is.
    await idle(page);
    s = await ui();
    const proj = await page.evaluate(() => ({
      name: document.querySelector('.project-item.active .project-name').textContent,
      marker: !!document.querySelector('.project-item.active .project-marker'),
      dialog: document.getElementById('new-project-dialog').classList.contains('hidden'),
    }));
    check(proj.name === 'My Project!' && !proj.marker && proj.dialog, 'the created project is listed as active with its workspace', proj);
    check(!s.empty && !s.composer && s.placeholder === 'Type a message... (/ for skills)', 'a project unlocks the composer', s);
    const sw = await waitRecord(recordFile, (r) => r.op === 'switch_workspace');
    check(sw && sw.path === path.join(home, '.solvaren-desktop/projects/my-project'), 'the engine switched to the new folder', sw);
    check(!!(await waitRecord(recordFile, (r) => r.op === 'init' && r.args[0] === 'default')), 'the engine made the default files');

    // Blanks send nothing; the skill dropdown filters, wraps and completes.
    await page.fill('#composer', '   \n  ');
    await page.press('#composer', 'Enter');
    // The chat's first-frame kit (drawn once under a cover, then removed) is no message.
    const blank = await page.evaluate(() => ({ streaming: window.solvarenPage.state.streaming,
      blocks: [...document.querySelectorAll('.message')].filter((m) => !m.closest('.chat-kit')).length,
      disabled: document.getElementById('composer').disabled }));
    check(!blank.streaming && blank.blocks === 0 && !blank.disabled, 'a composer of blanks sends nothing', blank);
    await page.evaluate(async () => {
      // The project's own skills are read once it opens; that reading ends (or is passed by this
      // one) before the test's list takes their place.
      await window.solvarenPage.loadSkills();
      const st = window.solvarenPage.state;
      st.skills = [{ name: 'skill-alpha', description: 'A' }, { name: 'beta-sk', description: 'B' },
        { name: 'gamma', description: 'G' }, { name: 'Skip-Me', description: 'S' }];
      st.disabledSkills = new Set(['Skip-Me']);
    });
    await page.fill('#composer', '');
    await page.type('#composer', '/SK');
    const rows = await page.$$eval('#skill-dropdown .skill-name', (els) => els.map((e) => e.textContent));
    check(JSON.stringify(rows) === JSON.stringify(['/skill-alpha', '/beta-sk']), 'the dropdown lists enabled skills containing the query', rows);
    await page.press('#composer', 'ArrowUp');
    await page.press('#composer', 'Enter');
    const chosen = await page.evaluate(() => ({ text: document.getElementById('composer').value,
      hidden: document.getElementById('skill-dropdown').classList.contains('hidden') }));
    check(chosen.text === '/beta-sk ' && chosen.hidden, 'ArrowUp from none picks the last row and Enter completes it', chosen);
    await page.fill('#composer', '');

    // A streamed answer rendered safely.
    await send(page, 'hi there');
    await idle(page);
    const ans = await page.evaluate(() => {
      const blocks = document.querySelectorAll('.message[data-role="assistant"]');
      const c = blocks[blocks.length - 1].querySelector('.content');
      const rows = Array.from(document.querySelectorAll('.activity-row')).map((r) => ({
        label: r.querySelector('.label').textContent, done: r.classList.contains('completed'),
        icon: r.querySelector('.icon').textContent, dur: (r.querySelector('.duration') || {}).textContent,
      }));
      return { html: c.innerHTML, text: c.textContent, strong: c.querySelectorAll('strong').length,
        b: c.querySelectorAll('b').length, script: c.querySelectorAll('script').length, pwned: window.__pwned,
        role: blocks[blocks.length - 1].querySelector('.role').textContent, rows,
        user: document.querySelector('.message[data-role="user"] .role').textContent };
    });
    check(ans.strong === 1 && ans.html.includes('<strong>bold</strong>'), 'Markdown bold becomes <strong>', ans.html);
    check(ans.b === 0 && ans.text.includes('<b>raw</b>'), 'raw <b> from the model shows as text', ans.text);
    check(ans.script === 0 && ans.pwned === undefined && ans.html.includes('<code>code &lt;i&gt;</code>'),
      'no script from the model runs; inline code stays escaped', ans.html);
    check(ans.role === 'Solvaren' && ans.user === (systemFullName() || 'User'),
      'role lines read Solvaren and the user\'s full name (User without one)', [ans.role, ans.user]);
    const labels = ans.rows.map((r) => r.label);
    check(JSON.stringify(labels) === JSON.stringify(['Thinking', 'Reading files', 'Tools (2 operations)', 'Generating answer']),
      'activity rows: thinking, reading, one tools row, generating', labels);
    const tools = ans.rows[2] || {};
    check(tools.dur === '100ms' && ans.rows.every((r) => r.done && r.icon === '✔'), 'every row is completed; the tools row sums 100ms', ans.rows);

    // The approval dialog, answered with Deny.
    await send(page, 'please write notes');
    await page.waitForSelector('#approval-dialog:not(.hidden)');
    const dlg = await page.evaluate(() => ({
      title: document.querySelector('#approval-dialog h3').textContent,
      tool: document.getElementById('approval-tool').textContent,
      desc: document.getElementById('approval-description').textContent,
      risk: document.getElementById('approval-risk').textContent,
    }));
    check(dlg.title === 'Approval Required' && dlg.tool === 'Tool: Write' && dlg.desc === 'write notes.md' && dlg.risk === 'Risk: ',
      'the approval dialog shows the tool, the description and the risk', dlg);
    await page.click('#approval-deny');
    const denied = await waitRecord(recordFile, (r) => r.op === 'approval');
    check(denied && denied.approved === false && denied.tool === 'Write', 'Deny reaches the engine as false', denied);
    await idle(page);
    const afterDeny = await page.evaluate(() => {
      const blocks = document.querySelectorAll('.message[data-role="assistant"]');
      // Observer events and text chunks travel apart, so the rows may fall into one container
      // or two; the tools row is somewhere after the user's message.
      return { text: blocks[blocks.length - 1].textContent, hidden: document.getElementById('approval-dialog').classList.contains('hidden'),
        failed: Array.from(document.querySelectorAll('.tool-op.failure')).map((l) => l.textContent) };
    });
    check(afterDeny.hidden && afterDeny.text.includes('Not written: denied.'), 'the answer continues after the denial', afterDeny);
    check(JSON.stringify(afterDeny.failed) === JSON.stringify(['Write FAILED (3ms)']), 'the tools row lists the failed call', afterDeny);

    // Nothing in an approval hides: a tag character, a zero-width space, a variation selector and
    // a Hangul filler are written out in the tool, the description (its lines kept) and the risk.
    await send(page, 'the unseen one');
    await page.waitForSelector('#approval-dialog:not(.hidden)');
    const unseen = await page.evaluate(() => ({
      tool: document.getElementById('approval-tool').textContent,
      desc: document.getElementById('approval-description').textContent,
      risk: document.getElementById('approval-risk').textContent,
    }));
    check(unseen.tool === 'Tool: Write\\U000e0041' && unseen.desc === 'write docs/notes.md\\U000e0041\nbecause\\u200b\\ufe0f' &&
      unseen.risk === 'Risk: high\\u3164', 'the approval dialog writes out every hidden character', unseen);
    await page.click('#approval-deny');
    await idle(page);

    // A long answer stopped with Escape (the page's stop control).
    await send(page, 'a long answer please');
    await page.waitForFunction(() => {
      const b = document.querySelectorAll('.message[data-role="assistant"]');
      return b.length && b[b.length - 1].textContent.includes('tick tick tick');
    }, null, { timeout: 30000 });
    await page.keyboard.press('Escape');
    await idle(page);
    const cancelled = await waitRecord(recordFile, (r) => r.op === 'cancelled');
    const longText = await page.evaluate(() => {
      const b = document.querySelectorAll('.message[data-role="assistant"]');
      return b[b.length - 1].querySelector('.content').textContent;
    });
    check(!!cancelled && longText.length < 3000 * 5, 'Escape stops the answer; the partial text stays', longText.length);

    // A diagram from the model renders in strict mode: no script from its labels or links.
    await send(page, 'draw a diagram');
    await idle(page);
    await page.waitForFunction(() => {
      const cards = document.querySelectorAll('.mermaid-card');
      return cards.length && cards[cards.length - 1].querySelector('.mermaid-thumb').childElementCount > 0;
    }, null, { timeout: 30000 });
    await page.evaluate(() => document.querySelectorAll('.mermaid-card')[0].click());
    await page.waitForFunction(() => !!document.querySelector('#preview-content svg'), null, { timeout: 30000 })
      .catch(() => {});
    const dia = await page.evaluate(async () => {
      const card = document.querySelectorAll('.mermaid-card')[0];
      const svg = document.querySelector('#preview-content svg');
      return { thumbSvg: !!card.querySelector('.mermaid-thumb svg'), pwned: window.__pwned,
        title: document.getElementById('preview-title').textContent, previewSvg: !!svg,
        handlers: svg ? Array.from(svg.querySelectorAll('*')).flatMap((e) => Array.from(e.attributes))
          .filter((a) => /^on/i.test(a.name)).length : -1,
        js: svg ? svg.outerHTML.includes('javascript:') : true };
    });
    check(dia.thumbSvg && dia.previewSvg && dia.title === 'Mermaid Diagram', 'the diagram card renders and opens the preview', dia);
    await sleep(300);
    check(dia.pwned === undefined && (await page.evaluate(() => window.__pwned)) === undefined && dia.handlers === 0 && !dia.js,
      'diagram text from the model runs no script', dia);
    await page.keyboard.press('Escape');
    check(!(await page.isVisible('#preview-panel')), 'Escape closes the preview when nothing streams');

    // A diagram the library cannot read: its error stays inside its card and its preview; the
    // page gains nothing outside them and never scrolls as a whole.
    const bodyBefore = await page.evaluate(() => document.body.childElementCount);
    await send(page, 'a broken diagram');
    await idle(page);
    await page.waitForFunction(() => {
      const cards = document.querySelectorAll('.mermaid-card');
      return cards.length === 2 && cards[1].querySelector('.mermaid-thumb').childElementCount > 0;
    }, null, { timeout: 30000 });
    await page.evaluate(() => document.querySelectorAll('.mermaid-card')[1].click());
    await page.waitForFunction(() => document.getElementById('preview-content').textContent !== 'Rendering...', null, { timeout: 30000 });
    await page.click('#composer');
    await sleep(300);
    const broken = await page.evaluate((before) => {
      const card = document.querySelectorAll('.mermaid-card')[1];
      const d = document.scrollingElement;
      const outside = [...document.body.querySelectorAll('*')].filter((e) => e.closest('#app') === null &&
        !e.closest('.overlay, #floating-copy') && e.tagName !== 'SCRIPT').map((e) => e.tagName + '#' + e.id);
      return { thumb: card.querySelector('.mermaid-thumb').innerHTML, preview: document.getElementById('preview-content').textContent,
        children: document.body.childElementCount - before, outside, scroll: [d.scrollTop, d.scrollHeight - d.clientHeight],
        app: document.getElementById('app').scrollTop };
    }, bodyBefore);
    check(broken.thumb === '<pre class="muted">graph TD\n  A --&gt;&gt; ]] B</pre>', 'a diagram that cannot be drawn shows its source in its card', broken.thumb);
    check(broken.preview.length > 0 && broken.preview !== 'Rendering...', 'its full view shows the library\'s error', broken.preview);
    check(broken.children === 0 && broken.outside.length === 0, 'the library leaves nothing of its own in the page', broken);
    check(broken.scroll[0] === 0 && broken.scroll[1] <= 0 && broken.app === 0, 'the page neither scrolls nor can be scrolled as a whole', broken.scroll);
    await page.keyboard.press('Escape');

    // A stream that cannot start: an error block, the composer unlocked.
    await send(page, 'this will fail');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.message.error'))
      .some((e) => e.textContent.includes('LLM client')), null, { timeout: 30000 });
    const err = await page.evaluate(() => Array.from(document.querySelectorAll('.message.error')).pop().textContent);
    check(err === 'ErrorLLM client not initialized: no key', 'an engine that cannot start shows an error block', err);
    await idle(page);

    // A second message while streaming is dropped by the program.
    const dropped = await page.evaluate(async () => {
      const App = window.desktop.App;
      await App.SendMessage('a long second one');
      await App.SendMessage('dropped one');
      await new Promise((r) => setTimeout(r, 200));
      await App.CancelStream();
      const t = await App.GetTranscript();
      return t.map((e) => e.content).filter((c) => c === 'dropped one').length;
    });
    check(dropped === 0, 'a message sent while streaming is dropped', dropped);
    await idle(page);

    // Rows: steps of one kind share a row, ignored messages add none, tools collapse into one.
    await send(page, 'show rows');
    await idle(page);
    const rowLabels = await page.evaluate(() => {
      const c = Array.from(document.querySelectorAll('.activity-container')).pop();
      return Array.from(c.querySelectorAll('.activity-row')).map((r) =>
        r.querySelector('.label').textContent + '|' + (r.querySelector('.duration') ? r.querySelector('.duration').textContent : ''));
    });
    check(JSON.stringify(rowLabels.map((l) => l.split('|')[0])) ===
      JSON.stringify(['Thinking', 'Reading files', 'Running tools', 'Tools (1 operation)', 'Generating answer']),
      'activity rows merge by kind and collapse the tools', rowLabels);
    check(rowLabels[3] === 'Tools (1 operation)|1.5s', 'one tool result gives the singular and its duration', rowLabels[3]);

    // The word of the end before the text: the answer's rows stay in one column, above it.
    await send(page, 'the end comes ahead');
    await idle(page);
    const ahead = await page.evaluate(() => {
      const kids = Array.from(document.getElementById('transcript').children);
      const from = kids.map((e) => e.dataset.role).lastIndexOf('user');
      return kids.slice(from + 1).map((e) => (e.classList.contains('activity-container')
        ? 'rows:' + Array.from(e.querySelectorAll('.activity-row')).map((r) =>
          r.querySelector('.label').textContent + (r.classList.contains('completed') ? '' : ' (running)')).join('|')
        : e.dataset.role + ':' + e.textContent.slice(-19)));
    });
    check(JSON.stringify(ahead) === JSON.stringify(['rows:Thinking|Generating answer', 'assistant:words after the end']),
      'the end\'s word ahead of the text leaves the answer\'s rows in one column above it', ahead);

    // Bad input through the page's bindings.
    const badCalls = await page.evaluate(async () => {
      const App = window.desktop.App;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      return {
        approve: await settle(App.ApproveAction('no-such-id', true)),
        select: await settle(App.SelectProject('no-such-project')),
        create: await settle(App.CreateProject('/abs')),
        punct: await settle(App.CreateProject('!!!')),
      };
    });
    check(badCalls.approve.err === 'no pending approval with id no-such-id', 'ApproveAction with an unknown id', badCalls.approve);
    check(badCalls.select.err === 'project not found: no-such-project', 'SelectProject with an unknown id', badCalls.select);
    check(badCalls.create.err === 'invalid project name' && badCalls.punct.err === 'invalid project name',
      'CreateProject with an invalid name', badCalls);

    // After a reload the transcript is replayed from the program.
    await page.evaluate(() => window.desktop.App.AppendTranscript('assistant', '[image:generated-images/cat.png] A cat'));
    await page.close();
    ({ page, errors } = await openPage(browser, b));
    const replay = await page.evaluate(() => ({
      users: Array.from(document.querySelectorAll('.message[data-role="user"] .content')).map((e) => e.textContent),
      strong: document.querySelectorAll('.message[data-role="assistant"] strong').length,
      active: !!document.querySelector('.project-item.active'),
    }));
    check(replay.active && replay.users[0] === 'hi there' && replay.strong >= 1, 'a reload replays the transcript of the active project', replay);
    const image = await page.evaluate(() => {
      const blocks = document.querySelectorAll('.image-block');
      return blocks.length ? blocks[blocks.length - 1].querySelector('.caption').textContent : null;
    });
    check(image === 'A cat', 'a saved image answer replays as an image block with its caption', image);

    // Two approvals at once: each is shown in turn and answered from the page.
    const before = records(recordFile).filter((r) => r.op === 'approval').length;
    const queued = () => page.waitForFunction(() => window.solvarenPage.state.approvals.length === 2, null, { timeout: 10000 });
    await send(page, 'ask twice');
    await queued();
    const shownFirst = await page.textContent('#approval-tool');
    await page.click('#approval-approve');
    const second = await page.evaluate(() => ({ hidden: document.getElementById('approval-dialog').classList.contains('hidden'),
      tool: document.getElementById('approval-tool').textContent, desc: document.getElementById('approval-description').textContent,
      risk: document.getElementById('approval-risk').textContent }));
    check(!second.hidden && second.tool !== shownFirst && ['Tool: Write', 'Tool: Execute'].includes(second.tool),
      'after the first answer the dialog shows the other request', { shownFirst, second });
    check(second.tool !== 'Tool: Execute' || (second.desc === 'execute ls' && second.risk === 'Risk: high'),
      'the queued request keeps its own description and risk', second);
    await page.click('#approval-deny');
    let fresh = [];
    for (let k = 0; k < 200 && fresh.length < 2; k++) {
      await sleep(25);
      fresh = records(recordFile).filter((r) => r.op === 'approval').slice(before);
    }
    const answerOf = (shown) => (fresh.find((r) => 'Tool: ' + r.tool === shown) || {}).approved;
    check(fresh.length === 2 && answerOf(shownFirst) === true && answerOf(second.tool) === false,
      'each request gets its own answer: Approve for the first shown, Deny for the second', { shownFirst, fresh });
    await idle(page);
    const afterBoth = await page.evaluate(() => {
      const b = document.querySelectorAll('.message[data-role="assistant"]');
      return { text: b[b.length - 1].textContent, hidden: document.getElementById('approval-dialog').classList.contains('hidden') };
    });
    check(afterBoth.hidden && afterBoth.text.includes('both answered'), 'the run goes on once both are answered', afterBoth);
    check(errors.length === 0, 'the page raised no script errors', errors);

    // Removing the active project empties the page.
    await page.hover('.project-item.active');
    await page.click('.project-item.active .project-remove');
    const confirmText = await page.textContent('#confirm-text');
    check(confirmText === 'Remove project "My Project!"? (Files on disk are NOT deleted)', 'the removal asks first', confirmText);
    const removeLabel = await page.textContent('#confirm-delete');
    check(removeLabel === 'Remove', 'the removal\'s button reads "Remove"', removeLabel);
    // Pressed twice in a row (a double click): removed once, and no failure shown for the second.
    await page.dblclick('#confirm-delete');
    await page.waitForFunction(() => !document.querySelector('.project-item'), null, { timeout: 30000 });
    await sleep(500);
    const failures = await page.evaluate(() => document.body.innerText.split('\n').filter((l) => l.includes('Failed to remove')));
    check(failures.length === 0, 'a removal pressed twice removes the project once, without a failure', failures);
    s = await ui();
    check(s.empty && s.composer && (await page.textContent('#confirm-title')) === 'Delete File' &&
      (await page.textContent('#confirm-delete')) === 'Delete',
      'removing the active project leaves the page without one', s);
    check(existsSync(path.join(home, '.solvaren-desktop/projects/my-project')), 'the folder stays on disk');

    // Requests still queued when the window closes are denied, all of them.
    const closing = records(recordFile).filter((r) => r.op === 'approval').length;
    await page.evaluate(async () => {
      await window.desktop.App.CreateProject('Closing');
      await window.desktop.App.SendMessage('ask twice');
    });
    await queued();
    leftWaiting = closing;
  } finally {
    await browser.close().catch(() => {});
    const code = await shutdownBridge(b);
    check(code === 0, 'the bridge ends with status 0 after the shut-down', code);
    const left = records(recordFile).filter((r) => r.op === 'approval').slice(leftWaiting);
    check(left.length === 2 && left.every((r) => r.approved === false) && new Set(left.map((r) => r.tool)).size === 2,
      'every request left waiting is denied when the window closes', left);
    await stop(b.proc);
    rmSync(home, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
