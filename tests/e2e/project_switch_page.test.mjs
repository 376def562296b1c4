// The program's word that it has switched projects ("project_switched"), seen from the page in
// headless Chromium against the test bridge with the scripted engine. The word can come late: after
// the switch the page asked for has been passed by a later click, or after the project has been
// removed. Such a word changes nothing the user sees: the transcript on screen stays that of the
// project the page shows (none when it shows none) and a preview opened since stays open.
// Removing the project of a running answer stops that answer as a switch does; removing another
// leaves it running. A file of the tree clicked while the program is still on its way to another
// project is not read from the project it leaves; a canvas asked for while the program is on its way
// to the project the page shows opens once it has arrived there.
//   node project_switch_page.test.mjs <solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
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
  ] }, { match: 'ask later', steps: [
    { token: 'asking ' },
    { sleep_ms: 1500 },
    { approval: { tool: 'Write', description: 'write b.txt', risk: 'low' }, approved: 'written', denied: 'not written' },
    { token: ' after', repeat: 20, sleep_ms: 20 },
  ] }, { match: 'ticks', steps: [{ token: 'tick ', repeat: 80, sleep_ms: 50 }] },
  { match: 'diagram please', steps: [
    { activity: { type: 'reading', status: 'running', message: 'lendo', detail: 'a.txt' } },
    { token: '```mermaid\ngraph TD\n  A-->B\n```' },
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
    // The answer is stopped in the program (or, when the removal reaches it first, runs there
    // unseen); none of its rows or words are shown in the page, which shows no project.
    await send(page, 'slow words');
    await page.evaluate(() => {
      document.querySelector('.project-item.active .project-remove').click();
      document.getElementById('confirm-delete').click();
    });
    await page.waitForFunction(() => !window.solvarenPage.state.streaming &&
      !Array.from(document.querySelectorAll('.project-name')).some((e) => e.textContent === 'Beta'), null, { timeout: 10000 });
    const after = await page.evaluate(() => ({
      blocks: Array.from(document.querySelectorAll('#transcript .message, #transcript .activity-container'))
        .map((e) => e.className + ':' + e.textContent.slice(0, 30)),
      empty: !document.getElementById('empty-state').classList.contains('hidden'),
    }));
    check(after.blocks.length === 0 && after.empty,
      'the answer of a project removed before its first words is not shown in the page', after);

    const create = async (name) => {
      await page.click('#new-project-btn');
      await page.fill('#new-project-name', name);
      await page.press('#new-project-name', 'Enter');
      await page.waitForFunction((n) => document.querySelector('.project-item.active .project-name')?.textContent === n, name);
      const id = await page.evaluate(() => window.desktop.App.GetActiveProjectID());
      const listed = await page.evaluate(() => window.desktop.App.ListProjects());
      return { id, path: listed.find((p) => p.id === id).path };
    };
    const removeRow = async (name) => {
      const row = `.project-item:has(.project-name:text-is("${name}"))`;
      await page.hover(row);
      await page.click(row + ' .project-remove');
      await page.click('#confirm-delete');
      await page.waitForFunction((n) => !Array.from(document.querySelectorAll('.project-name')).some((e) => e.textContent === n), name);
    };

    // ---- removing another project while the active one answers ----
    await create('Epsilon');
    const delta = await create('Delta');
    await send(page, 'ticks');
    await page.waitForFunction(() => (document.querySelector('#transcript .message[data-role="assistant"] .content')?.textContent || '').includes('tick'));
    await removeRow('Epsilon');
    const stillRunning = await page.evaluate(() => window.solvarenPage.state.streaming);
    await idle(page);
    const ticks = await page.evaluate(() => (document.querySelector('#transcript .message[data-role="assistant"] .content')?.textContent || '').trim());
    check(stillRunning && ticks === Array(80).fill('tick').join(' ') && await active() === 'Delta',
      'removing another project leaves the active one\'s answer running to its end', { stillRunning, ticks });

    // ---- removing the project whose answer runs ----
    // The answer stops there and is saved in the project's folder, which stays; none of its words,
    // approvals or errors reach the page, which shows no project.
    await page.evaluate(() => {
      window.approvalsAsked = 0;
      window.shell.on('approval_request', () => { window.approvalsAsked += 1; });
    });
    await send(page, 'ask later');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#transcript .message[data-role="assistant"] .content'))
      .some((e) => e.textContent.includes('asking')));
    await removeRow('Delta');
    await page.waitForFunction(() => !window.solvarenPage.state.streaming, null, { timeout: 5000 }).catch(() => {});
    await sleep(2500);  // past the moment the approval would have been asked
    const stopped = await page.evaluate(() => ({
      asked: window.approvalsAsked,
      dialog: !document.getElementById('approval-dialog').classList.contains('hidden'),
      blocks: Array.from(document.querySelectorAll('#transcript .message, #transcript .activity-container'))
        .map((e) => e.className + ':' + e.textContent.slice(0, 30)),
      active: document.querySelector('.project-item.active')?.textContent || '',
    }));
    check(stopped.asked === 0 && !stopped.dialog && stopped.blocks.length === 0 && stopped.active === '',
      'removing the project whose answer runs stops it: no approval, words or errors of it in the page', stopped);
    let saved = [];
    try {
      saved = JSON.parse(readFileSync(path.join(delta.path, '.solvaren', 'sessions', 'desktop-transcript.json'), 'utf8'));
    } catch (e) { saved = String(e); }
    const savedTexts = Array.isArray(saved) ? saved.map((e) => e.content) : saved;
    check(Array.isArray(saved) && savedTexts.includes('ask later') &&
      savedTexts.some((t) => String(t).startsWith('asking') && !String(t).includes('after')),
      'the stopped answer is saved in the removed project\'s folder', savedTexts);

    // An approval that should not have come is refused, so the rest of the checks can go on.
    if (stopped.dialog) {
      await page.click('#approval-deny');
      await page.waitForFunction(() => !window.solvarenPage.state.streaming, null, { timeout: 10000 });
    }

    // ---- removing the project while its message is still on its way to the program ----
    // The removal reaches the program after the message, so the answer it starts is stopped too.
    await create('Theta');
    await page.evaluate(() => { window.approvalsAsked = 0; });
    let sendArrived, sendPassed;
    const sendSeen = new Promise((r) => { sendArrived = r; });
    const sendGone = new Promise((r) => { sendPassed = r; });
    await page.route('**/__call/App.SendMessage', async (route) => {
      sendArrived();
      await sleep(1000);
      await route.continue();
      sendPassed();
    });
    await send(page, 'ask later');
    await sendSeen;
    await removeRow('Theta');
    await sendGone;
    await page.unroute('**/__call/App.SendMessage');
    await page.waitForFunction(() => !window.solvarenPage.state.streaming, null, { timeout: 5000 }).catch(() => {});
    await sleep(2500);
    const onItsWay = await page.evaluate(() => ({
      asked: window.approvalsAsked,
      dialog: !document.getElementById('approval-dialog').classList.contains('hidden'),
      streaming: window.solvarenPage.state.streaming,
    }));
    check(onItsWay.asked === 0 && !onItsWay.dialog && !onItsWay.streaming,
      'removing the project while its message is on its way stops the answer it starts', onItsWay);
    if (onItsWay.dialog) {
      await page.click('#approval-deny');
      await page.waitForFunction(() => !window.solvarenPage.state.streaming, null, { timeout: 10000 });
    }

    // ---- a file of the tree clicked while a switch is on its way ----
    // The tree on screen still lists the project being left; its files are not read from there,
    // during the switch or after it. A canvas read before the switch began does not open after it.
    const eta = await create('Eta');
    const zeta = await create('Zeta');
    writeFileSync(path.join(eta.path, 'note.txt'), 'eta words');
    writeFileSync(path.join(eta.path, 'eta-only.txt'), 'only eta');
    writeFileSync(path.join(zeta.path, 'note.txt'), 'zeta words');
    writeFileSync(path.join(zeta.path, 'zeta-only.txt'), 'only zeta');
    await page.evaluate(() => window.solvarenPage.createCanvas('Zeta board'));
    await page.evaluate(() => window.solvarenPage.closePreview());
    const canvasRow = await page.evaluate(async () => (await window.desktop.App.ListFiles('generated-canvas'))[0].path);
    const opened = [];
    let watching = false;
    page.on('request', (r) => {
      if (watching && /__call\/App\.(PreviewFile|PreviewFileRaw|ReadImageBase64|LoadCanvas)$/.test(r.url())) opened.push(r.url());
    });
    const previewShows = () => page.evaluate(() => ({
      open: !document.getElementById('preview-panel').classList.contains('hidden'),
      title: document.getElementById('preview-title').textContent,
      text: document.getElementById('preview-content').textContent,
    }));
    const zetaShown = (p) => p.open && (p.title === 'Zeta board' || p.text.includes('zeta words'));
    // The switch to the project is over: the program is there and the page has drawn its tree
    // (a row only that project's tree holds).
    const settledIn = async (id, row) => {
      await programIn(page, id);
      await page.waitForSelector(`#file-tree .file-item[data-path="${row}"]`, { timeout: 10000 });
    };
    // Zeta on screen and in the program (the switch has drawn its tree), the tree open at the
    // folder holding the row.
    const showZetaTree = async (folder, row) => {
      if (await active() !== 'Zeta') await page.click('.project-item:has(.project-name:text-is("Zeta"))');
      else await page.evaluate(() => window.solvarenPage.loadFiles(''));
      await settledIn(zeta.id, 'zeta-only.txt');
      if (!folder) return;
      await page.evaluate((f) => window.solvarenPage.loadFiles(f), folder);
      await page.waitForSelector(`#file-tree .file-item[data-path="${row}"]`);
    };
    for (const [folder, row] of [['', 'note.txt'], ['generated-canvas', canvasRow]]) {
      await showZetaTree(folder, row);
      let release;
      const held = new Promise((r) => { release = r; });
      let arrived;
      const reached = new Promise((r) => { arrived = r; });
      await page.route('**/__call/App.SelectProject', async (route) => { arrived(); await held; await route.continue(); });
      await page.click('.project-item:has(.project-name:text-is("Eta"))');
      await reached;
      watching = true;
      await page.click(`#file-tree .file-item[data-path="${row}"]`);
      await sleep(500);
      const during = await previewShows();
      release();
      await settledIn(eta.id, 'eta-only.txt');
      await sleep(500);
      watching = false;
      await page.unroute('**/__call/App.SelectProject');
      const later = await previewShows();
      check(opened.length === 0 && !zetaShown(during) && !zetaShown(later),
        `${row} clicked in the tree during a switch is not read from the project left`, { opened, during, later });
      opened.length = 0;
    }

    // A file of the tree deleted while the switch is on its way: a deletion that reached the
    // program after the switch would remove the same-named file of the project switched to.
    {
      await showZetaTree('', 'note.txt');
      let release;
      const held = new Promise((r) => { release = r; });
      let arrived;
      const reached = new Promise((r) => { arrived = r; });
      await page.route('**/__call/App.SelectProject', async (route) => { arrived(); await held; await route.continue(); });
      let switched;
      const afterSwitch = new Promise((r) => { switched = r; });
      const deletions = [];
      await page.route('**/__call/App.DeleteFile', (route) => {
        deletions.push((async () => { await afterSwitch; await route.continue(); })());
      });
      await page.click('.project-item:has(.project-name:text-is("Eta"))');
      await reached;
      await page.hover('#file-tree .file-item[data-path="note.txt"]');
      await page.click('#file-tree .file-item[data-path="note.txt"] .file-delete');
      await page.click('#confirm-delete');
      release();
      await settledIn(eta.id, 'eta-only.txt');
      switched();
      await Promise.all(deletions);
      await sleep(500);
      await page.unroute('**/__call/App.SelectProject');
      await page.unroute('**/__call/App.DeleteFile');
      const kept = { asked: deletions.length, eta: existsSync(path.join(eta.path, 'note.txt')),
        zeta: existsSync(path.join(zeta.path, 'note.txt')) };
      check(kept.asked === 0 && kept.eta && kept.zeta,
        'a file of the tree deleted during a switch is deleted in neither project', kept);
    }

    check(errors.length === 0, 'the page raised no script errors', errors);
    await skillsAfterAPassedWord(browser, bridgeBin);
  } finally {
    await browser.close().catch(() => {});
    await shutdownBridge(b);
    await stop(b.proc);
  }
  await lateCanvas(chromium, exe, scriptFile);
  await canvasDuringSwitch(chromium, exe, scriptFile);
  await lateTranscript(chromium, exe, scriptFile);
  finish();
}

// A chat drawn while an answer of its project runs keeps that answer's question, its activity rows and
// its words after the saved entries, once each, whether the program had filed the question when the
// chat was read or not; the line where the model's memory begins stays before the question. The
// reads of the chat are held (a loaded machine answers them late): the one of a project created
// until its answer shows a row, the one of a switch until the user has sent a message.
async function lateTranscript(chromium, exe, scriptFile) {
  const home = scratchDir('solvaren-late-chat-');
  const b = await startBridge(bridgeBin, ['--fake-engine', scriptFile], home);
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    const shownChat = () => page.evaluate(() => Array.from(document.querySelectorAll(
      '#transcript > .message, #transcript > .memory-start, #transcript > .activity-container')).map((e) => {
      if (e.classList.contains('memory-start')) return 'memory';
      if (e.classList.contains('activity-container')) {
        return 'rows:' + Array.from(e.querySelectorAll('.activity-row .label')).map((l) => l.textContent).join('|');
      }
      return e.dataset.role + ':' + e.querySelector('.content').textContent.trim();
    }));
    // Holds the program's method until released; free() lets every held call go and stops holding.
    const hold = async (method) => {
      const h = { method, passing: [] };
      h.held = new Promise((r) => { h.release = r; });
      h.reached = new Promise((r) => { h.arrived = r; });
      await page.route('**/__call/App.' + method, (route) => {
        h.arrived();
        h.passing.push(h.held.then(() => route.continue()));
      });
      h.free = async () => {
        h.release();
        await Promise.all(h.passing);
        await page.unroute('**/__call/App.' + method);
      };
      return h;
    };
    const answer = 'late wordslate wordslate words';
    const create = async (name) => {
      await page.click('#new-project-btn');
      await page.fill('#new-project-name', name);
      await page.press('#new-project-name', 'Enter');
      await page.waitForFunction((n) => document.querySelector('.project-item.active .project-name')?.textContent === n, name);
      await page.waitForFunction(() => !document.getElementById('composer').disabled);
    };
    const cases = [
      {
        // The program's word of the project made comes after the page has drawn it.
        what: 'a new project whose chat is read again once its answer shows a row',
        start: async () => {
          await create('Iota');
          const h = await hold('GetTranscript');
          const id = await page.evaluate(() => window.desktop.App.GetActiveProjectID());
          await page.evaluate((i) => window.desktop.Test.EmitEvent('project_switched', { id: i, name: 'Iota', path: '' }), id);
          return h;
        },
        beforeRelease: () => page.waitForFunction(() => Array.from(document.querySelectorAll('.activity-row .label'))
          .some((e) => e.textContent === 'Reading files'), null, { timeout: 10000 }),
        want: ['user:slow', 'rows:Reading files|Generating answer', 'assistant:' + answer],
      },
      {
        // Read again once the answer has ended: its rows stay with it all the same.
        what: 'a new project whose chat is read again once its answer has ended',
        start: async () => {
          await create('Mu');
          const h = await hold('GetTranscript');
          const id = await page.evaluate(() => window.desktop.App.GetActiveProjectID());
          await page.evaluate((i) => window.desktop.Test.EmitEvent('project_switched', { id: i, name: 'Mu', path: '' }), id);
          return h;
        },
        beforeRelease: () => idle(page, 15000),
        want: ['user:slow', 'rows:Reading files|Generating answer', 'assistant:' + answer],
      },
      {
        what: 'a switch whose chat is read after a message was sent',
        start: async () => {
          await create('Kappa');
          await send(page, 'words of Kappa');
          await idle(page);
          // The project made is marked at once; the chat of the one left is not shown under it
          // while its own is read.
          const made = await hold('GetTranscript');
          await create('Lambda');
          await made.reached;
          const meanwhile = await shownChat();
          await made.free();
          check(meanwhile.length === 0, 'a project made shows none of the chat of the project left while its own is read',
            meanwhile);
          const h = await hold('GetTranscript');
          await page.click('.project-item:has(.project-name:text-is("Kappa"))');
          return h;
        },
        beforeRelease: () => sleep(300),
        want: ['user:words of Kappa', 'assistant:Answer text.', 'memory', 'user:slow',
          'rows:Reading files|Generating answer', 'assistant:' + answer],
      },
      {
        // The message waits for the switch, so the chat read after it does not hold the message.
        what: 'a message sent while the switch is on its way',
        start: async () => {
          const h = await hold('SelectProject');
          await page.click('.project-item:has(.project-name:text-is("Lambda"))');
          return h;
        },
        beforeRelease: () => sleep(300),
        want: ['user:slow', 'rows:Reading files|Generating answer', 'assistant:' + answer],
      },
    ];
    for (const c of cases) {
      const h = await c.start();
      await h.reached;
      await send(page, 'slow');
      await c.beforeRelease();
      await h.free();
      await idle(page, 15000);
      await sleep(300);
      const got = await shownChat();
      check(JSON.stringify(got) === JSON.stringify(c.want), c.what + ': the question, its rows and its words are kept', got);
    }
    // The chat drawn again with the diagrams switched off: the last answer too is drawn from what
    // was saved, its diagram as code, and its rows stay.
    await send(page, 'diagram please');
    await idle(page, 15000);
    await page.waitForSelector('#transcript .mermaid-card', { state: 'attached' });
    await page.click('#settings-btn');
    await page.click('.settings-tab[data-tab="plugins"]');
    await page.click('.plugin-card[data-plugin="mermaid-diagrams"] input');
    await page.waitForFunction(() => !!document.querySelector('#transcript code.lang-mermaid'), null, { timeout: 10000 }).catch(() => {});
    const redrawn = await page.evaluate(() => ({
      cards: document.querySelectorAll('#transcript .mermaid-card').length,
      code: document.querySelectorAll('#transcript code.lang-mermaid').length,
    }));
    const tail = (await shownChat()).slice(-3);
    check(redrawn.cards === 0 && redrawn.code === 1 &&
      JSON.stringify(tail) === JSON.stringify(['user:diagram please', 'rows:Reading files|Generating answer', 'assistant:graph TD\n  A-->B']),
    'with the diagrams switched off the last answer is drawn again as code, its rows kept', { redrawn, tail });
    await page.click('.plugin-card[data-plugin="mermaid-diagrams"] input');
    await page.keyboard.press('Escape');
    check(errors.length === 0, 'the page raised no script errors (late chat)', errors);
  } finally {
    await browser.close().catch(() => {});
    await shutdownBridge(b);
    await stop(b.proc);
  }
}

// Waits until the program's active project is `id`.
async function programIn(page, id) {
  for (let i = 0; i < 100; i++) {
    if (await page.evaluate(() => window.desktop.App.GetActiveProjectID()) === id) return;
    await sleep(100);
  }
  throw new Error('the program did not arrive at project ' + id);
}

// A canvas asked for before a switch whose answer comes once the switch is over does not open in
// the project switched to (its saves would be filed there). The program's LoadCanvas is a slow
// stand-in here, so the answer surely comes late.
async function lateCanvas(chromium, exe, scriptFile) {
  const home = scratchDir('solvaren-late-canvas-');
  const b = await startBridge(bridgeBin, ['--fake-engine', scriptFile, '--fake-method', 'LoadCanvas'], home);
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    const ids = {};
    for (const name of ['Eta', 'Zeta']) {
      await page.click('#new-project-btn');
      await page.fill('#new-project-name', name);
      await page.press('#new-project-name', 'Enter');
      await page.waitForFunction((n) => document.querySelector('.project-item.active .project-name')?.textContent === n, name);
      ids[name] = await page.evaluate(() => window.desktop.App.GetActiveProjectID());
    }
    await page.evaluate(() => window.desktop.App.CreateFolder('generated-canvas'));
    await page.evaluate(() => window.desktop.App.CreateTypedFile('generated-canvas/board.json', 'text'));
    await page.evaluate(() => window.desktop.Test.SetFake('LoadCanvas', { delay_ms: 2500,
      result: { id: 'board', title: 'Zeta board', created_at: 0, updated_at: 0, viewport: { x: 0, y: 0, zoom: 1 }, elements: [] } }));
    await page.evaluate(() => window.solvarenPage.loadFiles('generated-canvas'));
    await page.click('#file-tree .file-item[data-path="generated-canvas/board.json"]');
    await page.click('.project-item:has(.project-name:text-is("Eta"))');
    await programIn(page, ids.Eta);
    const asked = await page.evaluate(() => window.desktop.Test.FakeCalls('LoadCanvas'));
    await sleep(3500);
    const shown = await page.evaluate(() => ({
      open: !document.getElementById('preview-panel').classList.contains('hidden'),
      title: document.getElementById('preview-title').textContent,
    }));
    check(asked.length === 1 && !(shown.open && shown.title === 'Zeta board'),
      'a canvas asked for before a switch and answered after it does not open in the project switched to', { asked, shown });
    check(errors.length === 0, 'the page raised no script errors (late canvas)', errors);
  } finally {
    await browser.close().catch(() => {});
    await shutdownBridge(b);
    await stop(b.proc);
  }
}

// A canvas of the project the page shows, asked for while the program is still on its way there
// (a switch held at SelectProject), waits for the switch as every action of the tree does, and then
// opens: neither nothing nor the project left's canvas of that name.
async function canvasDuringSwitch(chromium, exe, scriptFile) {
  const home = scratchDir('solvaren-switch-canvas-');
  const b = await startBridge(bridgeBin, ['--fake-engine', scriptFile], home);
  const browser = await launch(chromium, exe);
  try {
    const { page, errors } = await openPage(browser, b);
    const ids = {};
    for (const name of ['Eta', 'Zeta']) {
      await page.click('#new-project-btn');
      await page.fill('#new-project-name', name);
      await page.press('#new-project-name', 'Enter');
      await page.waitForFunction((n) => document.querySelector('.project-item.active .project-name')?.textContent === n, name);
      ids[name] = await page.evaluate(() => window.desktop.App.GetActiveProjectID());
    }
    const board = await page.evaluate(async () => {
      await window.desktop.App.SaveCanvas({ id: '', title: 'Zeta board', created_at: 0, updated_at: 0,
        viewport: { x: 0, y: 0, zoom: 1 }, elements: [] });
      return String((await window.desktop.App.ListCanvases())[0].id);
    });
    await page.click('.project-item:has(.project-name:text-is("Eta"))');
    await programIn(page, ids.Eta);
    let release;
    const held = new Promise((r) => { release = r; });
    let arrived;
    const reached = new Promise((r) => { arrived = r; });
    await page.route('**/__call/App.SelectProject', async (route) => { arrived(); await held; await route.continue(); });
    await page.click('.project-item:has(.project-name:text-is("Zeta"))');
    await reached;
    const opening = page.evaluate((id) => window.solvarenPage.openCanvasById(id), board);
    await sleep(300);
    release();
    const opened = await opening;
    await page.unroute('**/__call/App.SelectProject');
    const shown = await page.evaluate(() => ({
      open: !document.getElementById('preview-panel').classList.contains('hidden'),
      title: document.getElementById('preview-title').textContent,
      canvas: !!document.querySelector('.canvas-viewport'),
    }));
    check(opened === true && shown.open && shown.canvas && shown.title === 'Zeta board',
      'a canvas asked for while the switch to its project is on its way opens once the program is there', { opened, shown });
    check(errors.length === 0, 'the page raised no script errors (canvas during a switch)', errors);
  } finally {
    await browser.close().catch(() => {});
    await shutdownBridge(b);
    await stop(b.proc);
  }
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
