#!/usr/bin/env node
// Writes a new presentation from chosen slides of a template, replacing texts of its shapes and
// keeping the design: the data names, per output slide, the template slide and the
// replacements ({targetText, newText, occurrence}).
//   node fill.js --template <.pptx> --data <data.json> --output <output.pptx>
'use strict';

const fs = require('fs');
const path = require('path');

const USAGE = 'Usage: node fill.js --template <.pptx> --data <data.json> --output <output.pptx>';

// The program writes this script with the absolute path of its own zip package in place of the
// marker below, so that neither the working folder nor a node_modules folder above the script
// decides which code reads the archive.
const JSZIP_PATH = '@SOLVAREN_JSZIP@';

function loadJSZip() {
  if (!JSZIP_PATH.startsWith('/')) throw new Error('the zip package path was not filled in: ' + JSZIP_PATH);
  return require(JSZIP_PATH);
}

// The template is read within fixed bounds and the parts changed as text checked to be
// well-formed XML.
const { PackageReader, shapeSpans } = require('./package_reader.js');

const SLIDE_REL_TYPE = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide';
const SLIDE_CONTENT_TYPE = 'application/vnd.openxmlformats-officedocument.presentationml.slide+xml';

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

// Characters XML 1.0 cannot hold (control characters other than tab, line feed and carriage
// return, unpaired surrogates, U+FFFE and U+FFFF) are dropped; the rest is escaped.
const NOT_XML = new RegExp('[\\u0000-\\u0008\\u000B\\u000C\\u000E-\\u001F\\uFFFE\\uFFFF]' +
  '|[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])|(?<![\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]', 'g');

function escapeXml(s) {
  return s.replace(NOT_XML, '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&apos;');
}

function cut(s) { return s.length > 35 ? s.slice(0, 35) : s; }

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith('--') && i + 1 < argv.length) {
      opts[argv[i].slice(2)] = argv[i + 1];
      i++;
    }
  }
  return opts;
}

const RUN = /(<a:t(?:\s[^>]*)?>)([^<]*)(<\/a:t>)/g;

// Every shape of a slide with its place in the slide text and its text (runs joined, trimmed).
function shapesOf(xml) {
  const out = [];
  for (const { start, end } of shapeSpans(xml)) {
    const shape = xml.slice(start, end);
    let text = '';
    shape.replace(RUN, (all, open, body) => { text += decode(body); return all; });
    out.push({ start, end, xml: shape, text: text.trim() });
  }
  return out;
}

// The shape with newText in its first run and every other run emptied; the run properties stay.
function replaced(shapeXml, newText) {
  let first = true;
  return shapeXml.replace(RUN, (all, open, body, close) => {
    const text = first ? escapeXml(newText) : '';
    first = false;
    return open + text + close;
  });
}

// Applies the replacements to one slide; each change is made at the shape that matched.
function fillSlide(xml, replacements) {
  for (const r of replacements) {
    if (!r || typeof r.newText !== 'string' || r.newText === '') continue;
    const target = String(r.targetText === undefined ? '' : r.targetText);
    const occurrence = Number.isInteger(r.occurrence) && r.occurrence >= 0 ? r.occurrence : 0;
    const hit = shapesOf(xml).filter((s) => s.text === target.trim())[occurrence];
    if (!hit) {
      console.log('  MISS: "' + target + '" not found');
      continue;
    }
    xml = xml.slice(0, hit.start) + replaced(hit.xml, r.newText) + xml.slice(hit.end);
    console.log('  OK: "' + cut(target) + '" -> "' + cut(r.newText) + '"');
  }
  return xml;
}

// The template's notes pages belong to its own slides; relationships to them are not carried.
function withoutNotes(rels) {
  return rels.replace(/<Relationship\s[^>]*\bTarget="[^"]*notesSlides\/[^"]*"[^>]*\/>/g, '');
}

function attr(tag, name) {
  const m = new RegExp('\\s' + name + '="([^"]*)"').exec(tag);
  return m ? m[1] : null;
}

// Links from one slide to another follow their slides: a link to a template slide that was
// written points at its first output slide (outputOf: template slide number -> output slide
// number); a link to a slide left out goes, with the hyperlinks in the slide that use it.
function relinkSlides(xml, rels, outputOf) {
  const dropped = new Set();
  rels = rels.replace(/<Relationship\s[^>]*\/>/g, (rel) => {
    const type = attr(rel, 'Type');
    const target = attr(rel, 'Target');
    const external = attr(rel, 'TargetMode') === 'External';
    if (!type || !type.endsWith('/relationships/slide') || external || target === null) return rel;
    const part = target.startsWith('/') ? path.posix.normalize(target).slice(1)
      : path.posix.join('ppt/slides', target);
    const m = /^ppt\/slides\/slide(\d+)\.xml$/.exec(part);
    const to = m ? outputOf.get(Number(m[1])) : undefined;
    if (to === undefined) {
      const id = attr(rel, 'Id');
      if (id !== null) dropped.add(id);
      return '';
    }
    return rel.replace(/(\sTarget=")[^"]*"/, '$1slide' + to + '.xml"');
  });
  for (const id of dropped) {
    const quoted = id.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const link = new RegExp('<(a:hlink(?:Click|Hover))\\s[^>]*\\br:id="' + quoted +
      '"[^>]*?(?:\\/>|>[\\s\\S]*?<\\/\\1>)', 'g');
    xml = xml.replace(link, '');
  }
  return { xml, rels };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!opts.template || !opts.data) {
    console.error(USAGE);
    process.exit(1);
  }
  const output = opts.output || 'output.pptx';
  const JSZip = loadJSZip();
  const data = JSON.parse(fs.readFileSync(opts.data, 'utf8'));
  const selections = data && Array.isArray(data.slides) ? data.slides : null;
  if (!selections) throw new Error(opts.data + ': no "slides" list');

  console.log('Template: ' + opts.template);
  console.log('Output: ' + output);
  console.log('Slides to generate: ' + selections.length);

  const tpl = await PackageReader.open(JSZip, opts.template);
  const sourceOf = (sel) => {
    const n = sel ? sel.sourceSlide : undefined;
    const name = 'ppt/slides/slide' + n + '.xml';
    return /^\d+$/.test(String(n)) && tpl.has(name) ? name : null;
  };
  const outputOf = new Map();  // template slide number -> its first output slide number
  selections.forEach((sel, i) => {
    if (sourceOf(sel) && !outputOf.has(Number(sel.sourceSlide))) outputOf.set(Number(sel.sourceSlide), i + 1);
  });

  const written = [];  // {i, source}
  const newParts = new Map();
  for (let i = 0; i < selections.length; i++) {
    const sel = selections[i] || {};
    const n = sel.sourceSlide;
    const src = sourceOf(sel);
    if (!src) {
      console.error('  ERROR: slide' + n + '.xml not found');
      continue;
    }
    console.log('');
    console.log('Slide ' + (i + 1) + ' (from template slide ' + n + '):');
    let xml = fillSlide(await tpl.xml(src), Array.isArray(sel.replacements) ? sel.replacements : []);
    const relsPart = await tpl.xml('ppt/slides/_rels/slide' + n + '.xml.rels');
    if (relsPart !== null) {
      const linked = relinkSlides(xml, withoutNotes(relsPart), outputOf);
      xml = linked.xml;
      newParts.set('ppt/slides/_rels/slide' + (i + 1) + '.xml.rels', linked.rels);
    }
    newParts.set('ppt/slides/slide' + (i + 1) + '.xml', xml);
    written.push({ i, source: n });
  }
  if (written.length === 0) throw new Error('no slide to write: none of the selected template slides exists');

  // Relationship ids for the new slides: rId100, rId101, ... skipping any the template keeps.
  const presRelsName = 'ppt/_rels/presentation.xml.rels';
  const slideTarget = /\bTarget="(?:\/ppt\/)?slides\/slide\d+\.xml"/;
  let presRels = await tpl.xml(presRelsName);
  const used = new Set();
  const sourceOfRid = new Map();  // the template's slide relationship id -> its slide number
  if (presRels !== null) {
    presRels = presRels.replace(/<Relationship\s[^>]*\/>/g, (rel) => {
      if (!slideTarget.test(rel)) return rel;
      const n = /slide(\d+)\.xml"/.exec(attr(rel, 'Target') + '"');
      if (n && attr(rel, 'Id') !== null) sourceOfRid.set(attr(rel, 'Id'), Number(n[1]));
      return '';
    });
    for (const m of presRels.matchAll(/\bId="([^"]*)"/g)) used.add(m[1]);
  }
  let spare = 100 + selections.length;
  for (const w of written) {
    w.rid = 'rId' + (100 + w.i);
    while (used.has(w.rid)) w.rid = 'rId' + spare++;
    used.add(w.rid);
  }
  if (presRels !== null) {
    const add = written.map((w) => '<Relationship Id="' + w.rid + '" Type="' + SLIDE_REL_TYPE +
      '" Target="slides/slide' + (w.i + 1) + '.xml"/>').join('');
    presRels = presRels.replace('</Relationships>', add + '</Relationships>');
  }

  const presName = 'ppt/presentation.xml';
  let pres = await tpl.xml(presName);
  if (pres !== null) {
    const list = written.map((w) => '<p:sldId id="' + (256 + w.i) + '" r:id="' + w.rid + '"/>').join('');
    pres = pres.replace(/<p:sldIdLst\s*\/>|<p:sldIdLst>[\s\S]*?<\/p:sldIdLst>/, '<p:sldIdLst>' + list + '</p:sldIdLst>');
    // Custom shows keep the slides that were written (each as its first output slide) and lose
    // the others.
    const ridOfSource = new Map();
    for (const w of written) if (!ridOfSource.has(Number(w.source))) ridOfSource.set(Number(w.source), w.rid);
    pres = pres.replace(/<p:custShowLst>[\s\S]*?<\/p:custShowLst>/, (shows) =>
      shows.replace(/<p:sld\s[^>]*?\/>/g, (el) => {
        const rid = ridOfSource.get(sourceOfRid.get(attr(el, 'r:id')));
        return rid === undefined ? '' : el.replace(/(\sr:id=")[^"]*"/, '$1' + rid + '"');
      }));
  }

  const typesName = '[Content_Types].xml';
  const parts = new Map();
  for (const name of tpl.names()) {
    if (name === typesName || name.startsWith('ppt/slides/') || name.startsWith('ppt/notesSlides/')) continue;
    if (name === presName && pres !== null) parts.set(name, pres);
    else if (name === presRelsName && presRels !== null) parts.set(name, presRels);
    else parts.set(name, await tpl.bytes(name));
  }
  for (const [name, content] of newParts) parts.set(name, content);

  // Overrides name only parts the new archive holds: those of the template's slides, notes and
  // their relationship parts go, and one per written slide is added.
  let types = await tpl.xml(typesName);
  if (types !== null) {
    const present = new Set([...parts.keys()].map((n) => n.toLowerCase()));
    types = types.replace(/<Override\s[^>]*\/>/g, (o) => {
      const m = /\bPartName="\/([^"]*)"/.exec(o);
      if (!m || /^ppt\/slides\/slide\d+\.xml$/.test(m[1])) return '';
      return present.has(m[1].toLowerCase()) ? o : '';
    });
    const add = written.map((w) => '<Override PartName="/ppt/slides/slide' + (w.i + 1) +
      '.xml" ContentType="' + SLIDE_CONTENT_TYPE + '"/>').join('');
    types = types.replace('</Types>', add + '</Types>');
  }

  const out = new JSZip();
  const put = (name, content) => out.file(name, content, { createFolders: false });
  if (types !== null) put(typesName, types);
  for (const [name, content] of parts) put(name, content);

  const buf = await out.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
  fs.writeFileSync(output, buf);
  console.log('');
  console.log('Output written: ' + output + ' (' + (buf.length / 1024).toFixed(1) + ' KB)');
}

main().catch((e) => {
  console.error('Error:', e && e.message ? e.message : String(e));
  process.exit(1);
});
