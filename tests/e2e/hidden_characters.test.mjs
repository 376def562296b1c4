// The page's table of hidden characters (frontend/core/hidden_chars.js) is the program's
// (src/util/hidden_chars.cpp): the same code points hidden, every text written out the same way.
// Both hide every character of the categories Cc, Cf, Zl, Zp and Me, every default-ignorable code
// point as this Node.js knows them and every combining overlay, and nothing else that is drawn.
//   node hidden_characters.test.mjs <frontend folder> <solvaren-hidden-table>
// Exit status 0 when every check passes.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { check, finish } from './chat_lib.mjs';

const [frontend, program] = process.argv.slice(2);
const { hiddenChar, escapeHidden } = await import(pathToFileURL(path.join(path.resolve(frontend), 'core/hidden_chars.js')));

const hex = (n) => n.toString(16);

// The ranges of code points pred holds for, as "<first> <last>".
function rangesOf(pred) {
  const out = [];
  let first = -1;
  for (let c = 0; c <= 0x110000; c++) {
    const yes = c < 0x110000 && pred(c);
    if (yes && first < 0) first = c;
    if (!yes && first >= 0) {
      out.push(`${hex(first)} ${hex(c - 1)}`);
      first = -1;
    }
  }
  return out;
}

const page = rangesOf(hiddenChar);
const prog = execFileSync(program, ['ranges'], { encoding: 'utf8' }).trim().split('\n');
check(page.length > 10 && JSON.stringify(page) === JSON.stringify(prog), 'the page hides exactly what the program hides',
  { onlyPage: page.filter((r) => !prog.includes(r)), onlyProgram: prog.filter((r) => !page.includes(r)) });

const is = (re) => (c) => re.test(String.fromCodePoint(c));
const kinds = {
  'controls (Cc)': is(/\p{Cc}/u),
  'format characters (Cf)': is(/\p{Cf}/u),
  'line separator (Zl)': is(/\p{Zl}/u),
  'paragraph separator (Zp)': is(/\p{Zp}/u),
  'default-ignorable code points': is(/\p{Default_Ignorable_Code_Point}/u),
  'enclosing combining marks (Me)': is(/\p{Me}/u),
  // Unicode's canonical combining class 1 (Overlay), which the page's regular expressions cannot
  // name: the marks drawn across the character before them (a long solidus overlay reads as a slash).
  'combining overlays': (c) => [[0x334, 0x338], [0x1cd4, 0x1cd4], [0x1ce2, 0x1ce8], [0x20d2, 0x20d3], [0x20d8, 0x20da],
    [0x20e5, 0x20e6], [0x20ea, 0x20eb], [0x10a39, 0x10a39], [0x16af0, 0x16af4], [0x1bc9e, 0x1bc9e],
    [0x1d167, 0x1d169]].some(([first, last]) => c >= first && c <= last),
};
for (const [kind, holds] of Object.entries(kinds)) {
  const missed = rangesOf((c) => holds(c) && !hiddenChar(c));
  check(missed.length === 0, `every one of the ${kind} is hidden`, missed);
}
// Nothing drawn is hidden: what is hidden is of the kinds above, a surrogate or no character yet.
const drawnHidden = rangesOf((c) => hiddenChar(c) && !Object.values(kinds).some((k) => k(c)) &&
  !is(/\p{Cs}/u)(c) && !is(/\p{Cn}/u)(c));
check(drawnHidden.length === 0, 'no drawn character is hidden', drawnHidden);

// Texts are written out alike: escapes of every width, kept drawn characters, line breaks.
const samples = [
  'docs/notes.md\u{E0041}', 'invoice\u202efdp.desktop', 'a\u0085b\u007f\u001b[2J', 'tab\there\nline\r',
  'caf\u00e9 \u4e2d \u{1F600} \ufffd', '\u{E0100}\ufe0f\u034f\u180b\u17b4\u115f\u3164\uffa0\u00ad\u2028',
  '\u{1D173}\u{13430}\u{110BD}\u0600\u{E0001}\u{E007F}\u2066', 'plain text',
  'rm -rf ./src \u0338build \u20dd\u20e3 cafe\u0301 a\u0333', 
];
const escaped = execFileSync(program, ['escape', ...samples], { encoding: 'utf8' }).trim().split('\n').map((l) => JSON.parse(l));
samples.forEach((s, i) => check(escaped[i] === escapeHidden(s), `${JSON.stringify(s)} is written out alike`,
  { page: escapeHidden(s), program: escaped[i] }));
check(escapeHidden('docs/notes.md\u{E0041}') === 'docs/notes.md\\U000e0041' && escapeHidden('a\u202eb') === 'a\\u202eb' &&
  escapeHidden('x\ny', '\n') === 'x\ny', 'the escapes are the program\'s notation', escapeHidden('docs/notes.md\u{E0041}'));

finish();
