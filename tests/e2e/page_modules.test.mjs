// The page's modules point one way: core/ imports only core/, a screen imports only core/ (it
// reaches the other screens through the page's events), and app.js alone loads the screens.
// Every name a module asks for through the events is provided by exactly one screen.
//   node page_modules.test.mjs <frontend folder>
// Exit status 0 when every check passes.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { check, finish } from './chat_lib.mjs';

const root = path.resolve(process.argv[2] || '');

function modules(folder) {
  return readdirSync(path.join(root, folder)).filter((f) => f.endsWith('.js')).map((f) => path.join(folder, f));
}

// Static imports, re-exports and dynamic imports of a module's text.
function importsOf(text) {
  const out = [];
  const re = /(?:^|[;\n])\s*(?:import|export)\s+(?:[^'";]*?\sfrom\s+)?['"]([^'"]+)['"]|import\(\s*['"]([^'"]+)['"]\s*\)/g;
  for (let m; (m = re.exec(text));) out.push(m[1] || m[2]);
  return out;
}

// The parser itself on the forms the page uses (a parser that finds nothing would pass all).
const sample = "import { a,\n  b } from '../core/x.js';\nimport './y.js';\nexport { c } from \"./z.js\";\nconst q = import('./w.js');";
check(JSON.stringify(importsOf(sample)) === JSON.stringify(['../core/x.js', './y.js', './z.js', './w.js']),
  'the import reader finds every form', importsOf(sample));

const all = [...modules('core'), ...modules('screens'), 'app.js'];
const texts = new Map(all.map((m) => [m, readFileSync(path.join(root, m), 'utf8')]));
check(modules('screens').length > 5 && modules('core').length > 3, 'the page has its core and screen modules', all);

for (const m of all) {
  const dir = path.dirname(m);
  const targets = importsOf(texts.get(m)).map((name) => path.normalize(path.join(dir, name)));
  let allowed;
  if (m.startsWith('core/')) allowed = (t) => t.startsWith('core/');
  else if (m.startsWith('screens/')) allowed = (t) => t.startsWith('core/');
  else allowed = (t) => t.startsWith('core/') || t.startsWith('screens/');
  const wrong = targets.filter((t) => !allowed(t));
  check(wrong.length === 0, m + ' imports only what its layer may', wrong);
}

// Every name asked for has one provider; every provided name is asked for or offered to the
// page checks by app.js.
const provided = new Map();
const asked = new Set();
for (const [m, text] of texts) {
  for (const [, name] of text.matchAll(/\bprovide\(\s*'([^']+)'/g)) {
    if (!provided.has(name)) provided.set(name, []);
    provided.get(name).push(m);
  }
  for (const [, name] of text.matchAll(/\bask(?:ing)?\(\s*'([^']+)'/g)) asked.add(name);
}
const twice = [...provided].filter(([, where]) => where.length > 1);
check(twice.length === 0, 'no name has two providers', twice);
const missing = [...asked].filter((n) => !provided.has(n));
check(missing.length === 0, 'every name asked for is provided', missing);
const unused = [...provided.keys()].filter((n) => !asked.has(n));
check(unused.length === 0, 'every provided name is asked for', unused);

finish();
