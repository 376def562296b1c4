// The page in headless Chromium against the test bridge: bound calls resolve with their JSON
// results, failures reject with the error's exact text, a method with no list resolves null,
// slow calls run side by side, events arrive in emission order (in bursts of thousands as well
// as alone); and the bridge refuses calls without the token or from a foreign Origin or Host
// before they reach a method.
//   node bridge_page.test.mjs <path of solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { spawn } from 'node:child_process';
import { rmSync, writeFileSync, mkdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { check, finish, loadChromium, startBridge, exited, scratchDir, sleep } from './chat_lib.mjs';

const [bridgeBin, playwrightDir] = process.argv.slice(2);

// A raw request, so Host and Origin can be set to anything.
function request(url, { method = 'POST', pathName, headers = {}, body = '' }) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, method, path: pathName,
      headers: { 'Content-Length': Buffer.byteLength(body), ...headers } }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function badInput(b) {
  const call = (method, headers, body = '[]') =>
    request(b.url, { pathName: '/__call/' + method, headers: { 'X-Bridge-Token': b.token, ...headers }, body });
  const host = new URL(b.url).host;
  const refused = [
    ['no token', { 'X-Bridge-Token': '' }],
    ['a wrong token', { 'X-Bridge-Token': '0'.repeat(b.token.length) }],
    ['a foreign Origin', { Origin: 'http://evil.example' }],
    ['a foreign Host', { Host: 'evil.example:' + new URL(b.url).port }],
    ['Host localhost', { Host: 'localhost:' + new URL(b.url).port }],
  ];
  for (const [what, headers] of refused) {
    const r = await call('Test.Touch', headers);
    check(r.status === 403, `a call with ${what} is refused with 403`, r.status);
  }
  const ev = await request(b.url, { method: 'GET', pathName: '/__events', headers: {} });
  check(ev.status === 403, 'the event stream without the token is refused', ev.status);
  const touches = await call('Test.Touches', { Origin: 'http://' + host });
  check(touches.status === 200 && JSON.parse(touches.body).result === 0, 'refused calls reached no method', touches.body);

  const cases = [
    ['SetLanguage', '[]', 'SetLanguage: want 1 argument, got 0'],
    ['SetLanguage', '["en","pt"]', 'SetLanguage: want 1 argument, got 2'],
    ['SetLanguage', '[5]', 'SetLanguage: argument 1: want string, got number'],
    ['Test.Sleep', '["x"]', 'Sleep: argument 1: want integer, got string'],
    ['Test.Emit', '["a", 1, true]', 'Emit: argument 3: want integer, got boolean'],
    ['SetLanguage', '{"code":"pt"}', 'SetLanguage: arguments must be an array'],
  ];
  for (const [method, body, want] of cases) {
    const r = await call(method, {}, body);
    const j = JSON.parse(r.body);
    check(j.ok === false && j.error === want, `${method}(${body}) answers the decoding error`, j.error);
  }
  const bad = await call('SetLanguage', {}, '[');
  check(bad.status === 400 && JSON.parse(bad.body).ok === false, 'a body that is not JSON is refused with 400', bad.status);
  const unknown = await call('NoSuchMethod', {});
  check(unknown.status === 404 && JSON.parse(unknown.body).error === 'unknown method NoSuchMethod',
    'an unknown method is answered 404', unknown.body);
}

async function pageChecks(b, chromium, exe) {
  const profile = scratchDir('solvaren-e2e-profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: exe,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
    viewport: { width: 1200, height: 800 },
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(m.text()));
    await page.goto(b.url + '#token=' + b.token);
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 15000 });
    check(await page.evaluate(() => location.hash) === '', 'the token is dropped from the address');
    check(await page.evaluate(() => document.getElementById('versions').textContent) ===
      'dsk/0.3.0 · eng/1.6.3 · Varnholt', 'the page shows the versions it got from the program');

    const r = await page.evaluate(async () => {
      const App = window.desktop.App;
      const Test = window.desktop.Test;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      const out = {};
      out.versions = await App.GetVersions();
      out.needsKey = await App.CheckNeedsApiKey();
      out.lang = await App.SetLanguage('PT');
      out.langNow = await App.GetLanguage();
      out.dev = await App.IsDevMode();
      out.echo = await Test.Echo({ a: [1, 'ü', null], b: { c: true } });
      out.noList = await Test.NoList();
      out.fail = await settle(Test.Fail('boom: "quoted" <b>text</b>'));
      out.decode = await settle(App.SetLanguage(42));
      const t0 = performance.now();
      const slow = await Promise.all(Array.from({ length: 10 }, () => Test.Sleep(600)));
      out.slowMs = performance.now() - t0;
      out.slow = slow;
      return out;
    });
    check(JSON.stringify(r.versions) === JSON.stringify({ codename: 'Varnholt', desktop: '0.3.0', engine: '1.6.3' }),
      'GetVersions resolves the version values', r.versions);
    check(r.needsKey === true, 'CheckNeedsApiKey resolves true with no key', r.needsKey);
    check(r.lang === 'pt' && r.langNow === 'pt', 'SetLanguage("PT") answers "pt" and GetLanguage follows', [r.lang, r.langNow]);
    check(r.dev === false, 'IsDevMode resolves false without a saved role', r.dev);
    check(JSON.stringify(r.echo) === JSON.stringify({ a: [1, 'ü', null], b: { c: true } }), 'a JSON result comes back whole', r.echo);
    check(r.noList === null, 'a method with no list resolves null', r.noList);
    check(r.fail.err === 'boom: "quoted" <b>text</b>', 'a failing method rejects with exactly its error text', r.fail);
    check(r.decode.err === 'SetLanguage: argument 1: want string, got number', 'a wrong argument type rejects with the decoding error', r.decode);
    check(r.slow.every((v) => v === 600) && r.slowMs < 2500, 'ten slow calls run concurrently', Math.round(r.slowMs));

    const ev = await page.evaluate(async () => {
      const got = [];
      let resolveAll;
      const all = new Promise((res) => { resolveAll = res; });
      const total = 300 + 4 * 100;
      window.shell.on('seq', (p) => { got.push(p); if (got.length === total) resolveAll(); });
      const n1 = await window.desktop.Test.Emit('seq', 300, 1);
      const n2 = await window.desktop.Test.Emit('seq', 100, 4);
      await Promise.race([all, new Promise((res) => setTimeout(res, 10000))]);
      return { n1, n2, got };
    });
    const first = ev.got.slice(0, 300);
    const rest = ev.got.slice(300);
    const perThread = [0, 1, 2, 3].map((t) => rest.filter((p) => p.t === t).map((p) => p.i));
    check(ev.got.length === 700 && first.every((p, k) => p.t === 0 && p.i === k),
      'events from one thread arrive in emission order', ev.got.length);
    check(perThread.every((l) => l.length === 100 && l.every((v, k) => v === k)),
      'events from several threads keep each thread\'s order', perThread.map((l) => l.length));

    // Thousands of events travel in a few messages; each still reaches the listener on its own.
    const burst = await page.evaluate(async () => {
      const threads = 4;
      const each = 2500;
      const next = new Array(threads).fill(0);
      const faults = [];
      let calls = 0;
      const off = window.shell.on('burst', (p) => {
        calls++;
        if (p.i !== next[p.t]) faults.push(`thread ${p.t}: got ${p.i}, wanted ${next[p.t]}`);
        next[p.t] = p.i + 1;
      });
      const emitted = await window.desktop.Test.Emit('burst', each, threads);
      // The answer travels behind the events it followed, so all of them were handed out first.
      const atReply = calls;
      await new Promise((res) => setTimeout(res, 300));
      off();
      return { emitted, atReply, calls, next, faults: faults.slice(0, 5) };
    });
    check(burst.emitted === 10000 && burst.atReply === 10000 && burst.calls === 10000,
      'a burst of 10,000 events from four threads reaches the listener once per event, before the call\'s answer',
      { emitted: burst.emitted, atReply: burst.atReply, calls: burst.calls });
    check(burst.faults.length === 0 && burst.next.every((v) => v === 2500),
      'the burst keeps every thread\'s sequence with nothing lost or repeated', burst.faults.length ? burst.faults : burst.next);

    const lone = await page.evaluate(async () => {
      const got = [];
      window.shell.on('lone', (p) => got.push(p));
      await new Promise((res) => setTimeout(res, 100));  // the stream is idle
      await window.desktop.Test.Emit('lone', 1, 1);
      await new Promise((res) => setTimeout(res, 100));
      return got;
    });
    check(lone.length === 1 && lone[0].t === 0 && lone[0].i === 0, 'a lone event reaches its listener once', lone);

    const files = await page.evaluate(async () => {
      const before = Number(document.body.dataset.filesChanged || 0);
      await window.desktop.App.EmitFilesChanged();
      for (let k = 0; k < 100 && Number(document.body.dataset.filesChanged || 0) === before; k++) {
        await new Promise((res) => setTimeout(res, 20));
      }
      return Number(document.body.dataset.filesChanged || 0) - before;
    });
    check(files === 1, 'EmitFilesChanged reaches the page\'s files_changed listener once', files);

    const stranger = await context.newPage();
    await stranger.goto(b.url);
    const strangerCall = await stranger.evaluate(() => Promise.race([
      window.desktop.App.GetVersions().then((v) => ({ resolved: v }), (e) => ({ rejected: String(e) })),
      new Promise((res) => setTimeout(() => res({ hung: true }), 5000)),
    ]));
    check(typeof strangerCall.rejected === 'string', 'a page opened without the token has its calls rejected', strangerCall);
    await stranger.close();

    await page.evaluate(() => console.log('page says hello'));
    await new Promise((res) => setTimeout(res, 300));
    check(b.out().includes('[JS] page says hello\n'), 'the page\'s console reaches JSLog on standard output');
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

async function malformedConfig() {
  const home = scratchDir('solvaren-e2e-home-');
  try {
    mkdirSync(path.join(home, '.solvaren'), { recursive: true });
    writeFileSync(path.join(home, '.solvaren', 'config.yaml'), 'cloud:\n  endpoint: [unclosed\n', { mode: 0o600 });
    const proc = spawn(bridgeBin, [], { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    proc.stderr.on('data', (d) => { err += d; });
    // 'close' comes once the program has ended and its output has all been read.
    const code = await new Promise((resolve) => proc.on('close', (c) => resolve(c)));
    check(code === 1 && /Failed to load config: parsing config: /.test(err),
      'a malformed configuration ends the program with status 1', { code, err: err.trim() });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);

  const home = scratchDir('solvaren-e2e-home-');
  const b = await startBridge(bridgeBin, [], home);
  try {
    // The log line goes to standard error, which may be read after the address on standard
    // output: it is waited for (bounded).
    const line = '[desktop] No API key configured — will prompt user';
    for (let waited = 0; !b.err().includes(line) && waited < 5000; waited += 20) await sleep(20);
    check(b.err().includes(line), 'without a key the start-up logs that it will prompt', b.err().trim());
    await badInput(b);
    await pageChecks(b, chromium, exe);
    const r = await request(b.url, { pathName: '/__shutdown', headers: { 'X-Bridge-Token': b.token } });
    check(r.status === 200, 'POST /__shutdown is answered', r.status);
    check(await exited(b.proc) === 0, 'the bridge ends with status 0 after the shut-down');
  } finally {
    if (b.proc.exitCode === null) b.proc.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
  await malformedConfig();
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
