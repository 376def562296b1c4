// The window on a full disk, seen from the page in headless Chromium against the test bridge with
// the scripted engine: the bridge's home is a small tmpfs of its own, filled once the projects
// are made. Each change the program cannot save is said where it was made, and the page shows
// what is still in force: a project switch and a new project refused with the chat kept in view,
// the settings rows, a plug-in switch, a favourite template, a canvas's change and a new canvas.
// Once the disk has room again the same switch goes through and the chat left is whole.
//   node disk_full_page.test.mjs <solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser, its driver or the right to mount a
// tmpfs is missing.
import { closeSync, mkdirSync, openSync, unlinkSync, writeSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import {
  SKIP, check, finish, loadChromium, launch, startBridge, shutdownBridge, openPage, sleep, stop, idle, send, scratchDir,
} from './chat_lib.mjs';

const [bridgeBin, playwrightDir] = process.argv.slice(2);

const SCRIPT = { default: { steps: [{ token: 'Answer text.' }] } };
const NO_SPACE = 'No space left on device';

// ---- the small disk ----

function mountSmallDisk(dir) {
  mkdirSync(dir);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=16m,mode=0755', 'tmpfs', dir], { stdio: 'ignore' });
  } catch (e) {
    console.log('skip: cannot mount a tmpfs here (the check needs root)');
    process.exit(SKIP);
  }
  // Before the scratch folders are removed, whatever way the run ends.
  process.prependListener('exit', () => {
    try { execFileSync('umount', ['-l', dir], { stdio: 'ignore' }); } catch (e) { /* already gone */ }
  });
}

// Takes every free byte of the disk; true when it is full.
function fill(dir) {
  const fd = openSync(path.join(dir, '.filler'), 'a');
  const chunk = Buffer.alloc(64 * 1024, 102);
  try {
    for (;;) writeSync(fd, chunk);
  } catch (e) {
    return e.code === 'ENOSPC';
  } finally {
    closeSync(fd);
  }
}

const release = (dir) => unlinkSync(path.join(dir, '.filler'));

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const scratch = scratchDir('solvaren-disk-full-e2e-');
  const home = path.join(scratch, 'home');
  mountSmallDisk(home);
  const scriptFile = path.join(scratch, 'engine.json');
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  const b = await startBridge(bridgeBin, ['--fake-engine', scriptFile, '--fake-method', 'GetPptTemplates'], home);
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    await page.evaluate(() => window.desktop.Test.SetFake('GetPptTemplates', { result: [
      { key: 'pitch', name: 'Pitch', category: 'Sales', slides: 8 }] }));
    const active = () => page.evaluate(() => document.querySelector('.project-item.active .project-name')?.textContent || '');
    const errorBlocks = () => page.evaluate(() => Array.from(document.querySelectorAll('#transcript .message.error .content'))
      .map((e) => e.textContent));
    const userLines = () => page.evaluate(() => Array.from(document.querySelectorAll('#transcript .message[data-role="user"] .content'))
      .map((e) => e.textContent));
    const waitError = (start) => page.waitForFunction((s) => Array.from(document.querySelectorAll('#transcript .message.error .content'))
      .some((e) => e.textContent.startsWith(s)), start, { timeout: 10000 }).then(() => true, () => false);
    const lineUnder = (selector) => page.evaluate((sel) => {
      const anchor = document.querySelector(sel);
      const next = anchor && anchor.nextElementSibling;
      return next && next.classList.contains('save-error') ? next.textContent : '';
    }, selector);
    const waitLine = (selector) => page.waitForFunction((sel) => {
      const next = document.querySelector(sel)?.nextElementSibling;
      return next && next.classList.contains('save-error');
    }, selector, { timeout: 10000 }).then(() => true, () => false);

    for (const name of ['Alpha', 'Beta']) {
      await page.click('#new-project-btn');
      await page.fill('#new-project-name', name);
      await page.press('#new-project-name', 'Enter');
      await page.waitForFunction((n) => document.querySelector('.project-item.active .project-name')?.textContent === n, name);
    }
    await page.click('.project-item:has(.project-name:text-is("Alpha"))');
    await page.waitForFunction(() => document.querySelector('.project-item.active .project-name')?.textContent === 'Alpha');
    await sleep(300);
    await send(page, 'words of Alpha');
    await idle(page);
    await send(page, '/canvas Plan');
    await page.waitForSelector('.canvas-viewport');
    await idle(page);

    check(fill(home), 'the disk is full');

    // ---- a canvas's change ----
    await page.click('.canvas-toolbar button[title="Add circle"]');
    const canvasLine = await page.waitForFunction(() => document.querySelector('.canvas-toolbar .save-error')?.textContent || null,
      null, { timeout: 5000 }).then((h) => h.jsonValue(), () => '');
    check(canvasLine.startsWith('Canvas not saved: ') && canvasLine.includes(NO_SPACE),
      'a canvas change that cannot be saved is said on its toolbar', canvasLine);

    // ---- a new canvas ----
    await page.click('#preview-close-btn').catch(() => {});
    await send(page, '/canvas Second');
    check(await waitError('Canvas "Second" not created: '), 'a canvas that cannot be saved is not announced as created',
      await errorBlocks());
    const answers = await page.evaluate(() => Array.from(document.querySelectorAll('#transcript .message[data-role="assistant"] .content'))
      .map((e) => e.textContent));
    check(!answers.some((a) => a.startsWith('Canvas "Second" created')), 'no "created" line for it', answers);

    // ---- a project switch ----
    await page.click('.project-item:has(.project-name:text-is("Beta"))');
    check(await waitError('Failed to switch project: the chat of "Alpha" could not be saved: '),
      'a switch whose chat cannot be saved is refused in words', await errorBlocks());
    const refusal = (await errorBlocks()).find((t) => t.startsWith('Failed to switch project')) || '';
    check(refusal.includes(NO_SPACE), 'the refusal says why', refusal);
    check(await active() === 'Alpha', 'Alpha stays the active project', await active());
    check((await userLines()).includes('words of Alpha'), 'its chat stays in view', await userLines());

    // ---- a new project ----
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Gamma');
    await page.press('#new-project-name', 'Enter');
    check(await waitError('Failed to create project: '), 'a project that cannot be made is refused in words', await errorBlocks());
    await page.click('#new-project-cancel');
    const names = (await page.evaluate(() => window.desktop.App.ListProjects())).map((p) => p.name);
    check(JSON.stringify(names) === '["Alpha","Beta"]', 'and is not listed', names);

    // ---- the settings ----
    await page.click('#settings-btn');
    await page.waitForFunction(() => document.getElementById('info-model').options.length > 0);
    const info = () => page.evaluate(() => ({
      model: document.getElementById('info-model').value,
      language: document.getElementById('info-language').value,
      hidden: document.getElementById('info-hidden').checked,
      role: document.getElementById('info-role').value,
      send: document.getElementById('send-btn').textContent,
    }));
    const before = await info();
    const rows = [
      { what: 'the model', change: () => page.selectOption('#info-model', 'kordexis-r1'), row: '.settings-row:has(#info-model)',
        words: 'Model not changed: the setting could not be saved: ' },
      { what: 'the language', change: () => page.selectOption('#info-language', 'pt'), row: '.settings-row:has(#info-language)',
        words: 'Language not changed: the setting could not be saved: ' },
      { what: 'hidden files', change: () => page.click('#info-hidden'), row: '.settings-row:has(#info-hidden)',
        words: 'Hidden files not changed: the setting could not be saved: ' },
      { what: 'the role', change: () => page.selectOption('#info-role', 'dev'), row: '.settings-row:has(#info-role)',
        words: 'Role not changed: ' },
    ];
    for (const r of rows) {
      await r.change();
      const shown = await waitLine(r.row) ? await lineUnder(r.row) : '';
      check(shown.startsWith(r.words) && shown.includes(NO_SPACE), r.what + ': not saved, said under its row', shown);
    }
    const after = await info();
    check(JSON.stringify(after) === JSON.stringify(before), 'every control shows again what is in force', { before, after });

    await page.click('.settings-tab[data-tab="plugins"]');
    const mermaid = '.plugin-card[data-plugin="mermaid-diagrams"]';
    await page.click(`${mermaid} .switch`);
    const pluginLine = await waitLine(`${mermaid} .plugin-head`) ? await lineUnder(`${mermaid} .plugin-head`) : '';
    check(pluginLine.startsWith('Not changed: ') && pluginLine.includes(NO_SPACE), 'a plug-in switch not saved is said under its card', pluginLine);
    check(await page.evaluate((m) => document.querySelector(`${m} input`).checked, mermaid), 'and shows it still on');

    await page.click('.settings-tab[data-tab="templates"]');
    await page.click('.template-cat-header:has-text("Sales")');
    await page.click('.template-card[data-key="pitch"]');
    const favLine = await page.waitForFunction(() => document.querySelector('.templates-body > .save-error')?.textContent || null,
      null, { timeout: 5000 }).then((h) => h.jsonValue(), () => '');
    check(favLine.startsWith('Not saved: ') && favLine.includes(NO_SPACE), 'a favourite not saved is said in the tab', favLine);
    check(!(await page.evaluate(() => document.querySelector('.template-card[data-key="pitch"] input').checked)),
      'and its box shows it is not a favourite');
    await page.keyboard.press('Escape');

    // ---- with room again ----
    release(home);
    await page.click('.project-item:has(.project-name:text-is("Beta"))');
    await page.waitForFunction(() => document.querySelector('.project-item.active .project-name')?.textContent === 'Beta');
    await sleep(500);
    check(await page.evaluate(() => window.desktop.App.GetActiveProjectID()) ===
      (await page.evaluate(() => window.desktop.App.ListProjects())).find((p) => p.name === 'Beta').id, 'the switch goes through');
    await page.click('.project-item:has(.project-name:text-is("Alpha"))');
    await page.waitForFunction(() => document.querySelector('.project-item.active .project-name')?.textContent === 'Alpha');
    const whole = await page.evaluate(() => window.desktop.App.GetTranscript());
    check(whole.some((e) => e.role === 'user' && e.content === 'words of Alpha') &&
      whole.some((e) => e.role === 'assistant' && e.content === 'Answer text.'), 'the chat of the project left is whole', whole);
    check(errors.length === 0, 'the page raised no script errors', errors);
  } finally {
    await browser.close().catch(() => {});
    await shutdownBridge(b);
    await stop(b.proc);
  }
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
