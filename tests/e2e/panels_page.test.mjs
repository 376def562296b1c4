// The page's file panel, preview panel, canvas, CAD viewers and its own commands in headless
// Chromium against the test bridge: the scripted engine, an installed office runtime whose
// converter is a stand-in script, a loopback script server with the viewer libraries' npm files,
// and stand-ins for the program's presentation, template, image and library methods.
//   node panels_page.test.mjs <solvaren-desktop-bridge> <playwright-core folder> <cdn node_modules>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, rmSync, chmodSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  check, finish, loadChromium, launch, startProgram, shutdownBridge, openPage, sleep, idle, send, scratchDir,
} from './chat_lib.mjs';

const [bridgeBin, playwrightDir, cdnDir] = process.argv.slice(2);

const SCRIPT = {
  replies: [{ match: 'long', steps: [{ token: 'tick ', repeat: 3000, sleep_ms: 10 }] }],
  default: { steps: [{ token: 'Answer text.' }] },
};

const STAND_INS = ['GetCachedLib', 'RunPptPipeline', 'RunPptPipelineWithTemplate', 'RunPptPipelineFromStrategy',
  'GetPptTemplates', 'GetFavoriteTemplates', 'SetFavoriteTemplates', 'GenerateImage', 'ReadImageBase64', 'OpenWithOS'];

// A PDF of n pages; the reader rebuilds its cross-reference table.
function pdfOf(n) {
  let s = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n';
  const kids = [];
  for (let i = 0; i < n; i++) kids.push(`${3 + i} 0 R`);
  s += `2 0 obj<</Type/Pages/Kids[${kids.join(' ')}]/Count ${n}>>endobj\n`;
  for (let i = 0; i < n; i++) s += `${3 + i} 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n`;
  return s + 'trailer<</Root 1 0 R>>\n%%EOF\n';
}

// A PDF with one line of text on each page (its pages' texts, in order); the reader rebuilds
// its cross-reference table. Its text comes out with a page break (U+000C) after each page.
function pdfWithText(lines) {
  const n = lines.length;
  let s = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n';
  s += `2 0 obj<</Type/Pages/Kids[${lines.map((_, i) => `${4 + 2 * i} 0 R`).join(' ')}]/Count ${n}>>endobj\n`;
  s += '3 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n';
  lines.forEach((line, i) => {
    const stream = `BT /F1 12 Tf 20 100 Td (${line}) Tj ET`;
    s += `${4 + 2 * i} 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<</Font<</F1 3 0 R>>>>/Contents ${5 + 2 * i} 0 R>>endobj\n`;
    s += `${5 + 2 * i} 0 obj<</Length ${stream.length}>>stream\n${stream}\nendstream endobj\n`;
  });
  return s + 'trailer<</Root 1 0 R>>\n%%EOF\n';
}

// A tetrahedron with its facet normals.
const STL = 'solid t\n' + [
  [[0, 0, 0], [0, 10, 0], [10, 0, 0]], [[0, 0, 0], [0, 0, 10], [0, 10, 0]],
  [[0, 0, 0], [10, 0, 0], [0, 0, 10]], [[10, 0, 0], [0, 10, 0], [0, 0, 10]],
].map(([a, b, c]) => {
  const u = b.map((v, i) => v - a[i]);
  const w = c.map((v, i) => v - a[i]);
  const n = [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]];
  const len = Math.hypot(...n);
  return ` facet normal ${n.map((v) => v / len).join(' ')}\n  outer loop\n` +
    [a, b, c].map((v) => `   vertex ${v.join(' ')}\n`).join('') + '  endloop\n endfacet\n';
}).join('') + 'endsolid t\n';
const OBJ = 'v 0 0 0\nv 40 0 0\nv 0 20 0\nv 0 0 10\nf 1 2 3\nf 1 3 4\nf 1 4 2\nf 2 4 3\n';
const dxfOf = (entities) => '0\nSECTION\n2\nENTITIES\n' + entities + '0\nENDSEC\n0\nEOF\n';
const CIRCLE_DXF = dxfOf('0\nCIRCLE\n8\n0\n10\n5.0\n20\n5.0\n30\n0.0\n40\n3.0\n');
const EMPTY_DXF = dxfOf('');
// A 1×1 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// The script server: the npm files at the paths of the public script CDN.
function startScriptServer() {
  const files = {
    '/npm/three@0.128.0/build/three.min.js': 'three/build/three.min.js',
    '/npm/three@0.128.0/examples/js/loaders/STLLoader.js': 'three/examples/js/loaders/STLLoader.js',
    '/npm/three@0.128.0/examples/js/loaders/OBJLoader.js': 'three/examples/js/loaders/OBJLoader.js',
    '/npm/dxf-parser@1.1.2/dist/dxf-parser.min.js': 'dxf-parser/dist/dxf-parser.js',
  };
  const srv = http.createServer((req, res) => {
    const f = files[req.url];
    if (!f) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/javascript' });
    res.end(readFileSync(path.join(cdnDir, f)));
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

// Polls pred until it holds or ms pass; resolves with its last answer.
async function until(pred, ms = 10000) {
  const t0 = Date.now();
  let v = await pred();
  while (!v && Date.now() - t0 < ms) {
    await sleep(50);
    v = await pred();
  }
  return v;
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  if (!cdnDir || !existsSync(path.join(cdnDir, 'three/build/three.min.js'))) {
    console.log('skip: the viewer libraries are missing (run scripts/deps)');
    process.exit(77);
  }
  const home = scratchDir('solvaren-panels-e2e-');
  const scriptFile = path.join(home, 'engine.json');
  const recordFile = path.join(home, 'engine.jsonl');
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  // An installed office runtime whose converter hands back a one-page PDF.
  const data = path.join(home, 'data');
  const rtDir = path.join(data, 'Solvaren/runtimes/libreoffice');
  mkdirSync(path.join(rtDir, 'program'), { recursive: true });
  writeFileSync(path.join(home, 'one.pdf'), pdfOf(1));
  const soffice = path.join(rtDir, 'program/soffice');
  // The converter is started with its private profile first, then the arguments it converts by.
  writeFileSync(soffice, `#!/bin/sh\nshift\nname=$(basename "$7"); cp "${home}/one.pdf" "$6/\${name%.*}.pdf"\n`);
  chmodSync(soffice, 0o755);
  writeFileSync(path.join(rtDir, 'runtime.json'), JSON.stringify({ runtime: 'advanced-preview', version: '1', soffice_path: soffice }));
  const desk = path.join(home, '.solvaren-desktop');
  mkdirSync(desk, { recursive: true });
  const lightPreview = (on) => writeFileSync(path.join(desk, 'disabled-plugins.json'), JSON.stringify(on ? ['advanced-preview'] : []));

  const scripts = await startScriptServer();
  const cdn = `http://127.0.0.1:${scripts.address().port}`;
  const args = ['--fake-engine', scriptFile, '--engine-record', recordFile, '--watch-method', 'SaveCanvas'];
  for (const n of STAND_INS) args.push('--fake-method', n);
  const p = await startProgram(bridgeBin, args, { HOME: home, XDG_DATA_HOME: data },
    /BRIDGE (http:\/\/127\.0\.0\.1:\d+\/) token=([0-9a-f]+)/);
  const b = { ...p, url: p.match[1], token: p.match[2] };
  const browser = await launch(chromium, exe);
  const glBrowser = await chromium.launch({ executablePath: exe, headless: true,
    args: ['--headless', '--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--disable-background-networking'] });
  try {
    let { page, errors } = await openPage(browser, b);
    const fake = (name, spec) => page.evaluate(([n, s]) => window.desktop.Test.SetFake(n, s), [name, spec]);
    const calls = (name) => page.evaluate((n) => window.desktop.Test.FakeCalls(n), name);
    const text = (sel) => page.evaluate((s) => { const e = document.querySelector(s); return e ? e.innerText : null; }, sel);
    const lastAnswer = () => page.evaluate(() => {
      const all = document.querySelectorAll('.message[data-role="assistant"] .content, .message.error .content');
      return all.length ? all[all.length - 1].innerText : null;
    });
    const waitAnswer = (want, ms = 10000) => page.waitForFunction((w) => {
      const all = document.querySelectorAll('.message[data-role="assistant"] .content, .message.error .content');
      return all.length && all[all.length - 1].innerText === w;
    }, want, { timeout: ms }).then(() => true, () => false);
    const waitAnswerEnding = (tail, ms = 30000) => page.waitForFunction((t) => {
      const all = document.querySelectorAll('.message[data-role="assistant"] .content, .message.error .content');
      return all.length && all[all.length - 1].innerText.endsWith(t);
    }, tail, { timeout: ms }).then(() => true, () => false);
    // The answer of a command comes after the composer is enabled again: a check reads it once it
    // is there.
    const answered = async (want) => await waitAnswer(want, 30000) && await lastAnswer() === want;
    const waitText = (sel, want, ms = 10000) => page.waitForFunction(([s, w]) => {
      const e = document.querySelector(s);
      return e && (typeof w === 'string' ? e.innerText.includes(w) : true);
    }, [sel, want], { timeout: ms }).then(() => true, () => false);
    const treeNames = () => page.$$eval('#file-tree .file-item, #file-tree .file-empty', (rows) => rows.map((r) => r.querySelector('.file-name') ? r.querySelector('.file-name').textContent : r.textContent));
    const clickFile = (name) => page.click(`#file-tree .file-item:has(.file-name:text-is("${name}"))`);

    // ---- a project; commands in its empty transcript first ----
    // The first empty chat is drawn with the kinds of drawing a chat uses under a cover for a few
    // frames; a loaded machine draws them slowly. Frames are held here, so the first command meets
    // that cover as a loaded machine's user may.
    await page.evaluate(() => {
      window.__frame = window.requestAnimationFrame;
      window.requestAnimationFrame = (f) => setTimeout(() => window.__frame(f), 1500);
    });
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Files');
    await page.press('#new-project-name', 'Enter');
    await page.waitForSelector('.project-item.active');
    const proj = path.join(desk, 'projects/files');
    const covered = await page.waitForSelector('#transcript .chat-kit', { state: 'attached', timeout: 10000 }).then(() => true, () => false);

    await send(page, '/ppt-auto');
    await idle(page);
    await page.evaluate(() => { window.requestAnimationFrame = window.__frame; });
    check(covered, 'the first empty chat is drawn under its cover');
    // The answer's text is put in after its message appears: wait for it (a loaded machine is slow).
    check(await waitAnswer('Usage: /ppt-auto <topic or content>', 30000) && await lastAnswer() === 'Usage: /ppt-auto <topic or content>',
      '"/ppt-auto" in an empty transcript shows the usage', await lastAnswer());
    await send(page, '/canvas list');
    await idle(page);
    await page.waitForFunction(() => document.querySelectorAll('.message[data-role="assistant"]').length === 2);
    check(await waitAnswer('No canvases yet. Use /canvas <title> to create one.', 30000) &&
      await lastAnswer() === 'No canvases yet. Use /canvas <title> to create one.', '"/canvas list" without canvases', await lastAnswer());
    await send(page, '/PPT AUTO help');
    await idle(page);
    await waitAnswerEnding('The AI selects the best template from 300+ options, generates content, and fills the slides.');
    const help = await lastAnswer();
    check(help.startsWith('/ppt-auto — AI Presentation Generator') && help.includes('/ppt-auto <topic>') &&
      help.endsWith('The AI selects the best template from 300+ options, generates content, and fills the slides.'),
    '"/PPT AUTO help" shows the help', help);
    await send(page, '/ppt-auto list x');
    await idle(page);
    check(await answered('Template catalog is available in the TUI (solvaren → /ppt-auto list). In Desktop, just describe your topic and the best template will be selected automatically.'),
      '"/ppt-auto list x" shows the hint', await lastAnswer());
    await send(page, '/ppt-auto --template k -s');
    await idle(page);
    check(JSON.stringify(await calls('RunPptPipelineFromStrategy')) === '[["k"]]', '"--template k -s" runs from the last long answer with the key', await calls('RunPptPipelineFromStrategy'));
    await fake('RunPptPipeline', { error: 'ppt/content failed: skill ppt/content (502): down' });
    await send(page, '/ppt-auto Solar power');
    await idle(page);
    check(await answered('PPT Error: ppt/content failed: skill ppt/content (502): down'), 'a failed run shows "PPT Error: "', await lastAnswer());
    await fake('RunPptPipeline', { result: { output_file: 'solar_power.pptx', slides: 7, size: 51200 } });
    await send(page, '/ppt-auto Solar power');
    await idle(page);
    check(await answered('Presentation ready!\n- File: solar_power.pptx\n- Slides: 7\n- Size: 50.0 KB'),
      'the next run works and shows "Presentation ready!"', await lastAnswer());
    const runs = await calls('RunPptPipeline');
    check(runs.length === 2 && runs[1][0] === 'Solar power', 'without favourites the prompt goes as typed', runs);

    await send(page, '/image');
    await idle(page);
    const rec = readFileSync(recordFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    check(rec.some((r) => r.op === 'stream' && r.text === '/image'), '"/image" alone goes to SendMessage', rec.filter((r) => r.op === 'stream'));
    await fake('GenerateImage', { delay_ms: 4000, result: { file_path: 'generated-images/1-cat.png', base64: '', prompt: 'cat' } });
    await send(page, '/image cat');
    await page.waitForFunction(() => document.body.innerText.includes('Generating image...'));
    await page.keyboard.press('Escape');
    await idle(page, 2000).catch(() => {});
    const cancelled = await page.evaluate(() => ({ enabled: !document.getElementById('composer').disabled }));
    check(await lastAnswer() === 'Image generation cancelled.' && cancelled.enabled, '"/image cat" and Escape cancel on the page', [await lastAnswer(), cancelled]);
    await sleep(4200);  // the call's late answer
    check(await lastAnswer() === 'Image generation cancelled.', 'the answer of a cancelled generation is ignored', await lastAnswer());
    await fake('GenerateImage', { error: 'cloud config not set' });
    await send(page, '/image dog');
    await idle(page);
    check(await answered('Error: cloud config not set'), 'a failed generation shows "Error: "', await lastAnswer());
    await fake('GenerateImage', { result: { file_path: 'generated-images/2-dog.png', base64: '', prompt: 'dog' } });
    await fake('ReadImageBase64', { result: PNG });
    await send(page, '/image dog');
    await idle(page);
    await page.waitForSelector('.image-block img[alt="Generated Image"]');
    check((await calls('GenerateImage')).at(-1)[0] === 'dog', 'the next generation works and shows the image', await calls('GenerateImage'));

    // ---- while an answer streams, composer and Send look disabled ----
    await send(page, 'long answer');
    await page.waitForSelector('.message[data-role="assistant"]:last-child .content:not(:empty)');
    const look = () => page.evaluate(() => ['composer', 'send-btn'].map((id) => {
      const cs = getComputedStyle(document.getElementById(id));
      return [cs.opacity, cs.cursor];
    }));
    const during = await look();
    check(JSON.stringify(during) === JSON.stringify([['0.5', 'not-allowed'], ['0.5', 'not-allowed']]), 'while streaming, composer and Send look disabled', during);
    await page.keyboard.press('Escape');
    await idle(page);
    const after = await look();
    check(after.every(([o, c]) => o === '1' && c !== 'not-allowed'), 'after the answer they look enabled', after);

    // ---- tree ----
    const types = [['plain', 'text', 'plain.txt'], ['notes', 'markdown', 'notes.md'], ['letter', 'docx', 'letter.docx'],
      ['sheet', 'xlsx', 'sheet.xlsx'], ['deck', 'pptx', 'deck.pptx']];
    for (const [name, type] of types) {
      await page.click('#new-file-btn');
      await page.fill('#new-file-name', name);
      await page.selectOption('#new-file-type', type);
      await page.click('#new-file-create');
      await page.waitForSelector('#new-file-dialog.hidden', { state: 'attached' });
    }
    await page.click('#new-folder-btn');
    const folderDialog = await page.evaluate(() => ({ title: document.getElementById('new-file-title').textContent,
      types: document.getElementById('new-file-types').classList.contains('hidden') }));
    await page.fill('#new-file-name', 'docs');
    await page.press('#new-file-name', 'Enter');
    await page.waitForFunction(() => document.querySelector('#file-tree').innerText.includes('docs'));
    let names = await treeNames();
    check(types.every(([, , f]) => names.includes(f) && existsSync(path.join(proj, f))) && names.includes('docs') &&
      folderDialog.title === 'New Folder' && folderDialog.types, 'each new-file type and "New Folder" are made and listed', names);
    await page.click('#new-file-btn');
    await page.fill('#new-file-name', '../escape');
    await page.click('#new-file-create');
    // Earlier errors are on the page already: wait for this one to be the last.
    await page.waitForFunction(() => {
      const all = document.querySelectorAll('.message[data-role="assistant"] .content, .message.error .content');
      return all.length && all[all.length - 1].innerText.startsWith('Failed to create file: ');
    }, null, { timeout: 30000 }).catch(() => {});
    check((await lastAnswer()).startsWith('Failed to create file: ') && !(await page.$('#new-file-dialog.hidden')),
      'a name that climbs out fails with "Failed to create file: " and the dialog stays', await lastAnswer());
    await page.click('#new-file-cancel');

    await clickFile('docs');
    await page.waitForFunction(() => document.getElementById('file-panel-title').textContent === 'docs');
    names = await treeNames();
    check(JSON.stringify(names) === JSON.stringify(['← back', 'Empty']), 'an empty folder shows the back line and "Empty"', names);
    await page.click('#file-tree .file-back');
    await page.waitForFunction(() => document.getElementById('file-panel-title').textContent === 'Files');

    writeFileSync(path.join(proj, '.env'), 'A=1\n');
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await sleep(200);
    const hiddenOff = (await treeNames()).includes('.env');
    await page.evaluate(() => { window.solvarenPage.state.showHidden = true; return window.solvarenPage.loadFiles(''); });
    await page.waitForFunction(() => document.querySelector('#file-tree').innerText.includes('.env'));
    check(!hiddenOff, '".env" is left out while hidden files are off and listed once they are on, without reload', hiddenOff);

    const dragTo = async (from, toSel) => {
      // The tree settles first: a reload still under way would replace the rows mid-drag.
      await page.evaluate(() => window.solvarenPage.loadFiles(window.solvarenPage.state.currentFolder));
      const a = await page.locator(`#file-tree .file-item:has(.file-name:text-is("${from}"))`).boundingBox();
      const t = await page.locator(toSel).boundingBox();
      await page.mouse.move(a.x + 20, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(a.x + 20, a.y + a.height / 2 + 8, { steps: 3 });
      await page.mouse.move(t.x + 30, t.y + t.height / 2, { steps: 5 });
      await page.mouse.up();
    };
    await dragTo('plain.txt', '#file-tree .file-item:has(.file-name:text-is("docs"))');
    await page.waitForFunction(() => !document.querySelector('#file-tree').innerText.includes('plain.txt'));
    check(existsSync(path.join(proj, 'docs/plain.txt')), 'a file dropped on a folder moves into it');
    await clickFile('docs');
    await page.waitForFunction(() => document.getElementById('file-panel-title').textContent === 'docs');
    await dragTo('plain.txt', '#file-tree .file-back');
    await page.waitForFunction(() => document.querySelector('#file-tree').innerText.includes('Empty'));
    check(existsSync(path.join(proj, 'plain.txt')) && !existsSync(path.join(proj, 'docs/plain.txt')), 'a file dropped on "← back" moves to the parent');
    await page.click('#file-tree .file-back');
    await page.waitForFunction(() => document.getElementById('file-panel-title').textContent === 'Files');
    // A folder that already holds a file of that name: the move fails and replaces nothing, the
    // next one works. (A folder removed under the tree would do too, but the file watcher redraws
    // the tree when it goes, and a drop then lands on whatever row took its place.)
    mkdirSync(path.join(proj, 'taken'));
    writeFileSync(path.join(proj, 'taken/notes.md'), 'the other notes');
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await page.waitForFunction(() => document.querySelector('#file-tree').innerText.includes('taken'));
    await dragTo('notes.md', '#file-tree .file-item:has(.file-name:text-is("taken"))');
    await page.waitForFunction(() => document.querySelectorAll('.message.error').length >= 2);
    check((await lastAnswer()).startsWith('Move failed: ') && existsSync(path.join(proj, 'notes.md')) &&
          readFileSync(path.join(proj, 'taken/notes.md'), 'utf8') === 'the other notes',
          'a failed move shows "Move failed: " and replaces nothing', await lastAnswer());
    await dragTo('notes.md', '#file-tree .file-item:has(.file-name:text-is("docs"))');
    await page.waitForFunction(() => !document.querySelector('#file-tree').innerText.includes('notes.md'));
    check(existsSync(path.join(proj, 'docs/notes.md')), 'the next move works');

    // Deleting the folder of the previewed file closes the preview.
    mkdirSync(path.join(proj, 'sub'));
    writeFileSync(path.join(proj, 'sub/x.txt'), 'inside');
    await page.evaluate(() => window.solvarenPage.loadFiles('sub'));
    await clickFile('x.txt');
    await waitText('#preview-content', 'inside');
    await page.click('#file-tree .file-back');
    await page.waitForFunction(() => document.getElementById('file-panel-title').textContent === 'Files');
    await page.hover('#file-tree .file-item:has(.file-name:text-is("sub"))');
    await page.click('#file-tree .file-item:has(.file-name:text-is("sub")) .file-delete');
    const confirmText = await text('#confirm-text');
    await page.click('#confirm-delete');
    await page.waitForFunction(() => document.getElementById('preview-panel').classList.contains('hidden'));
    check(confirmText === 'Delete folder: sub?' && !existsSync(path.join(proj, 'sub')), 'deleting the previewed file\'s folder closes the preview', confirmText);

    // ---- preview ----
    writeFileSync(path.join(proj, 'big.pdf'), pdfOf(25));
    writeFileSync(path.join(proj, 'logo.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="red"/></svg>');
    writeFileSync(path.join(proj, 'read.md'), '**bold** note');
    writeFileSync(path.join(proj, 'blob.xyz'), 'plain words');
    writeFileSync(path.join(proj, 'words.txt'), 'plain words <b>not bold</b>');
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await page.waitForFunction(() => document.querySelector('#file-tree').innerText.includes('big.pdf'));
    await clickFile('big.pdf');
    await page.waitForFunction(() => document.querySelectorAll('#preview-content canvas.pdf-page').length === 20, null, { timeout: 20000 });
    check(await text('.pdf-note') === 'Showing first 20 of 25 pages', 'a 25-page PDF shows 20 pages and the note', await text('.pdf-note'));
    for (let i = 0; i < 13; i++) await page.click('.pdf-toolbar button:text-is("+")');
    check(await text('.pdf-zoom') === '400%', '13 zoom-ins stop at 400%', await text('.pdf-zoom'));
    await page.click('.pdf-toolbar button:text-is("Fit")');
    check(await text('.pdf-zoom') === '100%', '"Fit" returns to 100%', await text('.pdf-zoom'));

    lightPreview(true);
    await clickFile('letter.docx');
    check(await waitText('#preview-content .preview-text', 'New Document'), 'a .docx without the converter shows its text', await text('#preview-content'));
    await clickFile('sheet.xlsx');
    const table = await page.waitForSelector('#preview-content pre.preview-table').then(() => text('#preview-content pre.preview-table'), () => null);
    check(table && table.startsWith('Column A\tColumn B\tColumn C'), 'a .xlsx shows its sheet as a table', table);
    lightPreview(false);
    await clickFile('letter.docx');
    await page.waitForFunction(() => document.querySelectorAll('#preview-content canvas.pdf-page').length === 1, null, { timeout: 20000 });
    check(true, 'with the converter a .docx is shown as its PDF');
    await fake('ReadImageBase64', { by_arg: { 'logo.svg': { result: Buffer.from(readFileSync(path.join(proj, 'logo.svg'))).toString('base64') } } });
    await clickFile('logo.svg');
    const svg = await page.waitForSelector('#preview-content img.preview-image').then(() => page.$eval('#preview-content img',
      async (i) => (i.src.startsWith('blob:') ? (await (await fetch(i.src)).blob()).type : i.src.slice(0, 26))));
    check(svg === 'image/svg+xml', 'an .svg is shown as an image of type svg+xml', svg);
    // The picture's memory is given back when the panel shows something else and when it closes.
    await page.evaluate(() => {
      window.__urls = { made: [], revoked: [] };
      const make = URL.createObjectURL.bind(URL);
      const revoke = URL.revokeObjectURL.bind(URL);
      URL.createObjectURL = (b) => { const u = make(b); window.__urls.made.push(u); return u; };
      URL.revokeObjectURL = (u) => { window.__urls.revoked.push(u); revoke(u); };
    });
    await clickFile('logo.svg');
    await page.waitForFunction(() => window.__urls.made.length === 1 && !!document.querySelector('#preview-content img.preview-image'));
    await clickFile('read.md');
    await page.waitForSelector('#preview-content .preview-markdown');
    await clickFile('logo.svg');
    await page.waitForFunction(() => window.__urls.made.length === 2 && !!document.querySelector('#preview-content img.preview-image'));
    await page.click('#preview-close-btn');
    const urls = await page.evaluate(() => window.__urls);
    check(urls.made.length === 2 && urls.made.every((u) => urls.revoked.includes(u)),
      'each picture\'s object URL is given back when the panel moves on or closes', urls);
    // A picture the web view cannot draw says so instead of showing a broken image.
    await fake('ReadImageBase64', { result: Buffer.from('<svg this is not').toString('base64') });
    await clickFile('logo.svg');
    check(await waitText('#preview-content', 'Image error: the image cannot be shown (damaged or too large)'),
      'an image that cannot be drawn shows "Image error: " in words', await text('#preview-content'));
    await clickFile('read.md');
    await page.waitForSelector('#preview-content .preview-markdown strong');
    check(await text('#preview-content .preview-markdown') === 'bold note', 'a .md file renders as Markdown', await text('#preview-content'));
    // A diagram in a Markdown file is drawn in its card, and the card opens it at full size.
    writeFileSync(path.join(proj, 'flow.md'), '# Flow\n\n```mermaid\ngraph TD\n  A[Start] --> B[End]\n```\n');
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await page.waitForSelector('#file-tree .file-item[data-path="flow.md"]');
    await clickFile('flow.md');
    const mdDiagram = await page.waitForSelector('#preview-content .mermaid-card .mermaid-thumb svg', { timeout: 15000 })
      .then(() => true, () => false);
    check(mdDiagram, 'a diagram in a previewed Markdown file is drawn in its card',
      await page.evaluate(() => document.querySelector('#preview-content .mermaid-card')?.outerHTML.slice(0, 300)));
    await page.focus('#preview-content .mermaid-card');
    await page.keyboard.press('Enter');
    const full = await page.waitForSelector('#preview-content .diagram-full svg', { timeout: 15000 }).then(() => true, () => false);
    check(full && await text('#preview-title') === 'Mermaid Diagram',
      'Enter on the card of a previewed Markdown file shows its diagram at full size', await text('#preview-title'));
    await clickFile('words.txt');
    check(await waitText('#preview-content .preview-text', 'plain words <b>not bold</b>') && !(await page.$('#preview-content b')),
      'a text file is shown as text, never as mark-up', await text('#preview-content'));
    await clickFile('blob.xyz');
    check(await waitText('#preview-content .preview-text', 'Preview not available for .xyz files.'),
      'an unknown type shows the fallback text', await text('#preview-content'));
    await fake('ReadImageBase64', { error: 'path traversal not allowed' });
    await clickFile('logo.svg');
    check(await waitText('#preview-content', 'Image error: path traversal not allowed'), 'a failed image read shows "Image error: "', await text('#preview-content'));
    rmSync(path.join(proj, 'big.pdf'));
    await clickFile('big.pdf');
    check(await waitText('#preview-content', 'Preview error: '), 'a PDF that went away shows "Preview error: "', await text('#preview-content'));
    await clickFile('words.txt');
    check(await waitText('#preview-content', 'plain words'), 'the next preview works');

    // "Open", "@ Insert" and "+ Context".
    await page.click('#preview-open-btn');
    await until(async () => (await calls('OpenWithOS')).length > 0);
    check(JSON.stringify(await calls('OpenWithOS')) === '[["words.txt"]]', '"Open" hands the previewed path to the program as one argument', await calls('OpenWithOS'));
    await page.fill('#composer', 'see');
    await page.click('#preview-insert-btn');
    check(await page.inputValue('#composer') === 'see\n@words.txt', '"@ Insert" adds the reference on a line of its own', await page.inputValue('#composer'));
    await page.fill('#composer', '');
    await page.click('#preview-context-btn');
    await page.waitForFunction(() => document.getElementById('preview-context-btn').textContent === '+ Context' && document.getElementById('composer').value !== ''
      && [...document.querySelectorAll('.message.note')].some((n) => n.innerText.startsWith('Added ')), null, { timeout: 10000 }).catch(() => {});
    const ctx = await page.inputValue('#composer');
    const note = await page.evaluate(() => { const n = document.querySelectorAll('.message.note'); return n.length ? n[n.length - 1].innerText : ''; });
    check(ctx.includes('plain words') && note === 'Added words.txt to context', '"+ Context" puts the file\'s text into the composer', [ctx, note]);
    await page.fill('#composer', '');
    // A PDF's text reaches the composer with its line breaks, without the page breaks between
    // its pages or any other control character.
    writeFileSync(path.join(proj, 'pages.pdf'), pdfWithText(['First page', 'Second page']));
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await clickFile('pages.pdf');
    await page.waitForSelector('#preview-content canvas.pdf-page', { timeout: 20000 }).catch(() => {});
    await page.click('#preview-context-btn');
    await page.waitForFunction(() => document.getElementById('composer').value.includes('Second page'), null, { timeout: 10000 }).catch(() => {});
    const pdfCtx = await page.inputValue('#composer');
    check(/First page\s+Second page/.test(pdfCtx) && !/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/.test(pdfCtx),
      '"+ Context" on a PDF puts its text into the composer without control characters', pdfCtx);
    await page.fill('#composer', '');
    await clickFile('words.txt');
    await waitText('#preview-content', 'plain words');
    // Failing toolbar calls: their messages, and the panel keeps working.
    await fake('OpenWithOS', { error: 'exec: "xdg-open": executable file not found in $PATH' });
    await page.click('#preview-open-btn');
    check(await waitAnswer('Failed to open file: exec: "xdg-open": executable file not found in $PATH'), 'a failed "Open" shows "Failed to open file: "', await lastAnswer());
    rmSync(path.join(proj, 'words.txt'));
    await page.click('#preview-context-btn');
    await page.waitForFunction(() => {
      const all = document.querySelectorAll('.message.error .content');
      return all.length && all[all.length - 1].innerText.startsWith('Failed to add context: ');
    }, null, { timeout: 5000 }).catch(() => {});
    check((await lastAnswer()).startsWith('Failed to add context: ') && await page.inputValue('#composer') === '',
      'a failed "+ Context" shows "Failed to add context: " and adds nothing', [await lastAnswer(), await page.inputValue('#composer')]);
    // The resize handle holds the panel between 200 px and 70 % of the page.
    const handle = await page.locator('#resize-handle').boundingBox();
    await page.mouse.move(handle.x + 3, handle.y + 100);
    await page.mouse.down();
    await page.mouse.move(100, handle.y + 100, { steps: 4 });
    await page.mouse.up();
    const wide = await page.evaluate(() => [document.getElementById('preview-panel').getBoundingClientRect().width,
      document.getElementById('composer').getBoundingClientRect().width]);
    // 70 % of the page would leave the chat 104 px: the preview stops where the composer's text
    // box keeps 300 px.
    check(wide[0] > 420 && wide[1] >= 300 && wide[1] < 302, 'dragging the handle far left stops where the composer\'s text box keeps 300 px', wide);
    const handle2 = await page.locator('#resize-handle').boundingBox();
    await page.mouse.move(handle2.x + 3, handle.y + 100);
    await page.mouse.down();
    await page.mouse.move(1190, handle.y + 100, { steps: 4 });
    await page.mouse.up();
    const narrow = await page.evaluate(() => document.getElementById('preview-panel').getBoundingClientRect().width);
    check(narrow === 200, 'and far right at 200 px', narrow);
    // A canvas that cannot be loaded opens nothing.
    await page.evaluate(() => window.solvarenPage.openCanvasById('no-such-canvas'));
    check(await page.$('.canvas-view') === null && await text('#preview-title') === 'words.txt', 'a failing LoadCanvas opens nothing', await text('#preview-title'));

    // An HTML file whose script tries every way out reaches no bound method.
    const touches0 = await page.evaluate(() => window.desktop.Test.Touches());
    writeFileSync(path.join(proj, 'evil.html'), `<html><body>frame<script>
      const tries = [
        () => window.parent.desktop.Test.Touch(), () => window.top.desktop.Test.Touch(),
        () => window.desktop.Test.Touch(), () => parent.document.body.innerHTML = 'owned',
        () => fetch('/__call/Test.Touch', { method: 'POST', body: '[]' }),
        () => window.webkit.messageHandlers.solvaren.postMessage('{}'),
        () => parent.solvarenPage.call('Touch'),
      ];
      for (const t of tries) { try { const r = t(); if (r && r.catch) r.catch(() => {}); } catch (e) {} }
      setTimeout(() => parent.postMessage('frame-done', '*'), 300);
    </script></body></html>`);
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await page.waitForFunction(() => document.querySelector('#file-tree').innerText.includes('evil.html'));
    const frameDone = page.evaluate(() => new Promise((r) => {
      window.addEventListener('message', (ev) => { if (ev.data === 'frame-done') r(true); });
      setTimeout(() => r(false), 8000);
    }));
    await clickFile('evil.html');
    const ran = await frameDone;
    await sleep(300);
    const frame = await page.$eval('#preview-content iframe', (f) => f.getAttribute('sandbox'));
    const touches1 = await page.evaluate(() => window.desktop.Test.Touches());
    const pageIntact = await page.evaluate(() => !!document.getElementById('app'));
    check(ran && frame === 'allow-scripts' && touches1 === touches0 && pageIntact,
      'an HTML preview runs in a sandboxed frame and reaches no bound method', { ran, frame, touches0, touches1, pageIntact });

    // A name that reorders its own text ("invoice", right-to-left override, "fdp.desktop" is
    // drawn as "invoicepotksed.pdf") is shown with the override written out: in the tree, the
    // preview's title and the deletion's question.
    const rlo = 'invoice\u202efdp.desktop';
    writeFileSync(path.join(proj, rlo), '[Desktop Entry]\n');
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await page.waitForFunction(() => document.querySelector('#file-tree').innerText.includes('invoice'));
    const rloShown = await page.evaluate(async (name) => {
      const row = [...document.querySelectorAll('#file-tree .file-item')].find((r) => r.dataset.path === name);
      row.click();
      for (let i = 0; i < 50 && !document.getElementById('preview-title').textContent.startsWith('invoice'); i++) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const tree = row.querySelector('.file-name').textContent;
      row.querySelector('.file-delete').click();
      const question = document.getElementById('confirm-text').textContent;
      document.getElementById('confirm-cancel').click();
      return { tree, title: document.getElementById('preview-title').textContent, question };
    }, rlo);
    check(rloShown.tree === 'invoice\\u202efdp.desktop' && rloShown.title === rloShown.tree &&
      rloShown.question === 'Delete file: invoice\\u202efdp.desktop?', 'a name\'s right-to-left override is shown, not obeyed', rloShown);
    // A name that looks like another ("notes.md" with a tag character, a variation selector or a
    // Hangul filler after it is another file) is shown with what hides written out.
    writeFileSync(path.join(proj, 'notes.md'), 'the real notes\n');
    const lookalikes = ['notes.md\u{E0041}', 'notes.md\ufe0f', 'notes\u3164.md'];
    for (const name of lookalikes) writeFileSync(path.join(proj, name), 'another file\n');
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await page.waitForFunction((n) => [...document.querySelectorAll('#file-tree .file-item')].some((r) => r.dataset.path === n), lookalikes[2]);
    const shownLookalikes = await page.evaluate((names) => names.map((name) => {
      const row = [...document.querySelectorAll('#file-tree .file-item')].find((r) => r.dataset.path === name);
      return row ? row.querySelector('.file-name').textContent : null;
    }), lookalikes);
    check(JSON.stringify(shownLookalikes) === JSON.stringify(['notes.md\\U000e0041', 'notes.md\\ufe0f', 'notes\\u3164.md']),
      'a name that looks like another is shown with what hides written out', shownLookalikes);

    // ---- canvas ----
    await send(page, '/canvas Roadmap');
    await idle(page);
    check(await waitAnswer('Canvas "Roadmap" created. Double-click to add cards, drag to move, click to edit text.') && await lastAnswer() === 'Canvas "Roadmap" created. Double-click to add cards, drag to move, click to edit text.',
      '"/canvas Roadmap" answers', await lastAnswer());
    const canvasDir = path.join(proj, 'generated-canvas');
    const canvasFiles = existsSync(canvasDir) ? readdirSync(canvasDir) : [];
    check(canvasFiles.length === 1 && /^roadmap_\d{13}\.json$/.test(canvasFiles[0]), 'the canvas is saved as generated-canvas/roadmap_<ms>.json', canvasFiles);
    const canvasFile = path.join(canvasDir, canvasFiles[0] || 'none');
    const saved = () => (existsSync(canvasFile) ? JSON.parse(readFileSync(canvasFile, 'utf8')) : {});
    await page.waitForSelector('.canvas-viewport');
    const vp = await page.locator('.canvas-viewport').boundingBox();
    await page.mouse.dblclick(vp.x + 30, vp.y + 30);
    await page.waitForSelector('.canvas-el');
    await page.click('.canvas-toolbar button[title="Add circle"]');
    await page.waitForFunction(() => document.querySelectorAll('.canvas-el').length === 2);
    const ids = await page.$$eval('.canvas-el', (els) => els.map((e) => e.dataset.id));
    await page.click('.canvas-toolbar button[title="Connect two elements"]');
    await page.dispatchEvent(`.canvas-el[data-id="${ids[0]}"]`, 'mousedown');
    await page.dispatchEvent(`.canvas-el[data-id="${ids[1]}"]`, 'mousedown');
    await page.waitForFunction(() => document.querySelectorAll('.canvas-lines line').length === 1);
    await page.waitForFunction(() => true);
    const saves0 = (await calls('SaveCanvas')).length;
    // Two edits within 500 ms: one save.
    await page.evaluate((id) => {
      const box = document.querySelector(`.canvas-el[data-id="${id}"]`);
      box.focus();
      box.textContent = '<b>Q1</b> & plans';
      box.blur();
      box.focus();
      box.textContent = '<b>Q1</b> & goals';
      box.blur();
    }, ids[0]);
    await until(() => (saved().elements || []).some((e) => e.content === '<b>Q1</b> & goals'));
    await sleep(800);  // room for a second save, which must not come
    const saves1 = (await calls('SaveCanvas')).length;
    let rec2 = saved();
    check(saves1 - saves0 === 1 && rec2.elements.find((e) => e.id === ids[0]).content === '<b>Q1</b> & goals',
      'two edits within 500 ms cause one save with the last text', { saves: saves1 - saves0 });
    // Deleting the first card drops its connection.
    await page.dispatchEvent(`.canvas-el[data-id="${ids[0]}"]`, 'mousedown');
    await page.dispatchEvent(`.canvas-el[data-id="${ids[0]}"]`, 'mouseup');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.click('.canvas-toolbar button[title="Delete selected"]');
    await page.waitForFunction(() => document.querySelectorAll('.canvas-el').length === 1, null, { timeout: 5000 })
      .catch(() => console.log('the card is still shown'));
    await page.click('#preview-close-btn');  // the pending change is saved at once
    await until(() => (saved().elements || []).length === 1);
    rec2 = saved();
    check(rec2.elements.length === 1 && rec2.elements[0].id === ids[1], 'deleting a card drops it and its connection; closing saves at once', rec2.elements);
    // Survives a reload; card text is text.
    await page.evaluate((id) => window.solvarenPage.openCanvasById(id), rec2.id);
    await page.waitForSelector('.canvas-el');
    await page.dispatchEvent('.canvas-el', 'mousedown');
    await page.dispatchEvent('.canvas-el', 'mouseup');
    await page.evaluate(() => { const b = document.querySelector('.canvas-el'); b.textContent = '<img src=x onerror=window.__pwned=1>'; b.blur(); });
    await page.click('#preview-close-btn');
    await until(() => (saved().elements || []).some((e) => e.content === '<img src=x onerror=window.__pwned=1>'));
    const pageErrors = errors;
    await page.close();
    ({ page, errors } = await openPage(browser, b));
    errors.push(...pageErrors);
    await page.evaluate(() => window.solvarenPage.loadFiles('generated-canvas'));
    await clickFile(canvasFiles[0]);
    await page.waitForSelector('.canvas-el');
    const back = await page.evaluate(() => ({ text: document.querySelector('.canvas-el').textContent,
      img: !!document.querySelector('.canvas-el img'), pwned: !!window.__pwned, title: document.getElementById('preview-title').textContent }));
    check(back.text === '<img src=x onerror=window.__pwned=1>' && !back.img && !back.pwned && back.title === 'Roadmap',
      'the canvas survives a reload and its card text stays text', back);
    // A project switch waits for the canvas's save: it is never filed under the other project.
    await page.evaluate(() => { const b = document.querySelector('.canvas-el'); b.focus(); b.textContent = 'last words'; b.blur(); });
    await page.click('#new-project-btn');
    await page.fill('#new-project-name', 'Other');
    await page.press('#new-project-name', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('.project-item').length === 2 &&
      document.querySelector('.project-item.active .project-name')?.textContent === 'Other');
    await page.click('.project-item:has(.project-name:text-is("Files"))');
    await page.waitForFunction(() => document.querySelector('.project-item.active .project-name')?.textContent === 'Files');
    // The canvas is read from the project the program is in: it is opened once the program is there.
    const filesId = await page.evaluate(() => document.querySelector('.project-item.active').dataset.id);
    await until(async () => (await page.evaluate(() => window.desktop.App.GetActiveProjectID())) === filesId);
    await page.evaluate((id) => window.solvarenPage.openCanvasById(id), rec2.id);
    await page.waitForSelector('.canvas-el');
    // The program's word that it has switched can come after the canvas the user opened next:
    // it does not close what was opened since the switch began.
    await page.evaluate(async () => {
      const id = await window.desktop.App.GetActiveProjectID();
      await window.desktop.Test.EmitEvent('project_switched', { id, name: 'Files', path: '' });
      await new Promise((r) => setTimeout(r, 300));
    });
    check(await page.evaluate(() => !!document.querySelector('.canvas-el')),
      'a late word of the switch the page asked for leaves the canvas opened since open');
    const otherCanvas = path.join(desk, 'projects/other/generated-canvas');
    await page.evaluate(() => { const b = document.querySelector('.canvas-el'); b.focus(); b.textContent = 'before switch'; b.blur(); });
    await page.click('.project-item:has(.project-name:text-is("Other"))');
    await page.waitForFunction(() => document.querySelector('.project-item.active .project-name')?.textContent === 'Other');
    await until(() => (saved().elements || [])[0]?.content === 'before switch', 3000);
    check(saved().elements[0].content === 'before switch' && !existsSync(otherCanvas),
      'switching projects saves the pending canvas to its own project first',
      existsSync(otherCanvas) ? readdirSync(otherCanvas).map((f) => readFileSync(path.join(otherCanvas, f), 'utf8')) : saved().elements);
    await page.click('.project-item:has(.project-name:text-is("Files"))');
    await page.waitForFunction(() => document.querySelector('.project-item.active .project-name')?.textContent === 'Files');

    // ---- templates tab and completions ----
    await fake('GetPptTemplates', { error: 'cloud config not set' });
    await page.evaluate(() => { const d = document.createElement('div'); d.id = 'tpl-tab'; document.body.appendChild(d); });
    await page.evaluate(() => window.solvarenPage.mountTemplatesTab(document.getElementById('tpl-tab')));
    check(await text('#tpl-tab .templates-body') === 'Failed: cloud config not set', 'a failed catalogue shows "Failed: "', await text('#tpl-tab'));
    await fake('GetPptTemplates', { result: [
      { key: 'sales_dashboard', name: 'Sales Dashboard', slides: 8, category: 'Dashboards' },
      { key: 'team_slides', name: 'Team Deck', slides: 5, category: 'Slides' },
      { key: 'plain', name: 'plain', slides: 3, category: '' },
    ] });
    await page.evaluate(() => window.solvarenPage.mountTemplatesTab(document.getElementById('tpl-tab')));
    const heads = await page.$$eval('#tpl-tab .template-cat-header', (h) => h.map((e) => e.textContent));
    check(await text('#tpl-tab .templates-count') === '3 templates, 0 selected' &&
      JSON.stringify(heads) === JSON.stringify(['Dashboards (1)', 'General (1)', 'Slides (1)']), 'the tab counts and groups the catalogue', heads);
    await page.click('#tpl-tab .template-cat-header:text-is("Slides (1)")');
    await page.click('#tpl-tab .template-card[data-key="team_slides"] input');
    await until(async () => (await calls('SetFavoriteTemplates')).length > 0);
    check(await text('#tpl-tab .templates-count') === '3 templates, 1 selected' &&
      JSON.stringify((await calls('SetFavoriteTemplates')).at(-1)) === '[["team_slides"]]', 'a ticked favourite is saved', await calls('SetFavoriteTemplates'));
    await page.evaluate(() => window.solvarenPage.mountTemplatesTab(document.getElementById('tpl-tab')));
    check(await text('#tpl-tab .templates-count') === '3 templates, 1 selected', 'the favourite is read back on the next opening');
    await page.evaluate(() => document.getElementById('tpl-tab').remove());
    await page.fill('#composer', '');
    await page.type('#composer', '/ppt-auto te');
    const offered = await page.$$eval('.template-complete:not(.hidden) .template-option', (o) => o.map((e) => e.dataset.key));
    await page.dispatchEvent('.template-option[data-key="team_slides"]', 'mousedown');
    check(JSON.stringify(offered) === '["team_slides"]' && await page.inputValue('#composer') === '/ppt-auto --template team_slides ',
      'the favourite is offered after "/ppt-auto " and completes the command', offered);
    await page.fill('#composer', '');
    await send(page, '/ppt-auto Wind power');
    await idle(page);
    const prompt = (await calls('RunPptPipeline')).at(-1)[0];
    check(prompt === 'Wind power\n\n[PREFERRED TEMPLATES: team_slides. Choose from these if any match the topic.]',
      'with favourites known the prompt carries the preference note', prompt);

    // ---- CAD ----
    writeFileSync(path.join(proj, 'part.stl'), STL);
    writeFileSync(path.join(proj, 'part.obj'), OBJ);
    writeFileSync(path.join(proj, 'circle.dxf'), CIRCLE_DXF);
    writeFileSync(path.join(proj, 'empty.dxf'), EMPTY_DXF);
    const libs = { by_arg: {
      'three.min.js': { fetch: cdn + '/npm/three@0.128.0/build/three.min.js' },
      'STLLoader.js': { fetch: cdn + '/npm/three@0.128.0/examples/js/loaders/STLLoader.js' },
      'OBJLoader.js': { fetch: cdn + '/npm/three@0.128.0/examples/js/loaders/OBJLoader.js' },
      'dxf-parser.min.js': { fetch: cdn + '/npm/dxf-parser@1.1.2/dist/dxf-parser.min.js' },
    } };
    await fake('GetCachedLib', { by_arg: { 'three.min.js': { error: 'three.min.js: integrity check failed' } } });
    await page.evaluate(() => window.solvarenPage.loadFiles(''));
    await page.waitForFunction(() => document.querySelector('#file-tree').innerText.includes('part.stl'));
    await clickFile('part.stl');
    check(await waitText('#preview-content', 'CAD error: three.min.js: integrity check failed'), 'a library refused by the program shows "CAD error: "', await text('#preview-content'));
    await fake('GetCachedLib', libs);
    await clickFile('circle.dxf');
    await page.waitForSelector('#preview-content canvas.dxf-canvas', { timeout: 15000 }).catch(() => {});
    const dxf = await page.evaluate(() => {
      const box = document.querySelector('#preview-content .preview-surface');
      return box ? { scale: Number(box.dataset.scale), want: Math.min(box.clientWidth - 40, box.clientHeight - 40) } : null;
    });
    check(dxf && dxf.scale === dxf.want, 'a one-circle DXF is drawn at the scale of a 1 × 1 drawing', dxf);
    const dxfFit = await page.evaluate(() => {
      const c = document.getElementById('preview-content');
      return { sh: c.scrollHeight, ch: c.clientHeight, sw: c.scrollWidth, cw: c.clientWidth };
    });
    check(dxfFit.sh <= dxfFit.ch && dxfFit.sw <= dxfFit.cw, 'the drawing fits the panel: nothing to scroll', dxfFit);
    await clickFile('empty.dxf');
    check(await waitText('#preview-content', 'DXF has no drawable entities.'), 'an empty DXF says so', await text('#preview-content'));
    // Without WebGL the 3-D view says so.
    const noGlBrowser = await chromium.launch({ executablePath: exe, headless: true,
      args: ['--headless', '--no-sandbox', '--disable-3d-apis', '--disable-background-networking'] });
    try {
      const ng = (await openPage(noGlBrowser, b)).page;
      const webgl = await ng.evaluate(() => !!document.createElement('canvas').getContext('webgl'));
      await ng.click('#file-tree .file-item:has(.file-name:text-is("part.stl"))');
      await ng.waitForFunction(() => document.querySelector('#preview-content').innerText.includes('CAD error: ') ||
        document.querySelector('#preview-content canvas.cad-canvas'), null, { timeout: 20000 }).catch(() => {});
      const shown = await ng.evaluate(() => document.querySelector('#preview-content').innerText);
      check(!webgl && shown.startsWith('CAD error: ') && shown.length > 'CAD error: '.length,
        'without WebGL the 3-D view shows "CAD error: " and the message', shown);
      await ng.close();
    } finally {
      await noGlBrowser.close();
    }

    // STL and OBJ on WebGL (software rendering).
    const gl = await openPage(glBrowser, b);
    const glPage = gl.page;
    const hasGl = await glPage.evaluate(() => !!document.createElement('canvas').getContext('webgl'));
    if (!check(hasGl, 'the software-rendered browser offers WebGL')) throw new Error('no WebGL');
    // Every draw call of the page's WebGL contexts is counted.
    await glPage.evaluate(() => {
      window.glDraws = 0;
      for (const C of [window.WebGLRenderingContext, window.WebGL2RenderingContext]) {
        for (const m of C ? ['drawArrays', 'drawElements'] : []) {
          const own = C.prototype[m];
          C.prototype[m] = function (...a) { window.glDraws++; return own.apply(this, a); };
        }
      }
    });
    const drawn = async (file) => {
      await glPage.evaluate(() => window.solvarenPage.loadFiles(''));
      await glPage.click(`#file-tree .file-item:has(.file-name:text-is("${file}"))`);
      await glPage.waitForSelector('#preview-content canvas.cad-canvas', { timeout: 20000 });
      await sleep(300);
      return glPage.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => {
        const c = document.querySelector('#preview-content canvas.cad-canvas');
        const box = c.parentElement;
        const copy = document.createElement('canvas');
        copy.width = c.width;
        copy.height = c.height;
        const ctx = copy.getContext('2d');
        ctx.drawImage(c, 0, 0);
        const px = ctx.getImageData(0, 0, c.width, c.height).data;
        let model = 0;
        let edges = 0;  // model pixels in the two outermost columns and rows: the model is cut off
        for (let i = 0; i < px.length; i += 4) {
          if (!(px[i + 1] > 120 && px[i + 2] > 120)) continue;
          model++;
          const x = (i / 4) % c.width;
          const y = Math.floor(i / 4 / c.width);
          if (x < 2 || y < 2 || x >= c.width - 2 || y >= c.height - 2) edges++;
        }
        resolve({ model, edges, size: box.dataset.modelSize });
      })));
    };
    const stl = await drawn('part.stl');
    check(stl.model > 100 && stl.size === '100.000,100.000,100.000', 'an STL model is drawn, scaled to 100', stl);
    // A model left alone is not drawn again; turning the wheel draws it once more.
    const draws = () => glPage.evaluate(() => window.glDraws);
    const shown = await draws();
    await sleep(1000);
    const still = await draws();
    await glPage.evaluate(() => document.querySelector('#preview-content canvas.cad-canvas')
      .dispatchEvent(new WheelEvent('wheel', { deltaY: 100, cancelable: true })));
    await sleep(300);
    const turned = await draws();
    check(shown > 0 && still === shown && turned > still, 'the 3-D view draws when it changes and not while it stands still',
      { shown, still, turned });
    const obj = await drawn('part.obj');
    check(obj.model > 100 && obj.size === '100.000,50.000,25.000', 'an OBJ model is drawn and scaled like an STL', obj);
    check(stl.edges === 0 && obj.edges === 0, 'the whole model is in view in the panel', { stl: stl.edges, obj: obj.edges });
    await glPage.close();

    check(errors.length === 0, 'no page errors', errors);
  } finally {
    await glBrowser.close();
    await browser.close();
    await shutdownBridge(b);
    scripts.close();
    rmSync(home, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
