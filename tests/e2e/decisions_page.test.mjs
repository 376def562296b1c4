// What the window shows of what was decided, with the real engine and the loopback gateway:
//   - a call the user denied and a call refused before any question each get a row of their own
//     in the answer's activity column, marked as denied or blocked (the refused one never asked);
//   - after a project switch, and after the program starts again, the chat is shown again but
//     the model's conversation is empty: a line after the replayed messages says where the
//     model's memory of this chat begins, in the page's language, and stays there as the chat
//     goes on.
//   node decisions_page.test.mjs <solvaren-desktop-bridge> <fake-gateway> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  check, finish, loadChromium, launch, startScriptedDesktop, startBridge, shutdownBridge, openPage, stop, idle, send,
} from './chat_lib.mjs';

const [bridgeBin, gatewayBin, playwrightDir] = process.argv.slice(2);
const REFUSED = "python3 -c 'print(1)' ; sleep 20; echo finished";
const MEMORY_EN = 'The model does not remember the messages above: its memory of this chat begins here.';
const MEMORY_PT = 'O modelo não se lembra das mensagens acima: a memória dele desta conversa começa aqui.';

const script = (projectDir) => ({
  api_key: 'K-e2e',
  responses: [
    { events: [
      { text: 'Vou ler e rodar.' },
      { tool_call: { index: 0, id: 'call-1', name: 'Read' } },
      { tool_call: { index: 0, arguments: JSON.stringify({ file_path: path.join(projectDir, 'notes.txt') }) } },
      { tool_call: { index: 1, id: 'call-2', name: 'Execute' } },
      { tool_call: { index: 1, arguments: JSON.stringify({ command: REFUSED }) } },
      { finish: 'tool_calls' },
      { done: true },
    ] },
    { events: [{ text: 'Entendi.' }, { finish: 'stop' }, { done: true }] },
  ],
  default: { events: [{ text: 'Resposta.' }, { finish: 'stop' }, { done: true }] },
});

// The rows of the newest answer's activity column: { icon, label, kind }.
async function lastRows(page) {
  return page.evaluate(() => {
    const cs = document.querySelectorAll('.activity-container');
    const c = cs[cs.length - 1];
    if (!c) return [];
    return Array.from(c.querySelectorAll(':scope > .activity-row')).map((r) => ({
      icon: (r.querySelector('.icon') || {}).textContent,
      label: (r.querySelector('.label') || {}).textContent,
      kind: ['denied-row', 'blocked-row'].filter((k) => r.classList.contains(k)).join(' '),
    }));
  });
}

// The transcript's blocks in order: "user", "assistant" or "memory" (the line where the model's
// memory begins, with its text).
async function transcriptShape(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#transcript > .message, #transcript > .memory-start'))
    .map((e) => (e.classList.contains('memory-start') ? 'memory: ' + e.textContent : e.dataset.role)));
}

async function chatRequests(gw) {
  return (await (await fetch(gw.origin + '/__requests')).json()).filter((r) => /\/chat/.test(r.path));
}

async function newProject(page, name) {
  await page.click('#new-project-btn');
  await page.fill('#new-project-name', name);
  await page.click('#new-project-create');
  await page.waitForFunction((n) => {
    const a = document.querySelector('.project-item.active .project-name');
    return a && a.textContent === n && !document.getElementById('composer').disabled;
  }, name, { timeout: 20000 });
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const started = await startScriptedDesktop({
    prefix: 'solvaren-decisions-e2e-', project: 'decisions', script, bridgeBin, gatewayBin,
  });
  const { home, work, projectDir, gw } = started;
  let b = started.b;
  const browser = await launch(chromium, exe);
  try {
    let { page, errors } = await openPage(browser, b);
    await newProject(page, 'Decisions');
    writeFileSync(path.join(projectDir, 'notes.txt'), 'notes\n');

    // ---- a denied call and a refused one ----
    await send(page, 'leia e rode');
    await page.waitForSelector('#approval-dialog:not(.hidden)', { timeout: 20000 });
    const asked = await page.evaluate(() => document.getElementById('approval-tool').textContent);
    check(asked === 'Tool: Read', 'the Read is asked about', asked);
    await page.click('#approval-deny');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.message[data-role="assistant"] .content'))
      .some((e) => e.textContent.includes('Entendi.')), null, { timeout: 20000 });
    await idle(page, 20000);
    const rows = await lastRows(page);
    const denied = rows.filter((r) => r.kind === 'denied-row');
    const blocked = rows.filter((r) => r.kind === 'blocked-row');
    check(denied.length === 1 && denied[0].icon === '⊘' && denied[0].label === 'Read denied',
      'the denied Read has its row, marked as denied', rows);
    check(blocked.length === 1 && blocked[0].icon === '⊘' && blocked[0].label.startsWith('Execute blocked') &&
      blocked[0].label.includes("command string contains semicolon ';'"),
    'the refused Execute has its row, marked as blocked, with why', rows);
    check(!rows.some((r) => r.icon === '✔' && /Tools/.test(r.label)), 'no row calls either call done', rows);
    const reqs = await chatRequests(gw);
    const second = reqs.length >= 2 ? reqs[1].body : '';
    check(second.includes('[Read] DENIED: negado pelo usuário') &&
      second.includes("[Execute] ERROR: BLOCKED: command string contains semicolon ';'"),
    'the model reads the denial and the refusal', second.slice(0, 2000));

    // ---- where the model's memory begins: after a switch ----
    let shape = await transcriptShape(page);
    check(shape.join(',') === 'user,assistant', 'a chat the model remembers has no memory line', shape);
    await newProject(page, 'Other');
    shape = await transcriptShape(page);
    check(shape.length === 0, 'a new project shows an empty chat and no memory line', shape);
    await page.click('.project-item:not(.active)');
    await page.waitForFunction(() => document.querySelectorAll('#transcript > .message').length === 2 &&
      !document.getElementById('composer').disabled, null, { timeout: 20000 });
    shape = await transcriptShape(page);
    check(shape.join(',') === 'user,assistant,memory: ' + MEMORY_EN,
      'after the switch back the replayed chat ends with the line where the memory begins', shape);
    const before = (await chatRequests(gw)).length;
    await send(page, 'o que eu perguntei antes?');
    await idle(page, 20000);
    const asked2 = await chatRequests(gw);
    const sent = asked2.length > before ? JSON.parse(asked2[asked2.length - 1].body).messages || [] : [];
    check(sent.length === 2 && sent[1].role === 'user', 'the model received only the new message (kept as it is)',
      sent.map((m) => m.role));
    shape = await transcriptShape(page);
    check(shape.join(',') === 'user,assistant,memory: ' + MEMORY_EN + ',user,assistant',
      'the line stays where the memory begins as the chat goes on', shape);

    // The page's language: the line is said in Portuguese once it is chosen, and back.
    await page.click('#settings-btn');
    await page.selectOption('#info-language', 'pt');
    await page.waitForFunction((t) => (document.querySelector('#transcript > .memory-start') || {}).textContent === t,
      MEMORY_PT, { timeout: 10000 });
    check(true, 'the line follows the page\'s language');
    await page.selectOption('#info-language', 'en');
    await page.waitForFunction((t) => (document.querySelector('#transcript > .memory-start') || {}).textContent === t,
      MEMORY_EN, { timeout: 10000 });

    // The same chat drawn again (the diagrams switched off and on) keeps the line where it was.
    await page.click('.settings-tab[data-tab="plugins"]');
    for (let i = 0; i < 2; i++) {
      await page.click('.plugin-card[data-plugin="mermaid-diagrams"] input[type="checkbox"]', { force: true });
      await page.waitForTimeout(300);
    }
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelectorAll('#transcript > .message').length === 4, null,
      { timeout: 10000 });
    shape = await transcriptShape(page);
    check(shape.join(',') === 'user,assistant,memory: ' + MEMORY_EN + ',user,assistant',
      'the chat drawn again keeps the line where it was', shape);
    check(errors.length === 0, 'the page raised no script errors', errors);

    // ---- after a restart ----
    await page.close();
    const code = await shutdownBridge(b);
    check(code === 0, 'the program ends with status 0', code);
    b = await startBridge(bridgeBin, [], home, work);
    ({ page, errors } = await openPage(browser, b));
    await page.waitForFunction(() => document.querySelectorAll('#transcript > .message').length === 4, null,
      { timeout: 20000 });
    shape = await transcriptShape(page);
    check(shape.join(',') === 'user,assistant,user,assistant,memory: ' + MEMORY_EN,
      'after a restart the whole saved chat is shown, then the line where the memory begins', shape);
    check(errors.length === 0, 'the page raised no script errors after the restart', errors);
  } finally {
    await browser.close().catch(() => {});
    if (b) await shutdownBridge(b);
    await stop(gw.proc);
    rmSync(home, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
