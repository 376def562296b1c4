// How an answer ends, seen in the page with the real engine and the loopback gateway:
//   - the text the model writes before a tool round and the text after it are two paragraphs,
//     live and in the saved transcript;
//   - Escape during an answer, and a switch to another project during an answer, are shown and
//     saved as a stop ("[CANCELLED] Operação cancelada."), never as an error;
//   - a gateway that cannot be reached is said in words with what to check, and no progress row
//     follows the error row.
//   node answer_ends.test.mjs <solvaren-desktop-bridge> <fake-gateway> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  check, finish, loadChromium, launch, startScriptedDesktop, shutdownBridge, openPage, stop, idle, send, sleep,
} from './chat_lib.mjs';

const [bridgeBin, gatewayBin, playwrightDir] = process.argv.slice(2);
const STOPPED = '[CANCELLED] Operação cancelada.';

const script = (projectDir) => ({
  api_key: 'K-e2e',
  responses: [
    { events: [
      { text: 'I will read notes.txt first.' },
      { tool_call: { index: 0, id: 'call-1', name: 'Read' } },
      { tool_call: { index: 0, arguments: JSON.stringify({ file_path: path.join(projectDir, 'notes.txt') }) } },
      { finish: 'tool_calls' },
      { done: true },
    ] },
    { events: [{ text: 'Thanks.' }, { finish: 'stop' }, { done: true }] },
  ],
  // Every later request gets the start of an answer and then silence, until it is stopped.
  default: { events: [{ text: 'Partial answer: the first part of a long story that goes on and on and on.' }, { hang: true }] },
});

async function assistantTexts(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.message[data-role="assistant"] .content'))
    .map((e) => e.textContent));
}

// The rows of the newest answer's activity column, as "icon label".
async function lastRows(page) {
  return page.evaluate(() => {
    const cs = document.querySelectorAll('.activity-container');
    const c = cs[cs.length - 1];
    if (!c) return [];
    return Array.from(c.querySelectorAll(':scope > .activity-row')).map((r) =>
      (r.querySelector('.icon') || {}).textContent + ' ' + (r.querySelector('.label') || {}).textContent);
  });
}

async function waitForText(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('.message[data-role="assistant"] .content'))
    .some((e) => e.textContent.includes(t)), text, { timeout: 20000 });
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const { home, projectDir, gw, b } = await startScriptedDesktop({
    prefix: 'solvaren-ends-e2e-', project: 'ends', script, bridgeBin, gatewayBin,
  });
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Ends');
    await page.click('#new-project-create');
    await page.waitForSelector('.project-item.active');
    writeFileSync(path.join(projectDir, 'notes.txt'), 'notes\n');

    // ---- a tool round between two pieces of text ----
    await send(page, 'read notes.txt');
    await page.waitForSelector('#approval-dialog:not(.hidden)', { timeout: 20000 });
    await page.click('#approval-approve');
    await idle(page, 20000);
    const round = (await assistantTexts(page)).pop();
    check(round === 'I will read notes.txt first.\n\nThanks.', 'the text after a tool round is a paragraph of its own, shown once', round);
    let saved = await page.evaluate(() => window.desktop.App.GetTranscript());
    check(saved.length === 2 && saved[1].content === 'I will read notes.txt first.\n\nThanks.',
      'the transcript keeps the same two paragraphs', saved.map((e) => e.content));

    // ---- Escape during an answer ----
    await send(page, 'tell me more');
    await waitForText(page, 'Partial answer');
    await page.keyboard.press('Escape');
    await idle(page, 20000);
    const stopped = await page.evaluate(() => {
      const blocks = document.querySelectorAll('.message[data-role="assistant"]');
      const last = blocks[blocks.length - 1];
      const end = last.querySelector('.answer-end');
      return { text: last.querySelector('.content').textContent, end: end && end.className, endText: end && end.textContent,
        errors: document.querySelectorAll('.message.error').length };
    });
    const rows = await lastRows(page);
    check(stopped.end === 'answer-end stop' && stopped.endText === STOPPED && !stopped.text.includes('[ERROR]') &&
      stopped.errors === 0, 'Escape shows the answer as stopped, not failed', stopped);
    check(!rows.some((r) => r.startsWith('✘') || r.includes('LLM error')), 'no error row for a stop', rows);
    saved = await page.evaluate(() => window.desktop.App.GetTranscript());
    const escaped = saved[saved.length - 1].content;
    check(escaped.endsWith('\n' + STOPPED) && !escaped.includes('[ERROR]'), 'the stop is saved as a stop', escaped);

    // ---- a switch to another project during an answer ----
    await send(page, 'and more');
    await waitForText(page, 'Partial answer');
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Other');
    await page.click('#new-project-create');
    await page.waitForFunction(() => (document.querySelector('.project-item.active') || {}).textContent?.includes('Other'),
      null, { timeout: 20000 });
    await page.click('.project-item:not(.active)');
    await page.waitForFunction(() => (document.querySelector('.project-item.active') || {}).textContent?.includes('Ends'),
      null, { timeout: 20000 });
    // The project is marked at once; its transcript is read once the switch has ended.
    for (let tries = 0; tries < 200; tries++) {
      saved = await page.evaluate(() => window.desktop.App.GetTranscript());
      if (saved.length > 0 && saved[saved.length - 1].role === 'assistant') break;
      await sleep(100);
    }
    const left = saved[saved.length - 1] || {};
    check(left.role === 'assistant' && left.content.endsWith('\n' + STOPPED) && !left.content.includes('[ERROR]'),
      'the answer a project switch stopped is saved in its project as a stop', left);
    await page.waitForFunction(() => document.querySelectorAll('.answer-end').length >= 2, null, { timeout: 20000 });
    const replayed = await page.evaluate(() => Array.from(document.querySelectorAll('.answer-end')).map((e) => e.className + '|' + e.textContent));
    check(replayed.length === 2 && replayed.every((r) => r === 'answer-end stop|' + STOPPED), 'the replay shows both stops as stops', replayed);

    // ---- the gateway cannot be reached ----
    await stop(gw.proc);
    await send(page, 'are you there?');
    await idle(page, 30000);
    const failed = await page.evaluate(() => {
      const blocks = document.querySelectorAll('.message[data-role="assistant"]');
      const last = blocks[blocks.length - 1];
      return {
        words: (last.querySelector('.answer-end.error .answer-end-words') || {}).textContent,
        detail: (last.querySelector('.answer-end.error .answer-end-detail') || {}).textContent,
      };
    });
    // The settings offer no endpoint: the words send the user where it is set.
    check(failed.words === 'The model gateway could not be reached. Check the network connection and the gateway\'s address ' +
      '(cloud.endpoint in ~/.solvaren/config.yaml).' &&
      /^cloud request failed: /.test(failed.detail || ''), 'an unreachable gateway is said in words, the client\'s text below', failed);
    const failRows = await lastRows(page);
    const errorAt = failRows.findIndex((r) => r.startsWith('✘'));
    check(errorAt >= 0 && errorAt === failRows.length - 1, 'no progress row is drawn after the error row', failRows);
    check(errors.length === 0, 'the page raised no script errors', errors);
  } finally {
    await browser.close().catch(() => {});
    await shutdownBridge(b);
    await stop(b.proc);
    await stop(gw.proc);
    rmSync(home, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
