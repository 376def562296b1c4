// A gateway that fails, seen in the page with the real engine and the loopback gateway:
//   - a busy answer (503 with Retry-After: 1) is asked for again, and while the engine waits the
//     running activity row says when and why; the answer then streams;
//   - a rate limit that asks for a wait of years ends the run at once in the gateway's words,
//     with no retry row.
//   node gateway_retry.test.mjs <solvaren-desktop-bridge> <fake-gateway> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { rmSync } from 'node:fs';
import {
  check, finish, loadChromium, launch, startScriptedDesktop, shutdownBridge, openPage, stop, idle, send,
} from './chat_lib.mjs';

const [bridgeBin, gatewayBin, playwrightDir] = process.argv.slice(2);
const RETRY = 'Tentando de novo em 1s (tentativa 2 de 11): cloud error (503): busy';

const script = () => ({
  api_key: 'K-e2e',
  responses: [
    { status: 503, headers: { 'Retry-After': '1' }, body: 'busy' },
    { events: [{ text: 'Respondido depois da espera.' }, { finish: 'stop' }, { done: true }] },
  ],
  default: { status: 429, headers: { 'Retry-After': '999999999' }, body: 'rate limited' },
});

async function labels(page) {
  return page.evaluate(() => {
    const c = Array.from(document.querySelectorAll('.activity-container')).pop();
    return c ? Array.from(c.querySelectorAll('.activity-row .label')).map((e) => e.textContent) : [];
  });
}

async function lastAnswer(page) {
  return page.evaluate(() => {
    const all = Array.from(document.querySelectorAll('.message[data-role="assistant"] .content'));
    return all.length ? all[all.length - 1].textContent : '';
  });
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const { home, gw, b } = await startScriptedDesktop({
    prefix: 'solvaren-retry-e2e-', project: 'retry-test', script, bridgeBin, gatewayBin,
  });
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Retry Test');
    await page.click('#new-project-create');
    await page.waitForSelector('.project-item.active');

    await send(page, 'oi');
    const shown = await page.waitForFunction((want) =>
      Array.from(document.querySelectorAll('.activity-row.running .label')).some((e) => e.textContent === want),
    RETRY, { timeout: 20000 }).then(() => true, () => false);
    check(shown, 'while the engine waits to ask again, the running row says when and why', await labels(page));
    await idle(page, 20000);
    check((await lastAnswer(page)).includes('Respondido depois da espera.'), 'the answer streams after the retry',
      await lastAnswer(page));
    const after = await labels(page);
    check(after.includes(RETRY) && after.includes('Generating answer'),
      'the retry stays in the answer\'s activity column', after);

    await send(page, 'de novo');
    await idle(page, 20000);
    const failed = await labels(page);
    check((await lastAnswer(page)).includes('[ERROR] cloud error (429): rate limited'),
      'a wait beyond the retry budget ends the run in the gateway\'s words', await lastAnswer(page));
    check(failed.includes('LLM error') && !failed.some((l) => l.startsWith('Tentando de novo')),
      'no retry is shown for it', failed);

    const reqs = (await (await fetch(gw.origin + '/__requests')).json()).filter((r) => r.path.includes('/chat/'));
    check(reqs.length === 3, 'two requests for the busy answer, one for the rate limit', reqs.map((r) => r.status));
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
