// Reading a presentation package (.pptx) within fixed bounds, the same the program's own office
// readers keep, so that a crafted template fails fast with a clear error instead of taking the
// machine's memory or minutes: the file is read only up to MAX_FILE_BYTES, one part unpacks to at
// most MAX_PART_BYTES, and all parts one reader unpacks together to at most MAX_PACKAGE_BYTES.
// Every part read as text must be well-formed XML (checked in one pass, nesting at most
// MAX_DEPTH deep), so the scripts' patterns never run over unclosed shapes or tags. The archive's
// directory lists at most MAX_ENTRIES files, room for thousands of slides: the zip package builds
// an object for each, so a directory of hundreds of thousands of empty entries would take half a
// minute and most of a gigabyte before any part is read.
'use strict';

const fs = require('fs');

const MAX_FILE_BYTES = 256 * 1024 * 1024;
const MAX_PART_BYTES = 64 * 1024 * 1024;
const MAX_PACKAGE_BYTES = 256 * 1024 * 1024;
const MAX_DEPTH = 4096;
const MAX_ENTRIES = 20000;
const CENTRAL_ENTRY_SIGNATURE = Buffer.from([0x50, 0x4b, 0x01, 0x02]);

// How many directory entries the archive's bytes can hold, counted up to limit + 1: every entry
// the zip package reads begins with the directory entry's signature at a place of its own, so the
// count of those signatures bounds them, whatever the archive's end record claims.
function directoryEntries(data, limit) {
  let count = 0;
  for (let at = data.indexOf(CENTRAL_ENTRY_SIGNATURE); at >= 0 && count <= limit;
    at = data.indexOf(CENTRAL_ENTRY_SIGNATURE, at + 4)) {
    count++;
  }
  return count;
}

// Why the text is not well-formed XML, or null when it is. Comments, processing instructions and
// CDATA sections are skipped; a document type declaration is refused.
function xmlProblem(text) {
  const open = [];
  const n = text.length;
  let i = 0;
  for (;;) {
    const lt = text.indexOf('<', i);
    if (lt < 0) break;
    if (text.startsWith('<!--', lt)) {
      const end = text.indexOf('-->', lt + 4);
      if (end < 0) return 'a comment is not closed';
      i = end + 3;
      continue;
    }
    if (text.startsWith('<![CDATA[', lt)) {
      const end = text.indexOf(']]>', lt + 9);
      if (end < 0) return 'a CDATA section is not closed';
      i = end + 3;
      continue;
    }
    if (text.startsWith('<?', lt)) {
      const end = text.indexOf('?>', lt + 2);
      if (end < 0) return 'a processing instruction is not closed';
      i = end + 2;
      continue;
    }
    if (text.startsWith('<!', lt)) return 'declarations are not allowed';
    // The tag runs to the first ">" outside quotes; a "<" inside it is an error.
    let j = lt + 1;
    let quote = '';
    for (; j < n; j++) {
      const c = text[j];
      if (quote) {
        if (c === quote) quote = '';
        else if (c === '<') return 'a "<" inside an attribute value at character ' + j;
      } else if (c === '"' || c === "'") {
        quote = c;
      } else if (c === '>') {
        break;
      } else if (c === '<') {
        return 'a tag is not closed at character ' + lt;
      }
    }
    if (j >= n) return 'a tag is not closed at character ' + lt;
    if (text[lt + 1] === '/') {
      const name = text.slice(lt + 2, j).trim();
      if (open.length === 0) return '</' + name + '> closes nothing';
      const top = open.pop();
      if (top !== name) return '<' + top + '> is closed by </' + name + '>';
    } else {
      const m = /^[^\s/>]+/.exec(text.slice(lt + 1, Math.min(j, lt + 257)));
      if (!m) return 'an element without a name at character ' + lt;
      if (text[j - 1] !== '/') {
        if (open.length >= MAX_DEPTH) return 'elements are nested more than ' + MAX_DEPTH + ' deep';
        open.push(m[0]);
      }
    }
    i = j + 1;
  }
  if (open.length > 0) return '<' + open[open.length - 1] + '> is not closed';
  return null;
}

class PackageReader {
  // The template at file opened as a zip archive; its parts are unpacked only when read.
  static async open(JSZip, file) {
    const st = fs.statSync(file);
    if (!st.isFile()) throw new Error(file + ': not a regular file');
    if (st.size > MAX_FILE_BYTES) throw new Error(file + ': larger than ' + MAX_FILE_BYTES + ' bytes');
    const data = fs.readFileSync(file);
    if (data.length > MAX_FILE_BYTES) throw new Error(file + ': larger than ' + MAX_FILE_BYTES + ' bytes');
    if (directoryEntries(data, MAX_ENTRIES) > MAX_ENTRIES) {
      throw new Error(file + ': the archive lists more than ' + MAX_ENTRIES + ' files');
    }
    const zip = await JSZip.loadAsync(data);
    return new PackageReader(zip, file, data.length);
  }

  constructor(zip, file, size) {
    this.zip = zip;
    this.file = file;
    this.size = size;
    this.unpacked = 0;
  }

  // The names of the files (not folders) in the archive, in its order.
  names() { return Object.keys(this.zip.files).filter((n) => !this.zip.files[n].dir); }

  has(name) { return this.zip.file(name) !== null; }

  // The part's bytes as a Buffer; null when the archive has no such file.
  bytes(name) {
    const entry = this.zip.file(name);
    if (entry === null) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      let settled = false;
      const fail = (why) => {
        if (settled) return;
        settled = true;
        stream.pause();
        reject(new Error(this.file + ': ' + name + ' ' + why));
      };
      const stream = entry.internalStream('uint8array');
      stream.on('data', (chunk) => {
        if (settled) return;
        size += chunk.length;
        if (size > MAX_PART_BYTES) return fail('unpacks past ' + MAX_PART_BYTES + ' bytes');
        if (this.unpacked + chunk.length > MAX_PACKAGE_BYTES) {
          return fail('cannot be read: the template unpacks past ' + MAX_PACKAGE_BYTES + ' bytes');
        }
        this.unpacked += chunk.length;
        chunks.push(Buffer.from(chunk.buffer, chunk.byteOffset, chunk.length));
      });
      stream.on('error', (e) => fail('cannot be read: ' + (e && e.message ? e.message : String(e))));
      stream.on('end', () => {
        if (settled) return;
        settled = true;
        resolve(Buffer.concat(chunks, size));
      });
      stream.resume();
    });
  }

  // The part as text, checked to be well-formed XML; null when the archive has no such file.
  async xml(name) {
    const buf = await this.bytes(name);
    if (buf === null) return null;
    const text = buf.toString('utf8');
    const problem = xmlProblem(text);
    if (problem !== null) throw new Error(this.file + ': ' + name + ' is not well-formed XML: ' + problem);
    return text;
  }
}

// The spans [start, end) of the shapes (<p:sp ...>...</p:sp>) of a well-formed slide, in order,
// found in one pass.
function shapeSpans(xml) {
  const out = [];
  const open = /<p:sp(?=[\s>])/g;
  let m;
  while ((m = open.exec(xml)) !== null) {
    const close = xml.indexOf('</p:sp>', m.index);
    if (close < 0) break;
    const end = close + '</p:sp>'.length;
    out.push({ start: m.index, end });
    open.lastIndex = end;
  }
  return out;
}

module.exports = {
  PackageReader, xmlProblem, shapeSpans, MAX_PART_BYTES, MAX_PACKAGE_BYTES, MAX_FILE_BYTES, MAX_ENTRIES,
};
