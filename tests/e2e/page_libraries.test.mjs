// The page's script libraries load on first use, in headless Chromium against the test bridge
// with the scripted engine: none of them is requested or defined at start; the first diagram in
// an answer loads mermaid (strict mode) and renders, and the answer's stream does not wait for
// it; the first PDF loads pdf.js and draws a page through the page's one helper; each script is
// requested once however many callers ask; a failed load rejects and the next use loads again.
//   node page_libraries.test.mjs <solvaren-desktop-bridge> <playwright-core folder>
// Exit status 0 when every check passes, 77 when the browser or its driver is missing.
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { check, finish, loadChromium, launch, startBridge, shutdownBridge, sleep, stop, idle, send, scratchDir } from './chat_lib.mjs';

const [bridgeBin, playwrightDir] = process.argv.slice(2);

const LIBS = ['mermaid.min.js', 'pdf.min.js', 'mammoth.browser.min.js', 'pdf.worker.min.js'];

const SCRIPT = {
  replies: [
    { match: 'first diagram', steps: [{ token: 'Flow:\n```mermaid\ngraph LR\n  Start-->Stop\n```\ndone' }] },
    { match: 'second diagram', steps: [{ token: 'sequenceDiagram\n  Alice->>Bob: hi\n  Bob->>Alice: hello\nthat was it' }] },
  ],
  default: { steps: [{ token: 'plain answer' }] },
};

// A one-page PDF whose page is a filled red square on white, with a correct cross-reference table.
function redSquarePdf() {
  const content = '1 0 0 rg 20 20 160 160 re f';
  const objects = [
    '<</Type/Catalog/Pages 2 0 R>>',
    '<</Type/Pages/Kids[3 0 R]/Count 1>>',
    '<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R>>',
    `<</Length ${content.length}>>\nstream\n${content}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += String(o).padStart(10, '0') + ' 00000 n \n';
  out += `trailer\n<</Size ${objects.length + 1}/Root 1 0 R>>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

async function main() {
  const { chromium, exe } = loadChromium(playwrightDir);
  const home = scratchDir('solvaren-libs-e2e-');
  const scriptFile = path.join(home, 'engine.json');
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  const b = await startBridge(bridgeBin, ['--fake-engine', scriptFile], home);
  const browser = await launch(chromium, exe);
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // Every request for a library file, in order, with what became of it.
    const requested = [];
    page.on('request', (r) => {
      const name = new URL(r.url()).pathname.slice(1);
      if (LIBS.includes(name)) requested.push(name);
    });
    const count = (name) => requested.filter((n) => n === name).length;
    // The page's own modules, as the browser asks for them.
    const modules = new Set();
    page.on('request', (r) => {
      const name = new URL(r.url()).pathname.slice(1);
      if (name.endsWith('.js') && !LIBS.includes(name) && !name.startsWith('__')) modules.add(name);  // not the bridge's own runtime
    });

    // mermaid is held back until the test lets it through, to show that the answer does not wait.
    let releaseMermaid;
    const mermaidGate = new Promise((r) => { releaseMermaid = r; });
    await page.route('**/mermaid.min.js', async (route) => {
      await mermaidGate;
      await route.continue();
    });
    // The first request for pdf.js fails, as a missing or unreadable page file would.
    let pdfFailures = 1;
    await page.route('**/pdf.min.js', (route) => (pdfFailures-- > 0 ? route.abort('failed') : route.continue()));

    await page.goto(b.url + '#token=' + b.token);
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 20000 });
    await sleep(300);  // anything started at the end of the start-up has had time to go out
    const atStart = await page.evaluate(() => ({
      globals: ['mermaid', 'pdfjsLib', 'mammoth'].filter((g) => window[g] !== undefined),
      scripts: Array.from(document.scripts).map((s) => s.getAttribute('src')).filter(Boolean),
    }));
    check(atStart.globals.length === 0 && requested.length === 0 && atStart.scripts.includes('app.js') &&
      !atStart.scripts.some((s) => LIBS.includes(s.replace(/^\//, ''))), 'no library is requested or defined at start',
      { ...atStart, requested });
    // Each module the start-up imports is named in the page's head, so the browser fetches them
    // all at once instead of one level of imports after another.
    const preloaded = await page.evaluate(() =>
      Array.from(document.querySelectorAll('link[rel=modulepreload]')).map((l) => l.getAttribute('href')));
    const loaded = [...modules].sort();
    check(loaded.length > 1 && JSON.stringify([...preloaded].sort()) === JSON.stringify(loaded),
      'the modules preloaded from the page are the modules it loads at start', { preloaded, loaded });

    // A project, so that answers can be asked for.
    await page.evaluate(async () => {
      await window.desktop.App.CreateProject('Libraries');
      await window.solvarenPage.loadProjects();
    });
    await page.waitForSelector('.project-item.active');

    // The first diagram: the answer ends and the composer unlocks while mermaid is still held
    // back; a further answer streams and ends meanwhile; then the diagram renders.
    await send(page, 'draw the first diagram');
    await idle(page);
    await page.waitForFunction(() => document.querySelectorAll('.mermaid-card').length === 1, null, { timeout: 5000 });
    const waiting = await page.evaluate(() => ({
      thumb: document.querySelector('.mermaid-card .mermaid-thumb').innerHTML,
      mermaid: typeof window.mermaid,
      text: Array.from(document.querySelectorAll('.message[data-role="assistant"] .content')).pop().textContent,
    }));
    check(waiting.thumb === '' && waiting.mermaid === 'undefined' && waiting.text.startsWith('Flow:') && waiting.text.endsWith('done'),
      'the answer is rendered and its card waits for mermaid', waiting);
    // Drawing waits for a pause in the typing (the key that sent the message was one), so the
    // library is asked for a moment later.
    for (let i = 0; i < 50 && count('mermaid.min.js') === 0; i++) await sleep(100);
    check(count('mermaid.min.js') === 1, 'the first diagram requests mermaid', requested);
    await send(page, 'say something plain');
    await idle(page);
    const plain = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.message[data-role="assistant"] .content')).pop().textContent);
    check(plain === 'plain answer', 'another answer streams to its end while mermaid is loading', plain);

    releaseMermaid();
    await page.waitForFunction(() => !!document.querySelector('.mermaid-card .mermaid-thumb svg'), null, { timeout: 15000 });
    const rendered = await page.evaluate(() => {
      const text = document.querySelector('.mermaid-card .mermaid-thumb svg').textContent;
      const config = window.mermaid.mermaidAPI.getConfig();
      return { labels: text.includes('Start') && text.includes('Stop'), security: config.securityLevel, theme: config.theme };
    });
    check(rendered.labels, 'the diagram renders once mermaid has loaded', rendered);
    check(rendered.security === 'strict' && rendered.theme === 'dark', 'mermaid is set up (strict, dark) when it loads', rendered);

    // A second diagram and the full-size preview use the loaded library.
    await send(page, 'the second diagram please');
    await idle(page);
    await page.waitForFunction(() => {
      const cards = document.querySelectorAll('.mermaid-card');
      return cards.length === 2 && !!cards[1].querySelector('.mermaid-thumb svg');
    }, null, { timeout: 15000 });
    await page.click('.mermaid-card >> nth=1');
    await page.waitForSelector('#preview-content svg', { timeout: 15000 });
    const preview = await page.evaluate(() => {
      const text = document.querySelector('#preview-content svg').textContent;
      return text.includes('Alice') && text.includes('hello');
    });
    check(preview, 'a card opens its diagram in the preview');
    check(count('mermaid.min.js') === 1, 'mermaid is requested once for all diagrams', requested);

    // PDFs: the first load fails and the helper rejects; the next use loads pdf.js, and two
    // documents opened together share one load. A page is drawn through the embedded worker.
    const pdf = await page.evaluate(async (text) => {
      const P = window.solvarenPage;
      const bytes = () => new TextEncoder().encode(text);
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String((e && e.message) || e) }));
      const failed = await settle(P.openPdfDocument(bytes()));
      const afterFailure = typeof window.pdfjsLib;
      const [doc, again] = await Promise.all([P.openPdfDocument(bytes()), P.openPdfDocument(bytes())]);
      const pg = await doc.getPage(1);
      const viewport = pg.getViewport({ scale: 1 });
      const canvas = document.createElement('canvas');
      canvas.width = viewport.width;
      canvas.height = viewport.height;
      const ctx = canvas.getContext('2d');
      await pg.render({ canvasContext: ctx, viewport }).promise;
      const px = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data);
      const params = doc._transport && doc._transport._params;
      return { failed, afterFailure, pages: [doc.numPages, again.numPages], centre: px(100, 100), corner: px(5, 5),
        worker: window.pdfjsLib.GlobalWorkerOptions.workerSrc,
        evalSupported: params ? params.isEvalSupported : 'unknown' };
    }, redSquarePdf());
    check(pdf.failed.err === 'PDF.js not loaded.' && pdf.afterFailure === 'undefined', 'a failed load of pdf.js rejects the PDF', pdf.failed);
    check(JSON.stringify(pdf.pages) === '[1,1]' && JSON.stringify(pdf.centre) === '[255,0,0,255]' &&
      JSON.stringify(pdf.corner) === '[255,255,255,255]', 'the next PDF loads pdf.js and draws its page', pdf);
    check(pdf.worker === '/pdf.worker.min.js' && pdf.evalSupported === false,
      'PDFs still open with the embedded worker and without font code evaluation', pdf);
    check(count('pdf.min.js') === 2, 'pdf.js is requested once for the failure and once for both documents', requested);
    check(count('pdf.worker.min.js') >= 1, 'the worker comes from the page file', requested);
    check(count('mammoth.browser.min.js') === 0 && (await page.evaluate(() => typeof window.mammoth)) === 'undefined',
      'mammoth stays unloaded while no Word document needs it', requested);

    // The loader by name: mammoth on demand, once; an unknown name rejects.
    const byName = await page.evaluate(async () => {
      const P = window.solvarenPage;
      const [a, b2] = await Promise.all([P.loadLibrary('mammoth'), P.loadLibrary('mammoth')]);
      let unknown = '';
      try { await P.loadLibrary('nope'); } catch (e) { unknown = String(e.message); }
      return { same: a === b2 && a === window.mammoth, convert: typeof a.convertToHtml, unknown };
    });
    check(byName.same && byName.convert === 'function' && count('mammoth.browser.min.js') === 1,
      'mammoth loads once on demand', { byName, requested });
    check(byName.unknown === 'unknown library: nope', 'an unknown library name rejects', byName.unknown);
    check(errors.length === 0, 'the page raised no script errors', errors);
  } finally {
    await browser.close().catch(() => {});
    await shutdownBridge(b);
    await stop(b.proc);
    rmSync(home, { recursive: true, force: true });
  }
  finish();
}

main().catch((e) => { console.error(e); process.exit(1); });
