// Shared pieces of the bridge and chat page checks and the chat benchmark: starting the test bridge
// and the loopback gateway, launching Debian's Chromium through playwright-core, and reporting
// checks.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;

// The scratch folders made and the programs started by this run. When the process ends, by the
// checks' end, a skip or an error thrown before a test's own clean-up, the programs still
// running are killed and the folders removed.
const scratchDirs = [];
const programs = new Set();
process.on('exit', () => {
  for (const p of programs) {
    try { p.kill('SIGKILL'); } catch (e) { /* already gone */ }
  }
  for (const d of scratchDirs) {
    try { rmSync(d, { recursive: true, force: true, maxRetries: 5 }); } catch (e) { /* nothing more to do */ }
  }
});

// A new folder /tmp/<prefix>XXXXXX, removed when the process ends.
export function scratchDir(prefix) {
  const d = mkdtempSync(path.join(os.tmpdir(), prefix));
  scratchDirs.push(d);
  return d;
}

let failures = 0;
export function check(ok, what, got) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${got === undefined ? '' : ' → ' + JSON.stringify(got)}`);
  if (!ok) failures++;
  return ok;
}
export function finish() {
  console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}

export function chromiumPath() {
  for (const p of ['/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    try { execFileSync('test', ['-x', p]); return p; } catch (e) { /* next */ }
  }
  return null;
}

// playwright's chromium, or exits with SKIP when the driver or the browser is missing.
export function loadChromium(playwrightDir) {
  const exe = chromiumPath();
  let chromium;
  try {
    const dir = path.resolve(playwrightDir);
    const require = createRequire(path.join(dir, 'package.json'));
    ({ chromium } = require(dir));
  } catch (e) {
    console.log('skip: playwright-core is missing (run scripts/deps)');
    process.exit(SKIP);
  }
  if (!exe) {
    console.log('skip: chromium is missing (run scripts/deps)');
    process.exit(SKIP);
  }
  return { chromium, exe };
}

export async function launch(chromium, exe) {
  return chromium.launch({
    executablePath: exe,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
}

// Starts a program that prints one ready line matching re; resolves {proc, match, out(), err()}.
export function startProgram(bin, args, env, re, cwd) {
  return new Promise((resolve, reject) => {
    const proc = spawn(path.resolve(bin), args, { env: { ...process.env, ...env }, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    programs.add(proc);
    proc.on('exit', () => programs.delete(proc));
    let out = '';
    let err = '';
    let done = false;
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdout.on('data', (d) => {
      out += d;
      const m = re.exec(out);
      if (m && !done) {
        done = true;
        resolve({ proc, match: m, out: () => out, err: () => err });
      }
    });
    proc.on('error', (e) => { if (!done) reject(e); });
    proc.on('exit', (code) => { if (!done) reject(new Error(`${bin} exited with ${code}: ${err}`)); });
  });
}

export async function startBridge(bin, args, home, cwd) {
  const p = await startProgram(bin, args, { HOME: home }, /BRIDGE (http:\/\/127\.0\.0\.1:\d+\/) token=([0-9a-f]+)/, cwd);
  return { ...p, url: p.match[1], token: p.match[2] };
}

export async function startGateway(bin, scriptFile) {
  const p = await startProgram(bin, ['--port', '0', '--script', scriptFile], {}, /FAKE-GATEWAY (http:\/\/127\.0\.0\.1:\d+)/);
  return { ...p, origin: p.match[1] };
}

// A scratch home whose configuration points at a loopback gateway playing script(projectDir),
// and the test bridge started on it in the home's "work" folder. projectDir is where the project
// named `project` will live once the page creates it. Returns { home, work, projectDir, gw, b };
// on failure nothing is left running.
export async function startScriptedDesktop({ prefix, project, script, bridgeBin, gatewayBin }) {
  const home = scratchDir(prefix);
  const scriptFile = path.join(home, 'gateway.json');
  const projectDir = path.join(home, '.solvaren-desktop', 'projects', project);
  writeFileSync(scriptFile, JSON.stringify(script(projectDir)));
  const gw = await startGateway(gatewayBin, scriptFile);
  mkdirSync(path.join(home, '.solvaren'), { recursive: true });
  writeFileSync(path.join(home, '.solvaren', 'config.yaml'),
    `cloud:\n  endpoint: ${gw.origin}/api\n  api_key: K-e2e\n`, { mode: 0o600 });
  const work = path.join(home, 'work');
  mkdirSync(work);
  try {
    const b = await startBridge(bridgeBin, [], home, work);
    return { home, work, projectDir, gw, b };
  } catch (e) {
    await stop(gw.proc);
    throw e;
  }
}

export function exited(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null) resolve(proc.exitCode);
    else proc.on('exit', (code) => resolve(code));
  });
}

export async function stop(proc) {
  if (proc.exitCode !== null) return;
  proc.kill('SIGTERM');
  await exited(proc);
}

export async function shutdownBridge(b) {
  await fetch(b.url + '__shutdown', { method: 'POST', headers: { 'X-Bridge-Token': b.token } }).catch(() => {});
  const code = await Promise.race([exited(b.proc), new Promise((r) => setTimeout(() => r('timeout'), 10000))]);
  if (code === 'timeout') await stop(b.proc);
  return code;
}

// Opens the page and waits until its start-up has finished.
export async function openPage(browser, b) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(b.url + '#token=' + b.token);
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 20000 });
  return { page, errors };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until the composer takes input again: the run has ended.
export const idle = (page, ms = 10000) =>
  page.waitForFunction(() => !document.getElementById('composer').disabled, null, { timeout: ms });

// Types text into the composer and sends it.
export async function send(page, text) {
  await page.fill('#composer', text);
  await page.press('#composer', 'Enter');
}
