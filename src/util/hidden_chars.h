// Characters a reader cannot see, or that change how the text around them is drawn, and how a
// text shown for a decision writes them out, so a name that looks like another ("notes.md" with a
// tag character after it) or a line that hides a part of itself cannot pass for what it is not.
// Every text shown for a decision takes its escapes from here: the approval texts
// (tools/approval.h), the console's confirmation box and questions, and, through
// the page's copy of this table (frontend/core/hidden_chars.js, held equal to this one by the
// hidden_characters page test), the window's approval dialog and the file tree's names.
//
// Hidden are: the controls (Unicode category Cc), every format character (Cf: soft hyphen,
// directional marks, embeddings, overrides and isolates, zero-width characters, the byte-order
// mark, the Arabic, Syriac, Kaithi, Egyptian, shorthand and musical format controls, the tag
// characters), the line and paragraph separators, and every other character drawn as nothing by
// default (Unicode's default-ignorable code points: the combining grapheme joiner, the variation
// selectors, the Mongolian free variation selectors, the Khmer inherent vowels, the Hangul
// fillers, and the code points set aside for such characters), the combining marks drawn over or
// around the character before them (canonical combining class 1, Overlay, and category Me: after a
// blank, a long solidus overlay reads as a slash, so "rm -rf ./src <U+0338>build" would look like
// "rm -rf ./src/build"), plus the surrogates, which are never a character of their own.
#pragma once

#include <string>
#include <string_view>

namespace solvaren::util {

// Whether the code point is hidden (the table above).
bool hiddenChar(char32_t c);

// A hidden character written out: "\t", "\n", "\r"; "\xHH" for the other characters below 0x80;
// "\uHHHH" up to U+FFFF; "\UHHHHHHHH" beyond (a shell's $'...' form reads \u as at most four
// digits). Lower-case hexadecimal.
std::string hiddenEscape(char32_t c);

// text with every hidden character but those in keep written as its hiddenEscape, and every byte
// that is not UTF-8 as "\xHH"; everything else as it is.
std::string escapeHidden(std::string_view text, std::u32string_view keep = {});

}  // namespace solvaren::util
