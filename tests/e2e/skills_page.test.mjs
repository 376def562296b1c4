// The composer's "/" list in headless Chromium against the test bridge: the window's built-in
// skills and the engine's own, without the one the user disabled, after a project is made.
//   node skills_page.test.mjs <solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { check, finish, loadChromium, launch, startBridge, shutdownBridge, openPage, stop, scratchDir } from './chat_lib.mjs';

const [bridgeBin, playwrightDir] = process.argv.slice(2);

const SCRIPT = {
  skills_list: 'Skills disponíveis:\n  • code-review (projeto) - Reviews <b>code</b>\n  • ppt-auto (builtin) - again\n',
  default: { steps: [{ token: 'ok' }] },
};

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const home = scratchDir('solvaren-skills-e2e-');
  const scriptFile = path.join(home, 'engine.json');
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  mkdirSync(path.join(home, '.solvaren-desktop'), { recursive: true });
  writeFileSync(path.join(home, '.solvaren-desktop', 'disabled-skills.json'), '["strategy"]');
  const b = await startBridge(bridgeBin, ['--fake-engine', scriptFile], home);
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Skills');
    await page.press('#new-project-name', 'Enter');
    await page.waitForSelector('.project-item.active');
    await page.waitForFunction(() => window.solvarenPage.state.skills.length > 0, null, { timeout: 10000 });
    await page.fill('#composer', '');
    await page.type('#composer', '/');
    const rows = await page.$$eval('#skill-dropdown .skill-item', (els) => els.map((e) => ({
      name: e.querySelector('.skill-name').textContent, desc: e.querySelector('.skill-desc').textContent,
      markup: e.querySelector('.skill-desc').children.length,
    })));
    check(JSON.stringify(rows.map((r) => r.name)) === JSON.stringify(['/ppt-auto', '/code-review']),
      'the list shows the built-in skill and the engine\'s, without the disabled one', rows);
    check(rows.length === 2 && rows[0].desc === 'Generate presentations from 300+ templates' &&
      rows[1].desc === 'Reviews <b>code</b>' && rows[1].markup === 0, 'descriptions are shown as text', rows);
    check(errors.length === 0, 'no page errors', errors);
  } finally {
    await browser.close().catch(() => {});
    const code = await shutdownBridge(b);
    check(code === 0, 'the bridge ends with status 0 after the shut-down', code);
    await stop(b.proc);
    rmSync(home, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
