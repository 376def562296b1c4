// The program's word that it has switched projects ("project_switched"), seen from the page in
// headless Chromium against the test bridge with the scripted engine. The word can come late: after
// the switch the page asked for has been passed by a later click, or after the project has been
// removed. Such a word changes nothing the user sees: the transcript on screen stays that of the
// project the page shows (none when it shows none) and a preview opened since stays open.
//   node project_switch_page.test.mjs <solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  check, finish, loadChromium, launch, startBridge, shutdownBridge, openPage, sleep, stop, idle, send, scratchDir,
} from './chat_lib.mjs';

const [bridgeBin, playwrightDir] = process.argv.slice(2);

const SCRIPT = {
  replies: [{ match: 'slow', steps: [
    { sleep_ms: 1000 },
    { activity: { type: 'reading', status: 'running', message: 'lendo', detail: 'a.txt' } },
    { token: 'late words', repeat: 3, sleep_ms: 20 },
  ] }],
  default: { steps: [{ token: 'Answer text.' }] },
};

const NAMES = ['Alpha', 'Beta', 'Gamma'];

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const home = scratchDir('solvaren-switch-e2e-');
  const scriptFile = path.join(home, 'engine.json');
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  const b = await startBridge(bridgeBin, ['--fake-engine', scriptFile], home);
  const browser = await launch(chromium, exe);
  try {
    let { page, errors } = await openPage(browser, b);
    const active = () => page.evaluate(() => document.querySelector('.project-item.active .project-name')?.textContent || '');
    const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('#transcript .message[data-role="user"] .content'))
      .map((e) => e.textContent));
    const ids = {};
    // Each project holds one message of its own.
    for (const name of NAMES) {
      await page.click('#new-project-btn');
      await page.fill('#new-project-name', name);
      await page.press('#new-project-name', 'Enter');
      await page.waitForFunction((n) => document.querySelector('.project-item.active .project-name')?.textContent === n, name);
      await send(page, 'words of ' + name);
      await idle(page);
      ids[name] = await page.evaluate(() => window.desktop.App.GetActiveProjectID());
    }
    const select = async (name) => {
      await page.click(`.project-item:has(.project-name:text-is("${name}"))`);
      await page.waitForFunction((n) => {
        const msgs = Array.from(document.querySelectorAll('#transcript .message[data-role="user"] .content'));
        return msgs.length === 1 && msgs[0].textContent === 'words of ' + n;
      }, name, { timeout: 10000 });
    };
    const openNote = () => page.evaluate(() => {
      const node = document.createElement('div');
      node.className = 'opened-since';
      window.solvarenPage.showPreview('note', node);
    });
    const word = (id, name) => page.evaluate(async ([i, n]) => {
      await window.desktop.Test.EmitEvent('project_switched', { id: i, name: n, path: '' });
      await new Promise((r) => setTimeout(r, 500));
    }, [id, name]);

    // ---- the word of a switch that a later click passed by ----
    // Gamma, then Beta at once: the word of a switch to Gamma may come once the page shows Beta and
    // the user has opened something there.
    await select('Alpha');
    await page.evaluate(() => {
      const row = (n) => Array.from(document.querySelectorAll('.project-item')).find((r) => r.querySelector('.project-name').textContent === n);
      row('Gamma').click();
      row('Beta').click();
    });
    await page.waitForFunction(() => {
      const msgs = Array.from(document.querySelectorAll('#transcript .message[data-role="user"] .content'));
      return msgs.length === 1 && msgs[0].textContent === 'words of Beta';
    }, null, { timeout: 10000 });
    check(await active() === 'Beta' && (await page.evaluate(() => window.desktop.App.GetActiveProjectID())) === ids.Beta,
      'two quick clicks end on the last one, in the page and in the program', await active());
    await openNote();
    await word(ids.Gamma, 'Gamma');
    const passed = await page.evaluate(() => ({
      open: !document.getElementById('preview-panel').classList.contains('hidden') && !!document.querySelector('.opened-since'),
    }));
    check(passed.open, 'a late word of a switch passed by leaves the preview opened since open', passed);
    check(JSON.stringify(await shown()) === JSON.stringify(['words of Beta']) && await active() === 'Beta',
      'a late word of a switch passed by leaves the shown project and its transcript', await shown());

    // ---- the word of a switch to a project since removed ----
    await select('Gamma');
    await page.click('.project-item.active .project-remove');
    await page.click('#confirm-delete');
    await page.waitForFunction(() => !Array.from(document.querySelectorAll('.project-name')).some((e) => e.textContent === 'Gamma'));
    await word(ids.Gamma, 'Gamma');
    const removed = await page.evaluate(() => ({
      empty: !document.getElementById('empty-state').classList.contains('hidden'),
      composer: document.getElementById('composer').disabled,
      active: document.querySelector('.project-item.active')?.textContent || '',
    }));
    check(JSON.stringify(await shown()) === '[]' && removed.empty && removed.composer && removed.active === '',
      'a late word of a switch to a removed project shows none of its transcript', { shown: await shown(), ...removed });

    // ---- a project removed while the switch to it is on its way ----
    // The program may arrive there before or after the removal; either way the page shows no
    // project and none of the removed one's transcript or files. From a fresh start, which shows
    // no project: the one the program was in is gone.
    const pageErrors = errors;
    await page.close();
    ({ page, errors } = await openPage(browser, b));
    errors.push(...pageErrors);
    await page.evaluate(() => {
      const row = Array.from(document.querySelectorAll('.project-item')).find((r) => r.querySelector('.project-name').textContent === 'Alpha');
      row.click();
      row.querySelector('.project-remove').click();
      document.getElementById('confirm-delete').click();
    });
    await page.waitForFunction(() => !Array.from(document.querySelectorAll('.project-name')).some((e) => e.textContent === 'Alpha'));
    await sleep(1000);
    const during = await page.evaluate(() => ({
      shown: Array.from(document.querySelectorAll('#transcript .message[data-role="user"] .content')).map((e) => e.textContent),
      active: document.querySelector('.project-item.active')?.textContent || '',
      files: !document.getElementById('file-panel').classList.contains('hidden'),
    }));
    check(during.shown.length === 0 && during.active === '' && !during.files,
      'a project removed while the switch to it runs leaves no project and none of its transcript shown', during);

    // The page still works: the project left is chosen again and shows its own words.
    await select('Beta');
    check(await active() === 'Beta', 'a project is chosen again after the removals', await active());

    // ---- a project removed while its answer has not yet begun ----
    // The answer runs on in the program; none of its rows or words are shown in the page, which
    // shows no project.
    await send(page, 'slow words');
    await page.evaluate(() => {
      document.querySelector('.project-item.active .project-remove').click();
      document.getElementById('confirm-delete').click();
    });
    await page.waitForFunction(() => !window.solvarenPage.state.streaming, null, { timeout: 10000 });
    const after = await page.evaluate(() => ({
      blocks: Array.from(document.querySelectorAll('#transcript .message, #transcript .activity-container'))
        .map((e) => e.className + ':' + e.textContent.slice(0, 30)),
      empty: !document.getElementById('empty-state').classList.contains('hidden'),
    }));
    check(after.blocks.length === 0 && after.empty,
      'the answer of a project removed before its first words is not shown in the page', after);
    check(errors.length === 0, 'the page raised no script errors', errors);
    await skillsAfterAPassedWord(browser, bridgeBin);
  } finally {
    await browser.close().catch(() => {});
    await shutdownBridge(b);
    await stop(b.proc);
  }
  finish();
}

// The skills offered are those of the project the page ends on, also when the program's word of
// arriving there came while the page showed another project (and so changed nothing): a slow
// switch to Beta passed by a click on Gamma, which the program then refuses, so the page goes
// back to Beta; or a click back to Beta before the slow switch has ended. The program's methods
// are stand-ins here: SelectProject answers slowly or fails, LoadSkills answers with the skills
// of the project the program is in.
async function skillsAfterAPassedWord(browser, bridgeBin) {
  const home = scratchDir('solvaren-switch-skills-');
  const b = await startBridge(bridgeBin, ['--fake-method', 'SelectProject', '--fake-method', 'LoadSkills'], home);
  try {
    const { page, errors } = await openPage(browser, b);
    const ids = {};
    for (const name of NAMES) {
      await page.evaluate((n) => window.desktop.App.CreateProject(n), name);
    }
    for (const p of await page.evaluate(() => window.desktop.App.ListProjects())) ids[p.name] = p.id;
    const fake = (name, spec) => page.evaluate(([n, s]) => window.desktop.Test.SetFake(n, s), [name, spec]);
    const skillsOf = (name) => ({ result: [{ name: 'skill-of-' + name.toLowerCase(), description: name }] });
    const row = (name) => page.evaluate((n) => Array.from(document.querySelectorAll('.project-item'))
      .find((r) => r.querySelector('.project-name').textContent === n).click(), name);
    // The program's word, as it says it while SelectProject runs.
    const word = (name) => page.evaluate(([i, n]) => window.desktop.Test.EmitEvent('project_switched', { id: i, name: n, path: '' }),
      [ids[name], name]);
    const offered = () => page.evaluate(() => window.solvarenPage.state.skills.map((s) => s.name));
    const arrive = async (name) => {
      await page.waitForFunction((n) => document.querySelector('.project-item.active .project-name')?.textContent === n &&
        !window.solvarenPage.state.skills.some((s) => s.name !== 'skill-of-' + n.toLowerCase()) || null, name, { timeout: 5000 })
        .catch(() => {});
      await sleep(1000);
    };
    await page.evaluate(() => window.solvarenPage.loadProjects());

    const cases = [
      { what: 'a passed switch to Beta whose next one, to Gamma, fails', gammaFails: true, back: false },
      { what: 'a click away from Beta and back while the switch to it is slow', gammaFails: false, back: true },
    ];
    for (const c of cases) {
      // On Alpha, with its skills.
      await fake('SelectProject', { result: null });
      await fake('LoadSkills', skillsOf('Alpha'));
      await row('Alpha');
      await word('Alpha');
      await arrive('Alpha');
      check(JSON.stringify(await offered()) === '["skill-of-alpha"]', 'on Alpha its skills are offered', await offered());

      await fake('SelectProject', { by_arg: { [ids.Beta]: { delay_ms: 1500, result: null },
        [ids.Gamma]: c.gammaFails ? { error: 'the program cannot go there' } : { result: null } } });
      await fake('LoadSkills', skillsOf('Beta'));
      await row('Beta');
      await sleep(300);
      await row('Gamma');
      await word('Beta');  // the page shows Gamma now: the word changes nothing
      if (c.back) await row('Beta');
      await arrive('Beta');
      const active = await page.evaluate(() => document.querySelector('.project-item.active .project-name')?.textContent);
      check(active === 'Beta' && JSON.stringify(await offered()) === '["skill-of-beta"]',
        c.what + ': the page ends on Beta and offers its skills', { active, skills: await offered() });
    }
    check(errors.length === 0, 'the page raised no script errors (stand-in program)', errors);
  } finally {
    await shutdownBridge(b);
    await stop(b.proc);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
