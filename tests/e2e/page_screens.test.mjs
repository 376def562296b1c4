// The page's screens in headless Chromium against the test bridge: every element of each
// Settings tab inside the dialog (check boxes their own size, skill names beside them), one
// height for every tab with the content scrolling, the form controls in the page's colours in
// both themes, a focus ring on every control the keyboard reaches in both themes, the folder pictures drawn without an emoji font, template thumbnails asked of the
// program (kept, with a placeholder when there is none), Escape doing the topmost thing only, the
// canvas a "/canvas" command made being the one it opens, and replayed messages of the user
// labelled with the user's name however late the profile answers.
//   node page_screens.test.mjs <solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import path from 'node:path';
import {
  check, finish, loadChromium, startProgram, shutdownBridge, openPage, sleep, idle, send, scratchDir,
} from './chat_lib.mjs';

const [bridgeBin, playwrightDir] = process.argv.slice(2);

const SCRIPT = {
  replies: [
    { match: 'long', steps: [{ token: 'tick ', repeat: 3000, sleep_ms: 10 }] },
    { match: 'ring', steps: [
      { activity: { type: 'tool_call', status: 'pending', message: 'Read', detail: '' } },
      { tool_result: { name: 'Read', success: true, output: 'x', error: '', duration_ms: 5 } },
      { token: 'Done:\n```mermaid\ngraph TD\n  A --> B\n```\n' },
    ] },
  ],
  default: { steps: [{ token: 'Answer text.' }] },
};

const FAKES = ['GetUserInfo', 'LoadSkillsCatalog', 'GetDisabledSkills', 'GetPptTemplates', 'GetFavoriteTemplates',
  'SetFavoriteTemplates', 'GetTemplateThumbnail', 'GenerateImage'];
const WATCHED = ['CancelStream', 'LoadCanvas'];

// A 1×1 PNG.
const PNG_URL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// Enough skills, with long names and texts, that the Skills tab is longer than the dialog.
const SKILLS = Array.from({ length: 30 }, (_, i) => ({
  name: i === 0 ? 'a-skill-with-a-rather-long-name-that-needs-the-whole-row' : 'skill-' + i,
  description: 'Does the thing number ' + i + ' for the project, with a description long enough to wrap in the panel',
  category: i < 3 ? 'core' : (i % 2 ? 'documents' : 'data_tools'),
  location: i < 3 ? 'core' : 'global',
  installed: i % 3 === 0,
}));

// Palette values as the settings' theme table gives them.
const PALETTE = {
  dark: { surface: '#313244', text: '#cdd6f4', accent: '#89b4fa' },
  light: { surface: '#ccd0da', text: '#4c4f69', accent: '#1e66f5' },
};
const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const home = scratchDir('solvaren-screens-e2e-');
  const scriptFile = path.join(home, 'engine.json');
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  const args = ['--fake-engine', scriptFile];
  for (const n of FAKES) args.push('--fake-method', n);
  for (const n of WATCHED) args.push('--watch-method', n);
  const p = await startProgram(bridgeBin, args, { HOME: home, XDG_DATA_HOME: path.join(home, 'data') },
    /BRIDGE (http:\/\/127\.0\.0\.1:\d+\/) token=([0-9a-f]+)/);
  const b = { ...p, url: p.match[1], token: p.match[2] };
  // The browser's own folders in the scratch home too.
  const browser = await chromium.launch({
    executablePath: exe, headless: true,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache') },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  try {
    let { page, errors } = await openPage(browser, b);
    const fake = (name, answer) => page.evaluate(([n, a]) => window.desktop.Test.SetFake(n, a), [name, answer]);
    const calls = (name) => page.evaluate((n) => window.desktop.Test.FakeCalls(n), name);
    const visible = (sel) => page.evaluate((s) => { const e = document.querySelector(s); return !!e && !e.closest('.hidden'); }, sel);
    const lastAnswer = () => page.evaluate(() => {
      const all = document.querySelectorAll('.message[data-role="assistant"] .content');
      return all.length ? all[all.length - 1].innerText : null;
    });

    await fake('GetUserInfo', { result: { name: 'Ana Souza', organization: 'Acme', role: 'dev' } });
    await fake('LoadSkillsCatalog', { result: SKILLS });
    await fake('GetDisabledSkills', { result: [] });
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Screens');
    await page.press('#new-project-name', 'Enter');
    await page.waitForSelector('.project-item.active');
    const proj = path.join(home, '.solvaren-desktop', 'projects', 'screens');

    // ---- the settings dialog: boxes inside it, one height for all tabs ----
    const TABS = ['info', 'plugins', 'templates', 'skills', 'about'];
    await fake('GetPptTemplates', { result: [] });
    await fake('GetFavoriteTemplates', { result: [] });
    // Every shown element of the tab lies within the dialog's width; check boxes are their own size.
    const tabGeometry = (tab) => page.evaluate(async (name) => {
      document.querySelector(`.settings-tab[data-tab="${name}"]`).click();
      await new Promise((r) => setTimeout(r, 300));
      document.querySelectorAll('.skill-group.collapsed').forEach((g) => g.classList.remove('collapsed'));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const dialog = document.querySelector('#settings-dialog .dialog').getBoundingClientRect();
      const panel = document.querySelector(`.settings-panel[data-panel="${name}"]`);
      const pr = panel.getBoundingClientRect();
      const outside = [];
      for (const e of panel.querySelectorAll('*')) {
        const r = e.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        if (r.left < pr.left - 1 || r.right > pr.right + 1) outside.push(`${e.tagName}.${e.className || e.id} ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
      const boxes = Array.from(panel.querySelectorAll('input[type="checkbox"]')).map((c) => Math.round(c.getBoundingClientRect().width));
      return {
        dialogHeight: Math.round(dialog.height),
        tabsTop: Math.round(document.querySelector('.settings-tabs').getBoundingClientRect().top),
        panel: [Math.round(pr.left), Math.round(pr.right)],
        outside: outside.slice(0, 5),
        boxes: [...new Set(boxes)],
        names: Array.from(panel.querySelectorAll('.skill-row .skill-title')).map((t) => Math.round(t.getBoundingClientRect().width)),
        scrolls: panel.scrollHeight > panel.clientHeight,
      };
    }, tab);
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-dialog:not(.hidden)');
    const geo = {};
    for (const tab of TABS) {
      geo[tab] = await tabGeometry(tab);
      check(geo[tab].outside.length === 0, `every element of the ${tab} tab lies inside the dialog`, geo[tab].outside);
      check(geo[tab].boxes.every((w) => w > 0 && w <= 24), `the ${tab} tab's check boxes are their own size`, geo[tab].boxes);
    }
    const labelBox = await page.evaluate(() => {
      document.querySelector('.settings-tab[data-tab="info"]').click();
      const r = document.querySelector('label[for="info-hidden"]').getBoundingClientRect();
      return { left: Math.round(r.left), width: Math.round(r.width) };
    });
    check(labelBox.width > 100 && labelBox.left >= geo.info.panel[0] && labelBox.left < geo.info.panel[0] + 60,
      'the hidden-files label stands beside its box', [labelBox, geo.info.panel]);
    const titles = geo.skills.names;
    check(titles.length === SKILLS.length && titles.every((w) => w > 20), 'every skill shows its name', titles.slice(0, 6));
    const heights = TABS.map((t) => geo[t].dialogHeight);
    const tops = TABS.map((t) => geo[t].tabsTop);
    check(new Set(heights).size === 1 && new Set(tops).size === 1, 'the dialog keeps one height and its tab row one place for every tab',
      { heights, tops });
    check(geo.skills.scrolls, 'a long Skills tab scrolls inside the dialog', geo.skills);

    // ---- form controls in the page's colours, in both themes ----
    for (const theme of ['dark', 'light']) {
      const seen = await page.evaluate(async (th) => {
        const s = document.getElementById('info-theme');
        document.querySelector('.settings-tab[data-tab="info"]').click();
        s.value = th;
        s.dispatchEvent(new Event('change'));
        await new Promise((r) => requestAnimationFrame(r));
        const cs = (e) => getComputedStyle(e);
        const out = {};
        for (const [name, e] of [['select', s], ['option', s.options[0]], ['text field', document.getElementById('info-name')],
          ['composer', document.getElementById('composer')], ['file type list', document.getElementById('new-file-type')]]) {
          out[name] = [cs(e).backgroundColor, cs(e).color, cs(e).colorScheme];
        }
        out.appearance = cs(s).appearance;
        out.box = [cs(document.getElementById('info-hidden')).accentColor, cs(document.getElementById('info-hidden')).colorScheme];
        return out;
      }, theme);
      const want = [rgb(PALETTE[theme].surface), rgb(PALETTE[theme].text), theme];
      for (const name of ['select', 'option', 'text field', 'composer', 'file type list']) {
        check(JSON.stringify(seen[name]) === JSON.stringify(want), `${theme}: the ${name} in the page's colours`, seen[name]);
      }
      check(seen.appearance === 'none', `${theme}: choice lists are drawn by the page`, seen.appearance);
      check(JSON.stringify(seen.box) === JSON.stringify([rgb(PALETTE[theme].accent), theme]), `${theme}: check boxes in the accent colour`, seen.box);
    }
    await page.evaluate(() => { const s = document.getElementById('info-theme'); s.value = 'dark'; s.dispatchEvent(new Event('change')); });

    // ---- template thumbnails: asked of the program when a category opens, kept, placeholders ----
    await fake('GetPptTemplates', { result: [
      { key: 'sales_pitch', name: 'Sales pitch', slides: 8, category: 'Marketing' },
      { key: 'no_picture', name: 'No picture', slides: 5, category: 'Marketing' },
      { key: 'broken', name: 'Broken', slides: 3, category: 'Marketing' },
      { key: 'remote', name: 'Remote', slides: 4, category: 'Marketing' },
      { key: 'kpi_board', name: 'KPI board', slides: 6, category: 'Dashboards' },
    ] });
    await fake('GetTemplateThumbnail', { by_arg: {
      sales_pitch: { result: PNG_URL },
      no_picture: { result: '' },
      broken: { error: 'download: HTTP 502' },
      remote: { result: 'https://example.invalid/remote.png' },
      kpi_board: { result: PNG_URL },
    } });
    const openTemplates = async () => {
      await page.click('.settings-tab[data-tab="templates"]');
      await page.waitForSelector('.template-cat-header');
    };
    const thumbs = () => page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.template-card'))
      .filter((c) => !c.closest('.hidden'))
      .map((c) => {
        const img = c.querySelector('.template-thumb img');
        const box = c.querySelector('.template-thumb');
        return [c.dataset.key, img ? [img.getAttribute('src').slice(0, 22), img.naturalWidth] :
          (box && box.classList.contains('placeholder') && box.getBoundingClientRect().height > 0 ? 'placeholder' : 'none')];
      })));
    await openTemplates();
    check((await calls('GetTemplateThumbnail')).length === 0, 'no thumbnail is asked for before its category opens', await calls('GetTemplateThumbnail'));
    await page.click('.template-cat-header:has-text("Marketing")');
    await page.waitForFunction(() => { const i = document.querySelector('.template-card[data-key="sales_pitch"] img'); return i && i.complete && i.naturalWidth > 0; },
      null, { timeout: 5000 }).catch(() => {});
    await sleep(200);
    const shown = await thumbs();
    check(JSON.stringify(shown) === JSON.stringify({
      sales_pitch: ['data:image/png;base64,', 1], no_picture: 'placeholder', broken: 'placeholder', remote: 'placeholder',
    }), 'the program\'s thumbnail shows; a missing, failed or foreign one leaves the placeholder', shown);
    await openTemplates();
    await page.click('.template-cat-header:has-text("Marketing")');
    await page.waitForSelector('.template-card[data-key="sales_pitch"] img', { timeout: 5000 }).catch(() => {});
    await sleep(200);
    const asked = (await calls('GetTemplateThumbnail')).map((a) => a[0]).sort();
    check(JSON.stringify(asked) === JSON.stringify(['broken', 'broken', 'no_picture', 'remote', 'sales_pitch']),
      'an opened-again category asks only for the thumbnail that failed', asked);
    await page.click('#settings-close');

    // ---- the folder pictures do not depend on an emoji font ----
    await page.evaluate(() => window.desktop.App.CreateFolder('docs'));
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await page.waitForSelector('#file-tree .file-item.dir');
    const icons = await page.evaluate(() => {
      const astral = (s) => Array.from(s).filter((c) => c.codePointAt(0) > 0xffff);
      const pic = (e) => { const s = e && e.querySelector('svg'); const r = s && s.getBoundingClientRect(); return r ? [Math.round(r.width), Math.round(r.height)] : null; };
      const texts = Array.from(document.querySelectorAll('button, .file-icon')).map((e) => e.textContent);
      return { button: pic(document.getElementById('new-folder-btn')), tree: pic(document.querySelector('#file-tree .file-item.dir .file-icon')),
        astral: texts.flatMap(astral) };
    });
    check(icons.button && icons.button[0] >= 10 && icons.tree && icons.tree[0] >= 10, 'the new-folder button and a folder row draw their folder picture', icons);
    check(icons.astral.length === 0, 'no button or file badge needs an emoji font', icons.astral);

    // ---- every control the keyboard reaches shows a ring where the focus is, in both themes ----
    // The page's screens one after the other: the page with a preview, a tool list and a diagram
    // in the transcript, then each dialog on its own and each Settings tab. Every control of the
    // screen that can take the focus gets it; it must then show a ring (an outline at least 2 px
    // wide) in the accent colour.
    await page.evaluate(async () => {
      await window.desktop.App.CreateTypedFile('ring.txt', 'text');
      await window.solvarenPage.loadFiles('');
      await window.solvarenPage.openPreview('ring.txt', 'ring.txt');
      window.__ringFails = (root, accent) => {
        const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';
        const fails = [];
        let count = 0;
        for (const e of root.querySelectorAll(FOCUSABLE)) {
          if (e.disabled || e.closest('.hidden, [inert]') || e.getClientRects().length === 0) continue;
          count++;
          e.focus();
          const cs = getComputedStyle(e);
          const name = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.split(' ')[0] : '');
          if (document.activeElement !== e) fails.push(name + ': takes no focus');
          else if (!e.matches(':focus-visible') || cs.outlineStyle !== 'solid' || parseFloat(cs.outlineWidth) < 2 || cs.outlineColor !== accent) {
            fails.push(name + ': ' + [e.matches(':focus-visible') ? 'seen' : 'unseen', cs.outlineStyle, cs.outlineWidth, cs.outlineColor].join(' '));
          }
        }
        return { count, fails };
      };
    });
    await send(page, 'ring the changes');
    await idle(page);
    await page.waitForSelector('.tool-group-header');
    await page.waitForSelector('.mermaid-card');
    for (const theme of ['dark', 'light']) {
      const accent = rgb(PALETTE[theme].accent);
      await page.evaluate((th) => { const s = document.getElementById('info-theme'); s.value = th; s.dispatchEvent(new Event('change')); }, theme);
      await page.keyboard.press('Shift');  // the focus is the keyboard's from here on
      const screens = {};
      screens.page = await page.evaluate((a) => window.__ringFails(document.getElementById('app'), a), accent);
      for (const id of ['new-project-dialog', 'new-file-dialog', 'confirm-dialog', 'approval-dialog', 'setup-dialog']) {
        screens[id] = await page.evaluate(async ([d, a]) => {
          const o = document.getElementById(d);
          o.classList.remove('hidden');
          await new Promise((r) => requestAnimationFrame(r));
          const got = window.__ringFails(o, a);
          o.classList.add('hidden');
          await new Promise((r) => requestAnimationFrame(r));
          return got;
        }, [id, accent]);
      }
      await page.click('#settings-btn');
      for (const tab of TABS) {
        await page.click(`.settings-tab[data-tab="${tab}"]`);
        await sleep(300);
        await page.keyboard.press('Shift');
        screens['settings ' + tab] = await page.evaluate((a) => {
          document.querySelectorAll('.skill-group.collapsed').forEach((g) => g.classList.remove('collapsed'));
          return window.__ringFails(document.getElementById('settings-dialog'), a);
        }, accent);
      }
      await page.click('#settings-close');
      for (const [where, got] of Object.entries(screens)) {
        check(got.count > 0 && got.fails.length === 0, `${theme}: every control of ${where} shows a focus ring in the accent colour`, got);
      }
    }
    await page.evaluate(() => { const s = document.getElementById('info-theme'); s.value = 'dark'; s.dispatchEvent(new Event('change')); });
    await page.evaluate(() => window.solvarenPage.closePreview());

    // ---- one Escape, one effect: the topmost thing ----
    const showProbe = () => page.evaluate(() => window.solvarenPage.showPreview('Probe', document.createElement('div')));
    const escape = async () => { await page.keyboard.press('Escape'); await sleep(150); };
    const cases = [
      { what: 'an open settings dialog closes and the preview stays',
        setup: async () => { await page.click('#settings-btn'); },
        want: { settings: false, preview: true } },
      { what: 'an open "New Project" dialog closes and the preview stays',
        setup: async () => { await page.click('#new-project-btn'); },
        want: { newProject: false, preview: true } },
      { what: 'a running "/image" is cancelled and the preview stays',
        setup: async () => {
          await fake('GenerateImage', { delay_ms: 3000, result: { file_path: 'generated-images/x.png', prompt: 'cat' } });
          await send(page, '/image cat');
          await page.waitForFunction(() => document.body.innerText.includes('Generating image...'));
        },
        want: { preview: true, answer: 'Image generation cancelled.' } },
      { what: 'a streamed answer under the settings: only the settings close',
        setup: async () => {
          await idle(page, 20000).catch(() => {});
          await send(page, 'long answer');
          await page.waitForSelector('.message[data-role="assistant"]:last-child .content:not(:empty)');
          await page.click('#settings-btn');
        },
        want: { settings: false, preview: true, streaming: true, cancels: 0 } },
      { what: 'then a streamed answer stops and the preview stays',
        setup: async () => {},
        want: { preview: true, cancels: 1 } },
      { what: 'with nothing else open the preview closes',
        setup: async () => { await idle(page, 20000).catch(() => {}); },
        want: { preview: false } },
    ];
    const cancels0 = (await calls('CancelStream')).length;
    for (const c of cases) {
      // Each case starts with no dialog open and the preview shown (whatever the one before left).
      await page.evaluate(() => document.querySelectorAll('.overlay:not(.hidden)').forEach((o) => o.classList.add('hidden')));
      if (!await visible('#preview-panel')) await showProbe();
      await c.setup();
      await escape();
      const got = {
        settings: await visible('#settings-dialog'),
        newProject: await visible('#new-project-dialog'),
        preview: await visible('#preview-panel'),
        streaming: await page.evaluate(() => window.solvarenPage.state.streaming),
        cancels: (await calls('CancelStream')).length - cancels0,
        answer: await lastAnswer(),
      };
      const ok = Object.entries(c.want).every(([k, v]) => got[k] === v);
      check(ok, 'Escape: ' + c.what, got);
    }
    await idle(page, 20000).catch(() => {});

    // ---- "/canvas" opens the canvas it made, not the newest by time ----
    const canvasDir = path.join(proj, 'generated-canvas');
    mkdirSync(canvasDir, { recursive: true });
    const later = Math.floor(Date.now() / 1000) + 3600;
    writeFileSync(path.join(canvasDir, 'gamma_1.json'), JSON.stringify({ id: 'gamma_1', title: 'Gamma', created_at: later,
      updated_at: later, viewport: { x: 0, y: 0, zoom: 1 }, elements: [] }, null, 2));
    await send(page, '/canvas Delta');
    await page.waitForFunction(() => document.querySelector('.canvas-view') && document.getElementById('preview-title').textContent !== 'Probe',
      null, { timeout: 10000 }).catch(() => {});
    const made = readdirSync(canvasDir).filter((f) => f !== 'gamma_1.json');
    const madeId = made.length === 1 ? made[0].replace(/\.json$/, '') : null;
    const loaded = (await calls('LoadCanvas')).map((a) => a[0]);
    const title = await page.evaluate(() => document.getElementById('preview-title').textContent);
    check(madeId && JSON.parse(readFileSync(path.join(canvasDir, made[0]), 'utf8')).title === 'Delta' &&
      JSON.stringify(loaded) === JSON.stringify([madeId]) && title === 'Delta',
      '"/canvas Delta" opens the canvas file it created', { made, loaded, title });

    // ---- replayed messages of the user carry the user's name, however late the profile answers ----
    await send(page, 'hello there');
    await idle(page);
    await fake('GetUserInfo', { delay_ms: 1500, result: { name: 'Ana Souza', organization: 'Acme', role: 'dev' } });
    check(errors.length === 0, 'the page raised no script errors', errors);
    await page.close();
    ({ page, errors } = await openPage(browser, b));
    await page.waitForFunction(() => document.querySelectorAll('.message[data-role="user"]').length >= 2, null, { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Ana Souza', null, { timeout: 10000 });
    const labels = await page.$$eval('.message[data-role="user"] > .role', (rs) => rs.map((r) => r.textContent));
    check(labels.length >= 2 && labels.every((l) => l === 'Ana Souza'), 'replayed user messages are labelled with the user\'s name', labels);
    check(errors.length === 0, 'the reloaded page raised no script errors', errors);
  } finally {
    await browser.close();
    const code = await shutdownBridge(b);
    check(code === 0, 'the bridge ended with status 0', code);
  }
  finish();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
