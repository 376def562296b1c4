#!/usr/bin/env node
// Reads a .pptx template and writes what can be filled in it: the slots (text boxes whose text
// can be replaced) of every slide with their roles and estimated sizes, and the theme.
//   node digest.js <template.pptx> [--output <path>] [--full]
'use strict';

const fs = require('fs');
const path = require('path');

const USAGE = 'Usage: node digest.js <template.pptx> [--output <path>] [--full]';

// The program writes this script with the absolute path of its own zip package in place of the
// marker below, so that neither the working folder nor a node_modules folder above the script
// decides which code reads the archive.
const JSZIP_PATH = '@SOLVAREN_JSZIP@';

function loadJSZip() {
  if (!JSZIP_PATH.startsWith('/')) throw new Error('the zip package path was not filled in: ' + JSZIP_PATH);
  return require(JSZIP_PATH);
}

// The template is read within fixed bounds and its parts checked to be well-formed XML.
const { PackageReader, shapeSpans } = require('./package_reader.js');

const EMU_PER_INCH = 914400;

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

function attr(tagText, name) {
  const m = new RegExp('\\s' + name + '="([^"]*)"').exec(tagText || '');
  return m ? m[1] : null;
}

function firstTag(xml, tag) {
  const m = new RegExp('<' + tag + '(?=[\\s/>])[^>]*>').exec(xml);
  return m ? m[0] : null;
}

function numbered(name, re) {
  const m = re.exec(name);
  return m ? parseInt(m[1], 10) : null;
}

function round2(v) { return Math.round(v * 100) / 100; }

function shapesOf(xml) {
  const out = [];
  for (const span of shapeSpans(xml)) {
    const body = xml.slice(span.start, span.end);
    const nv = firstTag(body, 'p:cNvPr');
    const name = attr(nv, 'name');
    const texts = [];
    const tr = /<a:t(?:\s[^>]*)?>([^<]*)<\/a:t>/g;
    let t;
    while ((t = tr.exec(body)) !== null) texts.push(decode(t[1]));
    const sz = attr(firstTag(body, 'a:rPr'), 'sz');
    out.push({
      xml: body,
      name: name === null ? 'unnamed' : decode(name),
      texts,
      text: texts.join('').trim(),
      size: sz !== null && /^\d+$/.test(sz) ? parseInt(sz, 10) / 100 : null,
    });
  }
  return out;
}

function isSlot(shape) { return shape.name.startsWith('TextBox') && shape.texts.length > 0; }

function roleOf(text, size) {
  if (text === '') return 'empty';
  if (/^[A-Z0-9]$/.test(text)) return 'badge';
  if (/^\d+%?$/.test(text) || /^\d+[KMB]?\+?$/.test(text)) return 'stat';
  if (/^TITLE\s*\d*$/i.test(text) || /^YOUR\s+TITLE/i.test(text)) return 'section_title';
  if (size !== null && size >= 60) return 'title';
  if (size !== null && size >= 28 && text.length < 80) return 'subtitle';
  if (/make a big impact/i.test(text)) return 'section_desc';
  if (text === text.toUpperCase() && text.length < 30 && !/ {2}/.test(text)) {
    return size !== null && size >= 28 ? 'title' : 'section_title';
  }
  if (text.length <= 25) return 'section_title';
  if (text.length <= 80) return 'subtitle';
  return 'section_desc';
}

// The position and size of a shape; the extension entries (<a:ext uri=...>) carry no size.
function transformOf(xml) {
  const off = /<a:off\s[^>]*?\bx="(-?\d+)"[^>]*?\by="(-?\d+)"/.exec(xml);
  const ext = /<a:ext\s[^>]*?\bcx="(\d+)"[^>]*?\bcy="(\d+)"/.exec(xml);
  if (!off || !ext) return null;
  const [x, y, cx, cy] = [off[1], off[2], ext[1], ext[2]].map(Number);
  return {
    x, y, cx, cy,
    xIn: round2(x / EMU_PER_INCH), yIn: round2(y / EMU_PER_INCH),
    widthIn: round2(cx / EMU_PER_INCH), heightIn: round2(cy / EMU_PER_INCH),
  };
}

function maxCharsOf(transform, size) {
  if (!transform || !size) return null;
  const perLine = Math.floor(transform.widthIn * 72 / (size * 0.5));
  const lines = Math.floor(transform.heightIn * 72 / (size * 1.2));
  return perLine * Math.max(lines, 1);
}

function fontPropsOf(shape) {
  const xml = shape.xml;
  const bold = /<a:rPr(?=[\s/>])[^>]*\sb="1"/.test(xml);
  let color = null;
  const rpr = /<a:rPr(?:\s[^>]*[^/>])?>([\s\S]*?)<\/a:rPr>/g;
  let m;
  while (color === null && (m = rpr.exec(xml)) !== null) {
    const c = /<a:solidFill>\s*<a:srgbClr\s+val="([0-9A-Fa-f]{6})"/.exec(m[1]);
    if (c) color = '#' + c[1];
  }
  const latin = /<a:latin\s[^>]*?\btypeface="([^"]*)"/.exec(xml);
  const fontFace = latin ? decode(latin[1]) : null;
  if (shape.size === null && !bold && color === null && fontFace === null) return null;
  return { sizePt: shape.size, bold, color, fontFace };
}

function autofitOf(xml) {
  if (xml.includes('<a:spAutoFit')) return 'shrinkToFit';
  if (xml.includes('<a:noAutofit')) return 'none';
  return 'default';
}

function parseTheme(xml) {
  const theme = firstTag(xml, 'a:theme');
  const scheme = /<a:clrScheme(?=[\s>])([^>]*)>([\s\S]*?)<\/a:clrScheme>/.exec(xml);
  const colors = {};
  if (scheme) {
    const cr = /<a:(\w+)>\s*<a:\w+\s[^>]*?\bval="([0-9A-Fa-f]{6})"/g;
    let m;
    while ((m = cr.exec(scheme[2])) !== null) colors[m[1]] = '#' + m[2];
  }
  // The latin typeface inside the font's own element only, so that a missing one costs one look.
  const font = (which) => {
    const el = new RegExp('<a:' + which + '>([\\s\\S]*?)</a:' + which + '>').exec(xml);
    const m = el && /<a:latin\s[^>]*?\btypeface="([^"]*)"/.exec(el[1]);
    return m ? decode(m[1]) : null;
  };
  const name = attr(theme, 'name');
  const schemeName = scheme ? attr(scheme[0], 'name') : null;
  return {
    name: name === null ? 'unnamed' : decode(name),
    colorSchemeName: schemeName === null ? null : decode(schemeName),
    colors,
    majorFont: font('majorFont'),
    minorFont: font('minorFont'),
  };
}

function parseArgs(argv) {
  const opts = { template: null, output: null, full: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--output') opts.output = argv[++i] || null;
    else if (a === '--full') opts.full = true;
    else if (a.startsWith('--')) continue;
    else if (opts.template === null) opts.template = a;
  }
  return opts;
}

function defaultOutput(template, full) {
  const base = path.basename(template, path.extname(template)).replace(/\s+/g, '_').toLowerCase();
  return base + (full ? '_full.json' : '_spec.json');
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!opts.template) {
    console.error(USAGE);
    process.exit(1);
  }
  const output = opts.output || defaultOutput(opts.template, opts.full);
  console.log('Digesting: ' + opts.template + ' (' + (opts.full ? 'full' : 'slim') + ')');

  const JSZip = loadJSZip();
  const pkg = await PackageReader.open(JSZip, opts.template);
  const files = pkg.names();
  const read = (n) => pkg.xml(n);
  const byNumber = (re) => files.filter((n) => re.test(n)).sort((a, b) => numbered(a, re) - numbered(b, re));

  const themes = [];
  for (const n of files.filter((f) => f.startsWith('ppt/theme/') && f.endsWith('.xml')).sort()) {
    themes.push(parseTheme(await read(n)));
  }

  const slideRe = /^ppt\/slides\/slide(\d+)\.xml$/;
  const slides = [];
  for (const file of byNumber(slideRe)) {
    const xml = await read(file);
    const relsName = 'ppt/slides/_rels/' + path.posix.basename(file) + '.rels';
    let layout = null;
    if (pkg.has(relsName)) {
      const m = /Target="\.\.\/slideLayouts\/([^"/]+)"/.exec(await read(relsName));
      if (m) layout = m[1];
    }
    const shapes = shapesOf(xml);
    slides.push({
      file: path.posix.basename(file),
      layout,
      shapes,
      slots: shapes.filter(isSlot),
      deco: shapes.filter((s) => !isSlot(s)),
      pictures: (xml.match(/<p:pic[\s>]/g) || []).length,
      groups: (xml.match(/<p:grpSp[\s>]/g) || []).length,
    });
  }

  let result;
  if (opts.full) {
    const layoutRe = /^ppt\/slideLayouts\/slideLayout(\d+)\.xml$/;
    const slideLayouts = [];
    for (const n of byNumber(layoutRe)) {
      const name = attr(firstTag(await read(n), 'p:cSld'), 'name');
      slideLayouts.push({ file: path.posix.basename(n), name: name === null ? 'unnamed' : decode(name) });
    }
    result = {
      _meta: { version: '1.0.0', generated: new Date().toISOString(), generator: 'ppt_template_digest', mode: 'full' },
      template: {
        file: path.basename(opts.template),
        filePath: path.resolve(opts.template),
        sizeBytes: pkg.size,
        sizeKB: Number((pkg.size / 1024).toFixed(1)),
      },
      structure: {
        totalSlides: slides.length,
        slideLayouts,
        themes,
        mediaFiles: files.filter((n) => n.startsWith('ppt/media/')),
        allFilesInZip: files,
      },
      slides: slides.map((s, i) => ({
        slideNumber: i + 1,
        file: s.file,
        layout: s.layout,
        totalShapes: s.shapes.length,
        editableCount: s.slots.length,
        decorativeCount: s.deco.length,
        pictures: s.pictures,
        groups: s.groups,
        editableShapes: s.slots.map((sh) => {
          const transform = transformOf(sh.xml);
          return {
            name: sh.name,
            role: roleOf(sh.text, sh.size),
            text: sh.text,
            texts: sh.texts,
            transform,
            fontProps: fontPropsOf(sh),
            autofit: autofitOf(sh.xml),
            maxChars: maxCharsOf(transform, sh.size),
          };
        }),
        decorativeShapeNames: s.deco.map((sh) => sh.name),
      })),
    };
  } else {
    const counts = new Map();
    for (const s of slides) for (const sh of s.slots) counts.set(sh.text, (counts.get(sh.text) || 0) + 1);
    const dict = new Map();
    for (const s of slides) {
      for (const sh of s.slots) {
        if (counts.get(sh.text) > 1 && sh.text.length > 15 && !dict.has(sh.text)) dict.set(sh.text, 't' + dict.size);
      }
    }
    let theme = null;
    if (themes.length > 0) {
      const t = themes.find((th) => th.name !== 'Office Theme') || themes[0];
      theme = { name: t.colorSchemeName || t.name, colors: t.colors, majorFont: t.majorFont, minorFont: t.minorFont };
    }
    result = { _meta: { version: '1.0.0', generator: 'ppt_template_digest' }, template: path.basename(opts.template), theme };
    if (dict.size > 0) {
      result.textDict = {};
      for (const [text, key] of dict) result.textDict[key] = text;
    }
    result.slides = slides.map((s, i) => ({
      n: i + 1,
      slots: s.slots.map((sh) => {
        const slot = { role: roleOf(sh.text, sh.size) };
        if (dict.has(sh.text)) slot.ref = dict.get(sh.text);
        else slot.text = sh.text;
        const max = maxCharsOf(transformOf(sh.xml), sh.size);
        if (max) slot.max = max;
        return slot;
      }),
      deco: s.deco.length,
    }));
  }

  const json = JSON.stringify(result, null, 2);
  fs.writeFileSync(output, json);
  const bytes = Buffer.byteLength(json);
  console.log('Output: ' + output);
  console.log('Size: ' + (bytes / 1024).toFixed(1) + ' KB (~' + Math.ceil(json.length / 4) + ' tokens)');
  console.log('Slides: ' + slides.length);
  console.log('Theme: ' + themes.map((t) => t.name).join(', '));
}

main().catch((e) => {
  console.error('Error:', e && e.message ? e.message : String(e));
  process.exit(1);
});
