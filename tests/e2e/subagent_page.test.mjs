// A child agent seen from the page, with the real engine and the loopback gateway: the model's
// Task call (approved at autonomy low, the default) runs an explorer whose progress reaches the
// page as activity rows, and whose Read asks for approval in the dialog like the engine's own
// calls. A second Task's child then waits on the gateway; Escape stops the run, which ends
// cancelled, and the child sends nothing more.
//   node subagent_page.test.mjs <solvaren-desktop-bridge> <fake-gateway> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  check, finish, loadChromium, launch, startScriptedDesktop, shutdownBridge, openPage, stop, idle, send, sleep,
} from './chat_lib.mjs';

const [bridgeBin, gatewayBin, playwrightDir] = process.argv.slice(2);

const toolCall = (id, name, args) => [
  { tool_call: { index: 0, id, name } },
  { tool_call: { index: 0, arguments: JSON.stringify(args) } },
  { finish: 'tool_calls' },
  { usage: { input: 100, output: 10 } },
  { done: true },
];

const script = (projectDir) => ({
  api_key: 'K-e2e',
  responses: [
    { events: [{ text: 'Vou delegar. ' }, ...toolCall('t1', 'Task', { type: 'explorer', task: 'find the needle' })] },
    { events: toolCall('c1', 'Read', { path: path.join(projectDir, 'notes.txt') }) },
    { events: [{ text: 'Found it in notes.txt.' }, { finish: 'stop' }, { usage: { input: 40, output: 6 } }, { done: true }] },
    { events: [{ text: 'Pronto.' }, { finish: 'stop' }, { done: true }] },
    { events: toolCall('t2', 'Task', { type: 'explorer', task: 'look slowly' }) },
    { events: [{ hang: true }] },
    // A reviewer the project defines for itself.
    { events: toolCall('t3', 'Task', { type: 'reviewer', task: 'review notes' }) },
    { events: toolCall('c3', 'Read', { path: path.join(projectDir, 'notes.txt') }) },
    { events: [{ text: 'Reviewed.' }, { finish: 'stop' }, { done: true }] },
    { events: [{ text: 'Revisado.' }, { finish: 'stop' }, { done: true }] },
  ],
});

// The model's requests (the page's own profile request to /v1/me is not one).
async function requests(gw) {
  return ((await (await fetch(gw.origin + '/__requests')).json())).filter((r) => !r.path.endsWith('/v1/me'));
}

async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return true;
    await sleep(50);
  }
  return pred();
}

// Approves the n-th approval request (counted from 1) once the dialog shows it.
async function approveNext(page, n, ms = 20000) {
  await page.waitForFunction((k) => window.__approvals.length >= k, n, { timeout: ms });
  await page.waitForSelector('#approval-dialog:not(.hidden)', { timeout: ms });
  const shown = await page.evaluate(() => ({
    tool: document.getElementById('approval-tool').textContent,
    desc: document.getElementById('approval-description').textContent,
  }));
  await page.click('#approval-approve');
  return shown;
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const { home, projectDir, gw, b } = await startScriptedDesktop({
    prefix: 'solvaren-subagent-page-', project: 'subagent-test', script, bridgeBin, gatewayBin,
  });
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Subagent Test');
    await page.click('#new-project-create');
    await page.waitForSelector('.project-item.active');
    writeFileSync(path.join(projectDir, 'notes.txt'), 'the needle is here\n');
    const defined = path.join(projectDir, '.solvaren', 'subagents', 'reviewer');
    mkdirSync(defined, { recursive: true });
    writeFileSync(path.join(defined, 'SUBAGENT.yaml'), 'type: reviewer\n');
    // What the page receives, beside what it draws.
    await page.evaluate(() => {
      window.__activities = [];
      window.__approvals = [];
      window.shell.on('activity', (ev) => window.__activities.push(ev));
      window.shell.on('approval_request', (ev) => window.__approvals.push(ev));
    });

    await send(page, 'delegue a busca');
    const taskDialog = await approveNext(page, 1);
    check(taskDialog.tool === 'Tool: Task', 'the Task call itself is approved first', taskDialog);
    const readDialog = await approveNext(page, 2);
    check(readDialog.tool === 'Tool: Read' && readDialog.desc.includes('notes.txt'),
      'the child\'s Read asks for approval at autonomy low', readDialog);
    check(readDialog.desc.startsWith('Child agent "explorer" (built-in) asks:\n') && !taskDialog.desc.includes('Child agent'),
      'the child\'s approval names the child and that it is built in; the engine\'s own does not', [taskDialog.desc, readDialog.desc]);
    await idle(page, 20000);

    const seen = await page.evaluate(() => ({
      messages: window.__activities.map((a) => `${a.type}|${a.message}`),
      rows: Array.from(document.querySelectorAll('.activity-row .label')).map((e) => e.textContent),
      answer: Array.from(document.querySelectorAll('.message[data-role="assistant"] .content')).map((e) => e.textContent).join('|'),
    }));
    check(seen.messages.includes('thinking|[explorer] 5%') && seen.messages.includes('thinking|[explorer] 35%') &&
      seen.messages.includes('done|explorer'), 'the child\'s progress reaches the page', seen.messages);
    check(seen.messages.some((m) => /^done\|subagent$/.test(m)), 'the Task ends with its done activity', seen.messages);
    check(seen.rows.includes('Thinking'), 'the progress shows as a thinking row', seen.rows);
    check(seen.answer.includes('Pronto.'), 'the parent answers after the child', seen.answer);
    let reqs = await requests(gw);
    check(reqs.length === 4 && reqs[3].body.includes('[Task] [Subagent explorer result]\\nFound it in notes.txt.'),
      'the child\'s findings reach the parent\'s next request', reqs.length);
    check(reqs[2].body.includes('the needle is here'), 'the approved Read ran in the child', reqs.length);

    // A child waiting on the gateway, stopped from the page.
    await send(page, 'delegue de novo');
    await approveNext(page, 3);
    const waiting = await waitFor(async () => (await requests(gw)).length === 6, 20000);
    check(waiting, 'the second child is waiting on the gateway');
    await page.keyboard.press('Escape');
    await idle(page, 20000);
    const after = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.message[data-role="assistant"] .content')).map((e) => e.textContent).pop());
    check(after.includes('[CANCELLED] Operação cancelada.'), 'the run ends cancelled', after);
    const redRows = await page.evaluate(() => Array.from(document.querySelectorAll('.activity-row.error-row')).map((r) => r.textContent));
    check(redRows.length === 0, 'stopping the run while its child waits shows no failure', redRows);
    await sleep(500);
    reqs = await requests(gw);
    check(reqs.length === 6, 'nothing more was sent after the stop', reqs.length);

    // A child the project defines says so in its approval, on a line of its own.
    await send(page, 'revise');
    await approveNext(page, 4);
    const defDialog = await approveNext(page, 5);
    check(defDialog.tool === 'Tool: Read' &&
      defDialog.desc.startsWith(`Child agent "reviewer" (defined by this project: ${defined}) asks:\n`),
      'a project-defined child\'s approval names the child and the project\'s definition', defDialog);
    await idle(page, 20000);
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
