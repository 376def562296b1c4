#!/usr/bin/env node
// Builds a short catalogue of every .pptx template under a folder: one entry per template
// folder with its slide count, slot range, roles and colour scheme, as YAML and as JSON.
//   node catalog.js <templates-dir> [--output templates.yaml] [--specs-dir specs/]
'use strict';

const fs = require('fs');
const path = require('path');

const USAGE = 'Usage: node catalog.js <templates-dir> [--output templates.yaml] [--specs-dir specs/]';

// The program writes this script with the absolute path of its own zip package in place of the
// marker below, so that neither the working folder nor a node_modules folder above the script
// decides which code reads the archive.
const JSZIP_PATH = '@SOLVAREN_JSZIP@';

function loadJSZip() {
  if (!JSZIP_PATH.startsWith('/')) throw new Error('the zip package path was not filled in: ' + JSZIP_PATH);
  return require(JSZIP_PATH);
}

// Each template is read within fixed bounds and its parts checked to be well-formed XML.
const { PackageReader, shapeSpans } = require('./package_reader.js');

function decode(s) {
  return s.replace(/&(lt|gt|quot|apos|amp|#x[0-9a-fA-F]+|#[0-9]+);/g, (m, e) => {
    if (e === 'lt') return '<';
    if (e === 'gt') return '>';
    if (e === 'quot') return '"';
    if (e === 'apos') return "'";
    if (e === 'amp') return '&';
    const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    try { return String.fromCodePoint(code); } catch (_) { return m; }
  });
}

function parseArgs(argv) {
  const opts = { dir: null, output: 'templates.yaml', specsDir: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--output') opts.output = argv[++i] || opts.output;
    else if (a === '--specs-dir') opts.specsDir = argv[++i] || null;
    else if (a.startsWith('--')) continue;
    else if (opts.dir === null) opts.dir = a;
  }
  return opts;
}

function findTemplates(dir) {
  const out = [];
  const entries = fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...findTemplates(p));
    else if (e.isFile() && e.name.endsWith('.pptx') && !e.name.startsWith('~$')) out.push(p);
  }
  return out;
}

function slugOf(text) {
  return text.trim().toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '');
}

function keyOf(file) {
  const folder = path.basename(path.dirname(path.resolve(file)));
  const key = slugOf(folder.replace(/(Powerpoint Infographics|Slides)$/i, ''));
  // A folder named only "Slides" leaves nothing: the file's own name keys the entry then.
  return key || slugOf(path.basename(file, '.pptx'));
}

function descOf(file) {
  const folder = path.basename(path.dirname(path.resolve(file)));
  const desc = folder.replace(/(Powerpoint Infographics|Slides|Infographic)$/i, '').trim();
  return desc || path.basename(file, '.pptx');
}

function roleOf(text, size) {
  if (text === '') return null;
  if (/^[A-Z0-9]$/.test(text)) return 'badge';
  if (/^\d+[%KMB+]?$/.test(text)) return 'stat';
  if (/^TITLE\s*\d*$/i.test(text) || /^YOUR\s+TITLE/i.test(text)) return 'section_title';
  if (size !== null && size >= 60) return 'title';
  if (size !== null && size >= 28 && text.length < 80) return 'subtitle';
  if (/make a big impact/i.test(text)) return 'section_desc';
  if (text.length <= 25) return 'section_title';
  if (text.length <= 80) return 'subtitle';
  return 'section_desc';
}

// Counts, per slide, the text boxes that have a role, and gathers the roles.
function slideSlots(xml, roles) {
  let count = 0;
  for (const span of shapeSpans(xml)) {
    const body = xml.slice(span.start, span.end);
    const nv = /<p:cNvPr(?=[\s/>])[^>]*>/.exec(body);
    const name = nv && /\sname="([^"]*)"/.exec(nv[0]);
    if (!name || !decode(name[1]).startsWith('TextBox')) continue;
    const texts = [];
    const tr = /<a:t(?:\s[^>]*)?>([^<]*)<\/a:t>/g;
    let t;
    while ((t = tr.exec(body)) !== null) texts.push(decode(t[1]));
    if (texts.length === 0) continue;
    const rpr = /<a:rPr(?=[\s/>])[^>]*>/.exec(body);
    const sz = rpr && /\ssz="(\d+)"/.exec(rpr[0]);
    const role = roleOf(texts.join('').trim(), sz ? parseInt(sz[1], 10) / 100 : null);
    if (role === null) continue;
    roles.add(role);
    count++;
  }
  return count;
}

async function analyse(JSZip, file) {
  const pkg = await PackageReader.open(JSZip, file);
  const names = pkg.names();
  const slideRe = /^ppt\/slides\/slide(\d+)\.xml$/;
  const slides = names.filter((n) => slideRe.test(n))
    .sort((a, b) => Number(slideRe.exec(a)[1]) - Number(slideRe.exec(b)[1]));
  const roles = new Set();
  const counts = [];
  for (const s of slides) counts.push(slideSlots(await pkg.xml(s), roles));
  let theme = null;
  for (const t of names.filter((n) => n.startsWith('ppt/theme/') && n.endsWith('.xml')).sort()) {
    const m = /<a:clrScheme(?=[\s>])[^>]*\sname="([^"]*)"/.exec(await pkg.xml(t));
    if (m && decode(m[1]) !== 'Office') {
      theme = decode(m[1]);
      break;
    }
  }
  const lo = counts.length ? counts.reduce((a, b) => Math.min(a, b)) : 0;
  const hi = counts.length ? counts.reduce((a, b) => Math.max(a, b)) : 0;
  return {
    slides: slides.length,
    slotsRange: lo === hi ? String(lo) : lo + '-' + hi,
    roles: [...roles].sort(),
    theme,
  };
}

function sizeText(text) {
  return (Buffer.byteLength(text) / 1024).toFixed(1) + ' KB (~' + Math.ceil(text.length / 4) + ' tokens)';
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!opts.dir) {
    console.error(USAGE);
    process.exit(1);
  }
  const JSZip = loadJSZip();
  if (opts.specsDir) fs.mkdirSync(opts.specsDir, { recursive: true });

  console.log('Scanning: ' + opts.dir);
  const files = findTemplates(opts.dir);
  console.log('Found: ' + files.length + ' .pptx files');
  console.log('');

  const catalog = new Map();
  let errors = 0;
  for (let i = 0; i < files.length; i++) {
    const file = files[i];
    try {
      const a = await analyse(JSZip, file);
      catalog.set(keyOf(file), {
        file: path.basename(file),
        path: path.relative(process.cwd(), file).split(path.sep).join('/'),
        desc: descOf(file),
        slides: a.slides,
        slotsRange: a.slotsRange,
        roles: a.roles,
        theme: a.theme,
      });
    } catch (e) {
      console.error('  ERROR: ' + path.basename(file) + ': ' + (e && e.message ? e.message : String(e)));
      errors++;
    }
    if ((i + 1) % 20 === 0) console.log('  ' + (i + 1) + '/' + files.length);
  }

  const keys = [...catalog.keys()].sort();
  let yaml = '# PPT Template Catalog\n# Generated: ' + new Date().toISOString() + '\n# Templates: ' + keys.length + '\n\n';
  const json = {};
  for (const key of keys) {
    const t = catalog.get(key);
    yaml += key + ':\n';
    yaml += '  file: "' + t.file + '"\n';
    yaml += '  desc: "' + t.desc + '"\n';
    yaml += '  slides: ' + t.slides + '\n';
    yaml += '  slots: ' + t.slotsRange + '\n';
    yaml += '  roles: [' + t.roles.join(', ') + ']\n';
    if (t.theme !== null) yaml += '  theme: "' + t.theme + '"\n';
    yaml += '\n';
    json[key] = t;
  }
  const jsonPath = opts.output.endsWith('.yaml') ? opts.output.slice(0, -'.yaml'.length) + '.json' : opts.output;
  fs.writeFileSync(opts.output, yaml);
  fs.writeFileSync(jsonPath, JSON.stringify(json, null, 2));

  console.log('Done: ' + keys.length + ' templates, ' + errors + ' errors');
  console.log('Catalog: ' + opts.output + ' ' + sizeText(yaml));
  console.log('JSON: ' + jsonPath);
}

main().catch((e) => {
  console.error('Fatal:', e && e.message ? e.message : String(e));
  process.exit(1);
});
