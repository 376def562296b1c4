// The settings dialog, the setup dialog and voice input in headless Chromium against the test
// bridge: theme and language, role, model and plug-ins reaching the desktop store's files, the
// office runtime's card installing from a loopback download site, the skills tab (core first, core
// boxes disabled, installing from the site's skill catalogue into the project and a failing
// install), the About tab; the key dialog of a first start (blank key, failing save, the saved key
// in config.yaml and kept out of the page log); the voice
// button with a scripted session (partial painted after the typed text, cancel, final), with one
// that cannot start, and
// without a service.
//   node settings_page.test.mjs <solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, rmdirSync, statSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import {
  check, finish, loadChromium, launch, startProgram, shutdownBridge, openPage, sleep, stop, scratchDir,
} from './chat_lib.mjs';

const [bridgeBin, playwrightDir] = process.argv.slice(2);

// ---- the loopback download site: the office runtime's manifest and archive, and the skill
// catalogue (its index and one skill's zip archive; the other listed archive is missing) ----

const CATALOG = [
  { name: 'pdf-tools', description: 'Work with <b>PDF</b> files', category: 'documents', version: '1.2.0' },
  { name: 'broken', description: 'Fails to install', category: 'documents', version: '0.1.0' },
  { name: 'lint', description: 'Lints code', category: 'core', version: '2.0.0' },
  { name: 'misc', description: 'No category', category: '', version: '0.0.1' },
];

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip archive of stored (uncompressed) files: { 'dir/name': 'text' }.
function makeZip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const nameBuf = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(files).length, 8);
  end.writeUInt16LE(Object.keys(files).length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const PDF_TOOLS_ZIP = makeZip({
  'pdf-tools/SKILL.yaml': 'name: pdf-tools\nversion: 1.2.0\n',
  'pdf-tools/SKILL.md': '# pdf-tools\n\nWork with PDF files.\n',
});

function makeArchive(dir) {
  const root = path.join(dir, 'rt');
  mkdirSync(path.join(root, 'program'), { recursive: true });
  writeFileSync(path.join(root, 'program', 'soffice'), '#!/bin/sh\n', { mode: 0o755 });
  // Incompressible bytes, so the download takes several reads and reports its progress.
  writeFileSync(path.join(root, 'program', 'blob.bin'), randomBytes(3 * 1024 * 1024));
  const out = path.join(dir, 'rt.tar.zst');
  execFileSync('tar', ['-C', root, '--zstd', '-cf', out, 'program']);
  return readFileSync(out);
}

function startSite(archive) {
  const digest = createHash('sha256').update(archive).digest('hex');
  const server = http.createServer(async (req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    server.requests.push(req.url);
    if (req.url === '/downloads/skills/registry.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ version: '1', updated_at: '2026-01-01', skills: CATALOG }));
      return;
    }
    if (req.url === '/downloads/skills/pdf-tools.zip') {
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': PDF_TOOLS_ZIP.length });
      res.end(PDF_TOOLS_ZIP);
      return;
    }
    if (req.url === '/runtimes/manifest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ runtime: 'libreoffice', version: '7.6',
        builds: { 'linux-amd64': { url: base + '/rt.tar.zst', sha256: digest, size: archive.length } } }));
      return;
    }
    if (req.url === '/rt.tar.zst') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': archive.length });
      const step = 256 * 1024;
      for (let i = 0; i < archive.length; i += step) {
        res.write(archive.subarray(i, i + step));
        await sleep(20);
      }
      res.end();
      return;
    }
    res.writeHead(404);
    res.end();
  });
  server.requests = [];
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- helpers ----

function makeHome(prefix, configText) {
  const home = scratchDir(prefix);
  mkdirSync(path.join(home, '.solvaren'), { recursive: true });
  if (configText) writeFileSync(path.join(home, '.solvaren', 'config.yaml'), configText, { mode: 0o600 });
  return home;
}

async function startBridgeIn(home, args) {
  const env = { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') };
  const p = await startProgram(bridgeBin, args, env, /BRIDGE (http:\/\/127\.0\.0\.1:\d+\/) token=([0-9a-f]+)/, home);
  return { ...p, url: p.match[1], token: p.match[2] };
}

function readJson(file) {
  try { return JSON.parse(readFileSync(file, 'utf8')); } catch (e) { return null; }
}

async function waitFor(fn, ms = 5000) {
  const t0 = Date.now();
  for (;;) {
    const v = await fn();
    if (v || Date.now() - t0 > ms) return v;
    await sleep(50);
  }
}

const calls = (page) => page.evaluate(() => window.desktop.Test.Calls());
const standIns = (page) => page.evaluate(() => window.desktop.Test.StandIns());

// ---- the settings dialog and voice, with an engine, a key and a scripted voice session ----

async function settingsAndVoice(browser, tmp) {
  const archive = makeArchive(tmp);
  const site = await startSite(archive);
  const sitePort = site.address().port;
  const home = makeHome('solvaren-settings-e2e-',
    `cloud:\n  endpoint: http://127.0.0.1:9\n  api_key: sk-e2e-voice\n  download_site: http://127.0.0.1:${sitePort}\n`);
  const desk = path.join(home, '.solvaren-desktop');
  writeFileSync(path.join(home, 'engine.json'), JSON.stringify({ default: { steps: [{ token: 'ok' }] } }));
  writeFileSync(path.join(home, 'voice.json'), JSON.stringify({ partials: ['world'], final: 'world' }));
  const b = await startBridgeIn(home, ['--fake-engine', path.join(home, 'engine.json'),
    '--voice-session', path.join(home, 'voice.json')]);
  try {
    const { page, errors } = await openPage(browser, b);

    // A project, so that the composer takes text.
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Voice');
    await page.press('#new-project-name', 'Enter');
    await page.waitForSelector('.project-item.active');

    // ---- voice ----
    const voice = () => page.evaluate(() => {
      const btn = document.getElementById('voice-btn');
      const st = document.getElementById('voice-status');
      return { hidden: btn.classList.contains('hidden'), active: btn.classList.contains('active'), title: btn.title,
        label: btn.getAttribute('aria-label'), composer: document.getElementById('composer').value,
        status: st.classList.contains('hidden') ? '' : st.textContent };
    });
    let v = await voice();
    check(!v.hidden && !v.active && v.title === 'Voice input (Ctrl+Y)' && v.label === 'Voice input',
      'with a voice service the voice button shows, inactive', v);
    await page.fill('#composer', 'hello');
    await page.click('#voice-btn');
    v = await waitFor(async () => { const x = await voice(); return x.composer === 'hello world' ? x : null; });
    check(v && v.active && v.title === 'Stop recording' && v.label === 'Stop recording',
      'typed "hello" and the partial "world" read "hello world" while recording', v || await voice());
    await page.evaluate(() => window.desktop.App.VoiceCancel());
    v = await waitFor(async () => { const x = await voice(); return !x.active && x.composer === 'hello' ? x : null; });
    check(!!v && v.status === '', 'cancelling gives back exactly the typed text and clears the status line', v || await voice());

    await page.fill('#composer', 'note: ');
    await page.click('#voice-btn');
    await waitFor(async () => (await voice()).composer === 'note: world');
    await page.click('#voice-btn');  // stop: the session delivers its final text
    v = await waitFor(async () => { const x = await voice(); return !x.active ? x : null; });
    const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
    check(v && v.composer === 'note: world' && focused === 'composer',
      'a prefix ending with a blank gets no second blank; the final text stays for review, not sent', { v, focused });
    // A partial after the session ended is ignored.
    await page.evaluate(() => window.desktop.Test.EmitEvent('voice:partial', 'late'));
    await sleep(200);
    check((await voice()).composer === 'note: world', 'a partial while not recording changes nothing', await voice());
    await page.evaluate(() => window.desktop.Test.EmitEvent('voice:error', 'relay closed'));
    v = await waitFor(async () => { const x = await voice(); return x.status ? x : null; });
    check(v && v.status === 'voice error: relay closed' && !v.active, 'a voice error shows in the status line', v);
    await page.fill('#composer', '');

    // ---- settings: open, tabs, Escape ----
    await page.click('#settings-btn');
    const dlg = () => page.evaluate(() => ({
      open: !document.getElementById('settings-dialog').classList.contains('hidden'),
      tab: (document.querySelector('.settings-tab.active') || {}).textContent,
      model: document.getElementById('info-model').value,
      models: [...document.getElementById('info-model').options].map((o) => o.value + '=' + o.textContent),
    }));
    let d = await waitFor(async () => { const x = await dlg(); return x.models.length ? x : null; });
    check(d.open && d.tab === 'Info' && d.model === 'kordexis' &&
      JSON.stringify(d.models) === JSON.stringify(['kordexis=[K]ordexis', 'kordexis-r1=[K]ordexis R1', 'kordexis-code=[K]ordexis Code']),
      '⚙ opens the settings on Info with the model list and the current model', d);
    await page.keyboard.press('Escape');
    check(!(await dlg()).open, 'Escape closes the settings');
    await page.click('#settings-btn');

    // Role and model reach the store.
    await page.selectOption('#info-role', 'dev');
    await page.selectOption('#info-model', 'kordexis-code');
    const stored = await waitFor(() => {
      const u = readJson(path.join(desk, 'user-info.json'));
      const s = readJson(path.join(desk, 'ui-state.json'));
      return u && s && u.role === 'dev' && s.selected_model === 'kordexis-code' ? { u, s } : null;
    });
    check(!!stored, 'the role reaches user-info.json and the model ui-state.json', stored);
    await page.click('#info-hidden');
    const hiddenOn = await waitFor(async () => (readJson(path.join(desk, 'ui-state.json')) || {}).show_hidden_files === true &&
      await page.evaluate(() => window.solvarenPage.state.showHidden === true));
    check(hiddenOn, 'the hidden-files box reaches ui-state.json and the page');
    await page.click('#info-hidden');

    // Theme.
    const theme = () => page.evaluate(() => ({
      bg: getComputedStyle(document.documentElement).getPropertyValue('--bg-primary').trim(),
      body: getComputedStyle(document.body).backgroundColor,
      stored: localStorage.getItem('solvaren-theme'),
    }));
    let th = await theme();
    check(th.bg === '#1e1e2e' && th.stored === null, 'without a stored theme the page is dark', th);
    await page.selectOption('#info-theme', 'light');
    th = await theme();
    check(th.bg === '#eff1f5' && th.body === 'rgb(239, 241, 245)' && th.stored === 'light',
      '"light" sets --bg-primary #eff1f5 and stores "solvaren-theme"', th);

    // Language.
    await page.selectOption('#info-language', 'pt');
    const lang = () => page.evaluate(() => ({
      send: document.getElementById('send-btn').textContent,
      about: document.querySelector('.settings-tab[data-tab="about"]').textContent,
      info: document.querySelector('.settings-tab[data-tab="info"]').textContent,
      placeholder: document.getElementById('composer').placeholder,
      hidden: document.querySelector('label[for="info-hidden"]').textContent,
    }));
    let l = await waitFor(async () => { const x = await lang(); return x.send === 'Enviar' ? x : null; });
    check(l && l.about === 'Sobre' && l.info === 'Info' && l.placeholder === 'Digite uma mensagem... (/ para skills)' &&
      l.hidden === 'Mostrar arquivos ocultos (.dotfiles)', '"pt" reads "Enviar" and "Sobre"', l || await lang());
    check((readJson(path.join(desk, 'ui-state.json')) || {}).language === 'pt', 'the language is stored');
    const tr = await page.evaluate(() => [window.solvarenPage.t('voice.unavailable'), window.solvarenPage.t('no.such.key')]);
    check(tr[0] === 'voz indisponível' && tr[1] === 'no.such.key', 'a key missing everywhere reads as itself', tr);

    // The theme and the language hold after a reload.
    // The same browser context (its local storage), the page loaded anew.
    await page.goto('about:blank');
    await page.goto(b.url + '#token=' + b.token);
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    check(await page.evaluate(() => document.getElementById('settings-dialog').classList.contains('hidden')),
      'the page was loaded anew');
    th = await theme();
    l = await lang();
    check(th.bg === '#eff1f5' && l.send === 'Enviar', 'after a reload the page is still light and Portuguese', { th, l });
    // The stored theme is the page's first picture: it is in place while the page's script is
    // still on its way (held back here), so a light page is never drawn dark first.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/app.js', async (route) => { await held; await route.continue(); });
    await page.goto('about:blank');
    await page.goto(b.url + '#token=' + b.token, { waitUntil: 'commit' });
    // Polled by time: nothing is drawn before the script has run, so no animation frame comes.
    // The markup parsed and the style sheets in (they do not wait for the held script).
    await page.waitForFunction(() => !!document.getElementById('floating-copy') &&
      [...document.querySelectorAll('link[rel=stylesheet]')].every((l) => !!l.sheet), null, { polling: 50 });
    th = await theme();
    release();
    await page.waitForFunction(() => document.body.dataset.ready === '1');
    await page.unroute('**/app.js');
    check(th.bg === '#eff1f5' && th.body === 'rgb(239, 241, 245)', 'before the page script has run the page is already light', th);
    await page.click('#settings-btn');
    await page.selectOption('#info-language', 'en');
    await waitFor(async () => (await lang()).send === 'Send');
    await page.selectOption('#info-theme', 'dark');

    // ---- Plugins ----
    await page.click('.settings-tab[data-tab="plugins"]');
    await page.click('.plugin-card[data-plugin="image-generation"] input');
    const plugins = await waitFor(() => {
      const l2 = readJson(path.join(desk, 'disabled-plugins.json'));
      return Array.isArray(l2) && l2.includes('image-generation') ? l2 : null;
    });
    check(JSON.stringify(plugins) === JSON.stringify(['image-generation']), 'switching a plug-in off stores it', plugins);
    await page.click('.plugin-card[data-plugin="image-generation"] input');
    await waitFor(() => JSON.stringify(readJson(path.join(desk, 'disabled-plugins.json'))) === '[]');
    check(JSON.stringify(readJson(path.join(desk, 'disabled-plugins.json'))) === '[]', 'switching it on again removes it');

    // Mermaid off: the transcript is drawn again without diagram cards.
    await page.evaluate(() => window.desktop.App.AppendTranscript('assistant', '```mermaid\ngraph TD\n  A-->B\n```'));
    await page.evaluate(() => window.solvarenPage.loadTranscript());
    await page.waitForSelector('#transcript .mermaid-card', { state: 'attached' });
    await page.click('.plugin-card[data-plugin="mermaid-diagrams"] input');
    const cards = await waitFor(() => page.evaluate(() => {
      const n = document.querySelectorAll('#transcript .mermaid-card').length;
      const code = document.querySelectorAll('#transcript code.lang-mermaid').length;
      return n === 0 && code === 1 ? { n, code } : null;
    }));
    check(!!cards, 'switching diagrams off draws the transcript again with the diagram as code', cards);
    await page.click('.plugin-card[data-plugin="mermaid-diagrams"] input');

    // The office runtime's card.
    const card = () => page.evaluate(() => ({
      status: document.getElementById('runtime-status').textContent,
      action: document.getElementById('runtime-action').textContent,
      actionShown: !document.getElementById('runtime-action').classList.contains('hidden'),
      text: document.getElementById('runtime-text').textContent,
      textShown: !document.getElementById('runtime-text').classList.contains('hidden'),
    }));
    let c = await waitFor(async () => { const x = await card(); return x.status === 'Not installed' ? x : null; });
    check(c && c.action === 'Install (~230 MB)' && c.actionShown, 'the runtime card offers "Install (~230 MB)"', c || await card());
    await page.evaluate(() => {
      window.__runtimeTexts = [];
      const t = document.getElementById('runtime-text');
      new MutationObserver(() => window.__runtimeTexts.push(t.textContent)).observe(t, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#runtime-action');
    c = await waitFor(async () => { const x = await card(); return x.status === 'Installed (v7.6)' ? x : null; }, 30000);
    const texts = await page.evaluate(() => window.__runtimeTexts);
    check(texts[0] === 'Starting download...' && texts.some((x) => /^\d+% downloaded$/.test(x)),
      'the download shows "<n>% downloaded"', texts);
    check(c && c.action === 'Uninstall' && !c.textShown, 'the card ends with "Installed (v7.6)"', c || await card());
    await page.click('#runtime-switch');
    c = await waitFor(async () => { const x = await card(); return x.status.endsWith(' — disabled') ? x : null; });
    check(c && c.status === 'Installed (v7.6) — disabled', 'switching the preview off keeps the runtime, marked disabled', c);
    await page.click('#runtime-switch');

    // ---- Skills ----
    await page.click('.settings-tab[data-tab="skills"]');
    await page.waitForSelector('#skills-catalog .skill-group');
    const skills = await page.evaluate(() => [...document.querySelectorAll('#skills-catalog .skill-group')].map((g) => ({
      header: g.querySelector('.skill-group-header').textContent,
      collapsed: g.classList.contains('collapsed'),
      rows: [...g.querySelectorAll('.skill-row')].map((r) => ({
        name: r.dataset.name, checked: r.querySelector('input').checked, disabled: r.querySelector('input').disabled,
        badge: (r.querySelector('.skill-badge') || {}).textContent || '',
        desc: r.querySelector('.skill-description').textContent,
        html: r.querySelector('.skill-description').innerHTML,
      })),
    })));
    // The program's own catalogue methods, reading the loopback site's catalogue and installing
    // into the active project.
    {
      const skillDir = path.join(desk, 'projects', 'voice', '.solvaren', 'skills', 'pdf-tools');
      check(!(await standIns(page)).some((n) => /Skill/.test(n)) &&
        site.requests.includes('/downloads/skills/registry.json'),
        'the skills tab reads the catalogue from the download site', site.requests);
      check(JSON.stringify(skills.map((g) => g.header)) ===
        JSON.stringify(['Core (0/1) ▼', 'Analysis (1/1) ▼', 'Documents (0/2) ▼', 'Generation (1/1) ▼', 'Other (0/1) ▼']) &&
        skills.every((g) => g.collapsed), 'skill groups: "core" first, the others in order, collapsed, with counts',
        skills.map((g) => g.header));
      const rows = skills.flatMap((g) => g.rows);
      const core = rows.filter((r) => r.name === 'ppt-auto' || r.name === 'strategy');
      check(core.length === 2 && core.every((r) => r.checked && r.disabled && r.badge === 'core'),
        'the built-in skills are ticked, marked "core" and cannot be cleared', core);
      const pdf = rows.find((r) => r.name === 'pdf-tools');
      check(pdf && pdf.desc === 'Work with <b>PDF</b> files' && !pdf.html.includes('<b>'), 'descriptions are text', pdf);
      await page.click('.skill-group[data-category="documents"] .skill-group-header');
      await page.click('.skill-row[data-name="pdf-tools"] input');
      const inst = await waitFor(() => page.evaluate(() => {
        const r = document.querySelector('.skill-row[data-name="pdf-tools"]');
        const box = r.querySelector('input');
        const badge = r.querySelector('.skill-badge');
        return badge && !box.disabled ? { checked: box.checked, badge: badge.textContent } : null;
      }));
      // The composer's skills and the model are asked for after the install has answered.
      const afterInstall = async () => {
        const log = await calls(page);
        const idx = log.findIndex((x) => x.method === 'InstallSkill');
        return { idx, log, after: log.slice(idx + 1).map((x) => x.method + ':' + JSON.stringify(x.args)) };
      };
      await waitFor(async () => (await afterInstall()).after.some((x) => x.startsWith('SetCurrentModel:')));
      const { idx, log, after } = await afterInstall();
      check(inst && inst.checked && inst.badge === 'installed' && JSON.stringify(log[idx].args) === '["pdf-tools"]' &&
        after.includes('LoadSkills:[]') && after.includes('SetCurrentModel:["kordexis-code"]'),
        'ticking a catalogue skill installs it, reloads the composer\'s skills and selects the model again', { inst, after });
      const header = await page.evaluate(() =>
        document.querySelector('.skill-group[data-category="documents"] .skill-group-header').textContent);
      check(header === 'Documents (1/2) ▼', 'the group\'s count follows the install', header);
      check(existsSync(path.join(skillDir, 'SKILL.yaml')) && existsSync(path.join(skillDir, 'SKILL.md')) &&
        site.requests.includes('/downloads/skills/pdf-tools.zip'),
        'the skill\'s archive is downloaded and unpacked into the project\'s skills folder', site.requests);
      await page.click('.skill-row[data-name="broken"] input');
      const failed = await waitFor(() => page.evaluate(() => {
        const box = document.querySelector('.skill-row[data-name="broken"] input');
        const err = [...document.querySelectorAll('#settings-dialog .skill-row[data-name="broken"] .error-text')]
          .map((e) => e.textContent);
        const behind = document.querySelectorAll('#transcript .message.error').length;
        return !box.disabled && (err.length || behind) ? { checked: box.checked, err, behind } : null;
      }));
      check(failed && !failed.checked && JSON.stringify(failed.err) === '["Install failed: download failed (HTTP 404)"]' &&
        failed.behind === 0, 'a failing install clears the box and shows "Install failed: " under the skill, in the dialog',
        failed);
      await page.click('.skill-row[data-name="pdf-tools"] input');
      const removed = await waitFor(() => page.evaluate(() => {
        const r = document.querySelector('.skill-row[data-name="pdf-tools"]');
        return !r.querySelector('input').checked && !r.querySelector('input').disabled && !r.querySelector('.skill-badge');
      }));
      check(removed && (await calls(page)).some((x) => x.method === 'UninstallSkill') && !existsSync(skillDir),
        'clearing a box uninstalls the skill');
    }

    // ---- Templates and About ----
    await page.click('.settings-tab[data-tab="templates"]');
    check(await page.evaluate(() => !document.getElementById('settings-templates').classList.contains('hidden')),
      'the Templates tab shows its panel');
    await page.click('.settings-tab[data-tab="about"]');
    const about = await waitFor(() => page.evaluate(() => {
      const r = ['about-desktop', 'about-engine', 'about-codename'].map((id) => document.getElementById(id).textContent);
      return r[0] ? r : null;
    }));
    check(JSON.stringify(about) === JSON.stringify(['dsk/0.3.0', 'eng/1.6.3', 'Varnholt']), 'About shows the versions', about);
    await page.click('#settings-close');
    await page.click('#settings-btn');
    check((await dlg()).tab === 'About', 'the settings open again on the tab last shown');
    await page.keyboard.press('Escape');

    check(errors.length === 0, 'no page errors', errors);
  } finally {
    const code = await shutdownBridge(b);
    check(code === 0, 'the bridge ends cleanly', { code, err: code === 0 ? '' : b.err().slice(-2000) });
    site.close();
  }
}

// ---- a first start: no key, the setup dialog, no voice ----

async function firstStart(browser) {
  const home = makeHome('solvaren-setup-e2e-', '');
  const cfg = path.join(home, '.solvaren', 'config.yaml');
  const b = await startBridgeIn(home, []);
  const secret = 'sk-solv-e2e-secret-9f3a';
  try {
    const { page, errors } = await openPage(browser, b);
    const setup = () => page.evaluate(() => ({
      open: !document.getElementById('setup-dialog').classList.contains('hidden'),
      type: document.getElementById('setup-key').type,
      error: document.getElementById('setup-error').classList.contains('hidden') ? '' : document.getElementById('setup-error').textContent,
      button: document.getElementById('setup-save').textContent,
      disabled: document.getElementById('setup-save').disabled,
      dimmed: Number(getComputedStyle(document.getElementById('setup-save')).opacity) < 0.8,
      note: document.getElementById('setup-note').classList.contains('hidden') ? '' : document.getElementById('setup-note').textContent,
      title: document.querySelector('#setup-dialog h3').textContent,
      voice: document.getElementById('voice-btn').classList.contains('hidden'),
    }));
    let s = await setup();
    check(s.open && s.title === 'Welcome to Solvaren Desktop' && s.type === 'password' && s.button === 'Save & Restart',
      'without a key the setup dialog opens, its key field masked', s);
    check(!(await calls(page)).some((x) => x.method === 'ListProjects'), 'nothing else is loaded behind the setup dialog');
    check(s.voice, 'without a voice service the voice button stays hidden');
    const toggle = await page.evaluate(() => window.desktop.App.VoiceToggle());
    const active = await page.evaluate(() => window.desktop.App.VoiceIsActive());
    check(toggle === 'voice unavailable' && active === false, 'VoiceToggle answers "voice unavailable"', { toggle, active });
    await page.keyboard.press('Escape');
    check((await setup()).open, 'Escape does not close the setup dialog');

    await page.fill('#setup-key', '   ');
    await page.click('#setup-save');
    s = await setup();
    check(s.error === 'Please enter your API key' && !s.disabled, 'a blank key shows "Please enter your API key"', s);
    check(!(await calls(page)).some((x) => x.method === 'SaveApiKey'), 'a blank key calls nothing');

    // A configuration the program cannot read (a folder where the file was) refuses the save.
    const firstConfig = readFileSync(cfg, 'utf8');
    rmSync(cfg);
    mkdirSync(cfg);
    await page.fill('#setup-key', 'sk-refused');
    await page.click('#setup-save');
    s = await waitFor(async () => { const x = await setup(); return x.error.startsWith('Error: ') ? x : null; });
    check(s && s.error.includes('config.yaml') && !s.disabled && s.button === 'Save & Restart',
      'a failing save shows "Error: " and the error, and offers the button again', s);
    rmdirSync(cfg);
    writeFileSync(cfg, firstConfig, { mode: 0o600 });

    await page.fill('#setup-key', '  ' + secret + '  ');
    await page.press('#setup-key', 'Enter');
    // Nothing restarts, so nothing says it does: the button reads "Saved!" and looks as disabled as
    // it is, and the dialog says in words what to do.
    s = await waitFor(async () => { const x = await setup(); return x.button === 'Saved!' ? x : null; });
    check(s && s.disabled && s.dimmed && s.error === '' && s.open && s.note === 'Please close and reopen the app',
      'a saved key reads "Saved!" on a dimmed button, and the dialog says "Please close and reopen the app"', s);
    const saved = (await calls(page)).filter((x) => x.method === 'SaveApiKey').map((x) => x.args[0]);
    check(saved[saved.length - 1] === secret, 'the key is saved without surrounding blanks', saved.length);
    const written = readFileSync(cfg, 'utf8');
    check(written.split('\n').includes('  api_key: ' + secret) && !written.includes('sk-refused') &&
      (statSync(cfg).mode & 0o777) === 0o600, 'config.yaml holds the key, with mode 0600', written);
    await page.evaluate(() => console.log('page log after the key was saved'));
    await waitFor(() => b.out().includes('page log after the key was saved'));
    check(b.out().includes('[JS] page log after the key was saved') && !b.out().includes(secret),
      'the page log never holds the key');
    check(errors.length === 0, 'no page errors', errors);
  } finally {
    const code = await shutdownBridge(b);
    check(code === 0, 'the bridge ends cleanly', { code, err: code === 0 ? '' : b.err().slice(-2000) });
  }
}

// ---- a voice session that cannot start: the page shows the program's answer, then clears it ----

async function voiceRefused(browser) {
  const home = makeHome('solvaren-voice-e2e-', 'cloud:\n  endpoint: http://127.0.0.1:9\n  api_key: sk-e2e-voice\n');
  writeFileSync(path.join(home, 'engine.json'), JSON.stringify({ default: { steps: [{ token: 'ok' }] } }));
  writeFileSync(path.join(home, 'voice.json'), JSON.stringify({ fail: 'microphone busy' }));
  const b = await startBridgeIn(home, ['--fake-engine', path.join(home, 'engine.json'),
    '--voice-session', path.join(home, 'voice.json')]);
  try {
    const { page, errors } = await openPage(browser, b);
    const status = () => page.evaluate(() => {
      const st = document.getElementById('voice-status');
      return { text: st.classList.contains('hidden') ? '' : st.textContent,
        active: document.getElementById('voice-btn').classList.contains('active') };
    });
    await page.click('#voice-btn');
    const shown = await waitFor(async () => { const x = await status(); return x.text.startsWith('voice error') ? x : null; });
    check(shown && shown.text === 'voice error: microphone busy' && !shown.active,
      'a session that cannot start shows "voice error: " and the answer, the button inactive', shown);
    const cleared = await waitFor(async () => (await status()).text === '', 8000);
    check(cleared, 'the status line clears by itself afterwards');
    check(errors.length === 0, 'no page errors', errors);
  } finally {
    const code = await shutdownBridge(b);
    check(code === 0, 'the bridge ends cleanly', { code, err: code === 0 ? '' : b.err().slice(-2000) });
  }
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const tmp = scratchDir('solvaren-settings-site-');
  const browser = await launch(chromium, exe);
  try {
    await settingsAndVoice(browser, tmp);
    await firstStart(browser);
    await voiceRefused(browser);
  } finally {
    await browser.close();
  }
  finish();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
