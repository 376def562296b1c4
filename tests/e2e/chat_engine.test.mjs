// End to end with the real engine: the test bridge started from a configuration that points at
// the loopback gateway. A message typed in the page streams the gateway's scripted answer; the
// scripted Read of a project file asks for approval (autonomy low, the default), and once
// approved its result row shows and the file's text reaches the gateway in the next request; a
// command that names no folder runs in the project, not where the window was started.
//   node chat_engine.test.mjs <solvaren-desktop-bridge> <fake-gateway> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  check, finish, loadChromium, launch, startScriptedDesktop, shutdownBridge, openPage, stop, idle, send,
} from './chat_lib.mjs';

const [bridgeBin, gatewayBin, playwrightDir] = process.argv.slice(2);

// The model names files by absolute path; the project reaches the model through its system prompt.
const script = (projectDir) => ({
  api_key: 'K-e2e',
  responses: [
    { events: [
      { text: 'Vou ler o arquivo **notes.txt**. ' },
      { tool_call: { index: 0, id: 'call-1', name: 'Read' } },
      { tool_call: { index: 0, arguments: JSON.stringify({ file_path: path.join(projectDir, 'notes.txt') }) } },
      { finish: 'tool_calls' },
      { usage: { input: 100, output: 10 } },
      { done: true },
    ] },
  ],
  default: { events: [
    { text: '**Feito.** ' },
    { text: 'O arquivo diz <b>olá</b>.' },
    { finish: 'stop' },
    { done: true },
  ] },
});

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const { home, projectDir, gw, b } = await startScriptedDesktop({
    prefix: 'solvaren-engine-e2e-', project: 'engine-test', script, bridgeBin, gatewayBin,
  });
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    check(await page.evaluate(() => window.desktop.App.CheckNeedsApiKey()) === false, 'the configured key builds the engine');

    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Engine Test');
    await page.click('#new-project-create');
    await page.waitForSelector('.project-item.active');
    writeFileSync(path.join(projectDir, 'notes.txt'), 'hello from the project file\n');
    const marker = await page.$('.project-item.active .project-marker');
    check(marker === null, 'the engine made the project folder a workspace');

    await send(page, 'leia notes.txt');
    await page.waitForSelector('#approval-dialog:not(.hidden)', { timeout: 20000 });
    // The answer's text travels apart from the question and may reach the page just after it.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.message[data-role="assistant"] .content'))
      .some((e) => e.textContent.includes('notes.txt')), null, { timeout: 5000 }).catch(() => {});
    const dlg = await page.evaluate(() => ({
      tool: document.getElementById('approval-tool').textContent,
      desc: document.getElementById('approval-description').textContent,
      risk: document.getElementById('approval-risk').textContent,
      streamed: Array.from(document.querySelectorAll('.message[data-role="assistant"] .content')).map((e) => e.textContent).join(''),
      html: Array.from(document.querySelectorAll('.message[data-role="assistant"] .content')).map((e) => e.innerHTML).join(''),
    }));
    check(dlg.tool === 'Tool: Read' && /notes\.txt/.test(dlg.desc), 'the Read call asks for approval at autonomy low', dlg);
    check(dlg.risk === 'Risk: low', 'the approval names the risk of reading a project file', dlg.risk);
    check(dlg.html.includes('<strong>notes.txt</strong>') && !dlg.html.includes('**'),
      'while the approval waits, the answer so far is shown rendered', dlg.html);
    await page.click('#approval-approve');
    await idle(page, 20000);

    const out = await page.evaluate(() => {
      const blocks = Array.from(document.querySelectorAll('.message[data-role="assistant"] .content'));
      const ops = Array.from(document.querySelectorAll('.tool-op')).map((e) => e.textContent);
      const labels = Array.from(document.querySelectorAll('.activity-row .label')).map((e) => e.textContent);
      return { html: blocks.map((b) => b.innerHTML).join('|'), ops, labels };
    });
    check(out.html.includes('Vou ler o arquivo <strong>notes.txt</strong>. ') && out.html.includes('<strong>Feito.</strong>') &&
      out.html.includes('&lt;b&gt;olá&lt;/b&gt;'), 'the gateway\'s scripted answer streams into the page, rendered safely', out.html);
    check(out.ops.length === 1 && /^Read OK \(\d+ms\)$/.test(out.ops[0]) && out.labels.includes('Tools (1 operation)'),
      'the approved Read shows its result row', out);

    // The model's requests (the page's own profile request to /v1/me is not one).
    const reqs = (await (await fetch(gw.origin + '/__requests')).json()).filter((r) => !r.path.endsWith('/v1/me'));
    const second = reqs.length >= 2 ? reqs[1].body : '';
    check(reqs.length === 2 && second.includes('hello from the project file'),
      'the file\'s text went back to the gateway with the next request', reqs.length);
    const transcript = await page.evaluate(() => window.desktop.App.GetTranscript());
    check(transcript.length === 2 && transcript[1].role === 'assistant' && transcript[1].content.includes('Feito.'),
      'the transcript holds the user and assistant entries', transcript.map((e) => e.role));

    // A command that names no folder runs in the project, not in the folder the window was
    // started from (the bridge starts in the home's "work" folder).
    await fetch(gw.origin + '/__script', { method: 'POST', body: JSON.stringify({
      api_key: 'K-e2e',
      responses: [{ events: [
        { tool_call: { index: 0, id: 'call-2', name: 'Execute' } },
        { tool_call: { index: 0, arguments: JSON.stringify({ command: 'pwd' }) } },
        { finish: 'tool_calls' },
        { done: true },
      ] }],
      default: { events: [{ text: 'Pronto.' }, { finish: 'stop' }, { done: true }] },
    }) });
    await send(page, 'onde estou?');
    await page.waitForSelector('#approval-dialog:not(.hidden)', { timeout: 20000 });
    const asked = await page.textContent('#approval-description');
    check(asked === 'execute pwd', 'the command that names no folder is shown as written', asked);
    await page.click('#approval-approve');
    await idle(page, 20000);
    const after = (await (await fetch(gw.origin + '/__requests')).json()).filter((r) => !r.path.endsWith('/v1/me'));
    const toolTexts = after.length ? (JSON.parse(after[after.length - 1].body).messages || [])
      .filter((m) => m.role === 'tool').map((m) => String(m.content)) : [];
    const ran = toolTexts.find((t) => t.includes('pwd') || t.includes(path.sep)) || '';
    check(ran.includes(projectDir + '\n') && !ran.includes(path.join(home, 'work')),
      'a command that names no folder runs in the project', toolTexts);
    check(errors.length === 0, 'the page raised no script errors', errors);
  } finally {
    await browser.close().catch(() => {});
    const code = await shutdownBridge(b);
    check(code === 0, 'the bridge ends with status 0 after the shut-down', code);
    await stop(b.proc);
    await stop(gw.proc);
    rmSync(home, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
