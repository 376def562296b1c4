// The chat page under a long streamed answer: the real engine and the loopback gateway behind
// the test bridge, the page in headless Chromium. The gateway streams N text deltas at once; a
// TCP relay between the engine and the gateway stamps the gateway's last byte, the page stamps
// the end of its "stream_end" handling, and Chromium's long-task timeline shows whether the page
// stayed responsive. Prints one line per run and the medians.
//   node chat_stream_bench.mjs <solvaren-desktop-bridge> <fake-gateway> <playwright-core folder> [tokens] [runs] [pace]
import net from 'node:net';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import {
  loadChromium, launch, startBridge, startGateway, shutdownBridge, openPage, stop, idle, send,
} from '../../tests/e2e/chat_lib.mjs';

const [bridgeBin, gatewayBin, playwrightDir, tokensArg, runsArg, paceArg] = process.argv.slice(2);
const TOKENS = Number(tokensArg || 5000);
const RUNS = Number(runsArg || 5);
// 0: every delta at once (a burst); N: a 1 ms pause after every N deltas.
const PACE = Number(paceArg || 0);
const LAST_BYTE_LIMIT_MS = 50;
const LONG_TASK_LIMIT_MS = 100;

const now = () => performance.timeOrigin + performance.now();

// Relays one port to another and remembers when the upstream side last sent anything.
function relay(targetPort) {
  const state = { lastByte: 0 };
  const server = net.createServer((client) => {
    client.setNoDelay(true);
    const up = net.connect(targetPort, '127.0.0.1');
    up.setNoDelay(true);
    client.on('data', (d) => up.write(d));
    up.on('data', (d) => {
      client.write(d);
      state.lastByte = now();
    });
    const end = () => { client.destroy(); up.destroy(); };
    client.on('close', end);
    up.on('close', end);
    client.on('error', end);
    up.on('error', end);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port })));
}

function deltas() {
  if (!PACE) return [{ text: 'word ', repeat: TOKENS }];
  const out = [];
  for (let left = TOKENS; left > 0; left -= PACE) out.push({ text: 'word ', repeat: Math.min(PACE, left) }, { sleep_ms: 1 });
  return out;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const home = mkdtempSync(path.join(os.tmpdir(), 'solvaren-chat-bench-'));
  const scriptFile = path.join(home, 'gateway.json');
  writeFileSync(scriptFile, JSON.stringify({
    default: { events: [...deltas(), { finish: 'stop' }, { done: true }] },
  }));
  const gw = await startGateway(gatewayBin, scriptFile);
  const gwPort = Number(new URL(gw.origin).port);
  const r = await relay(gwPort);
  mkdirSync(path.join(home, '.solvaren'), { recursive: true });
  writeFileSync(path.join(home, '.solvaren', 'config.yaml'),
    `cloud:\n  endpoint: http://127.0.0.1:${r.port}/api\n  api_key: K\n`, { mode: 0o600 });
  const work = path.join(home, 'work');
  mkdirSync(work);
  let b;
  let browser;
  try {
    b = await startBridge(bridgeBin, [], home, work);
    browser = await launch(chromium, exe);
    const { page } = await openPage(browser, b);
    await page.evaluate(async () => {
      await window.desktop.App.CreateProject('Bench');
      await window.solvarenPage.loadProjects();
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push(e.duration);
      }).observe({ type: 'longtask', buffered: false });
      window.shell.on('stream_end', () => { window.__streamEndAt = performance.timeOrigin + performance.now(); });
    });

    const gaps = [];
    const longest = [];
    for (let i = 0; i < RUNS; i++) {
      await page.evaluate(() => { window.__streamEndAt = 0; window.__longTasks = []; });
      r.state.lastByte = 0;
      const t0 = now();
      await send(page, 'stream please ' + i);
      await page.waitForFunction(() => window.__streamEndAt > 0, null, { timeout: 60000, polling: 50 });
      const got = await page.evaluate(() => ({
        end: window.__streamEndAt,
        longTasks: window.__longTasks,
        words: (() => {
          const b = document.querySelectorAll('.message[data-role="assistant"] .content');
          return (b[b.length - 1].textContent.match(/word/g) || []).length;
        })(),
      }));
      const gap = got.end - r.state.lastByte;
      const maxLong = got.longTasks.length ? Math.max(...got.longTasks) : 0;
      gaps.push(gap);
      longest.push(maxLong);
      console.log(`run ${i + 1}: tokens=${got.words} total=${(got.end - t0).toFixed(0)} ms  ` +
        `last byte → stream_end handled=${gap.toFixed(1)} ms  long tasks=${got.longTasks.length} (max ${maxLong.toFixed(0)} ms)`);
      await idle(page);
    }
    const g = median(gaps);
    const l = Math.max(...longest);
    console.log(`tokens=${TOKENS} runs=${RUNS} pace=${PACE || 'burst'}  median last byte → stream_end handled=${g.toFixed(1)} ms ` +
      `(target < ${LAST_BYTE_LIMIT_MS} ms: ${g < LAST_BYTE_LIMIT_MS ? 'met' : 'NOT met'})  ` +
      `longest task=${l.toFixed(0)} ms (target ≤ ${LONG_TASK_LIMIT_MS} ms: ${l <= LONG_TASK_LIMIT_MS ? 'met' : 'NOT met'})`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (b) {
      await shutdownBridge(b);
      await stop(b.proc);
    }
    r.server.close();
    await stop(gw.proc);
    rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
