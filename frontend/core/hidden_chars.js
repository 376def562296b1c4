// Characters a reader cannot see, or that change how the text around them is drawn, and how a
// text shown for a decision writes them out: the approval dialog, the file tree's names and the
// questions about them. The program's table (src/util/hidden_chars.cpp) and this one are the
// same; the hidden_characters test holds them equal, escapes included.

// First and last code point of each hidden range, in order.
const HIDDEN = [
  [0x0000, 0x001f], // C0 controls
  [0x007f, 0x009f], // delete, C1 controls
  [0x00ad, 0x00ad], // soft hyphen
  [0x0334, 0x0338], // combining tilde, stroke and solidus overlays
  [0x034f, 0x034f], // combining grapheme joiner
  [0x0488, 0x0489], // combining Cyrillic enclosing signs
  [0x0600, 0x0605], // Arabic number signs
  [0x061c, 0x061c], // Arabic letter mark
  [0x06dd, 0x06dd], // Arabic end of ayah
  [0x070f, 0x070f], // Syriac abbreviation mark
  [0x0890, 0x0891], // Arabic pound and piastre marks above
  [0x08e2, 0x08e2], // Arabic disputed end of ayah
  [0x115f, 0x1160], // Hangul choseong and jungseong fillers
  [0x17b4, 0x17b5], // Khmer inherent vowels
  [0x180b, 0x180f], // Mongolian free variation selectors and vowel separator
  [0x1abe, 0x1abe], // combining parentheses overlay
  [0x1cd4, 0x1cd4], // Vedic tone overlay
  [0x1ce2, 0x1ce8], // Vedic sign overlays
  [0x200b, 0x200f], // zero-width space, non-joiner and joiner, directional marks
  [0x2028, 0x202e], // line and paragraph separators, bidirectional embeddings and overrides
  [0x2060, 0x206f], // word joiner, invisible operators, bidirectional isolates, deprecated format
  [0x20d2, 0x20d3], // combining vertical line overlays
  [0x20d8, 0x20da], // combining ring overlays
  [0x20dd, 0x20e0], // combining enclosing circle, square, diamond and circle backslash
  [0x20e2, 0x20e6], // enclosing screen, keycap and triangle; reverse solidus and double stroke overlays
  [0x20ea, 0x20eb], // combining arrow and double solidus overlays
  [0x3164, 0x3164], // Hangul filler
  [0xa670, 0xa672], // combining Cyrillic enclosing number signs
  [0xd800, 0xdfff], // surrogates
  [0xfe00, 0xfe0f], // variation selectors
  [0xfeff, 0xfeff], // byte-order mark
  [0xffa0, 0xffa0], // halfwidth Hangul filler
  [0xfff0, 0xfffb], // set aside for format characters, interlinear annotation
  [0x10a39, 0x10a39], // Kharoshthi cauda (an overlay)
  [0x110bd, 0x110bd], // Kaithi number sign
  [0x110cd, 0x110cd], // Kaithi number sign above
  [0x13430, 0x1343f], // Egyptian hieroglyph format controls
  [0x16af0, 0x16af4], // Bassa Vah combining marks (overlays)
  [0x1bc9e, 0x1bc9e], // Duployan double mark (an overlay)
  [0x1bca0, 0x1bca3], // shorthand format controls
  [0x1d167, 0x1d169], // musical symbol combining tremolos (overlays)
  [0x1d173, 0x1d17a], // musical symbol format controls
  [0xe0000, 0xe0fff], // language tag, tag characters, variation selectors supplement, set aside
];

// Whether the code point is hidden.
export function hiddenChar(cp) {
  let lo = 0;
  let hi = HIDDEN.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (HIDDEN[mid][0] <= cp) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 && cp <= HIDDEN[lo - 1][1];
}

const hex = (cp, width) => cp.toString(16).padStart(width, '0');

// A hidden character written out: "\t", "\n", "\r"; "\xHH" for the other characters below 0x80;
// "\uHHHH" up to U+FFFF; "\UHHHHHHHH" beyond.
export function hiddenEscape(cp) {
  if (cp === 0x09) return '\\t';
  if (cp === 0x0a) return '\\n';
  if (cp === 0x0d) return '\\r';
  if (cp < 0x80) return '\\x' + hex(cp, 2);
  if (cp <= 0xffff) return '\\u' + hex(cp, 4);
  return '\\U' + hex(cp, 8);
}

// The text with every hidden character but those in keep written as its escape.
export function escapeHidden(text, keep = '') {
  let out = '';
  for (const ch of String(text)) {
    const cp = ch.codePointAt(0);
    out += hiddenChar(cp) && !keep.includes(ch) ? hiddenEscape(cp) : ch;
  }
  return out;
}
