// Characters a reader cannot see, or that change how the text around them is drawn, by kind: each
// range here must be written out (escaped) wherever a text is shown for a decision, its ends and
// a character inside it checked. And characters beside them that are drawn and stay as they are.
#pragma once

#include <string>

#include <fmt/format.h>

#include "util/utf8.h"

namespace solvaren::testing {

struct HiddenKind {
  const char* kind;
  char32_t first;
  char32_t last;
};

inline constexpr HiddenKind kHiddenKinds[] = {
    // Beyond the format characters: characters drawn as nothing by default.
    {"tag characters", 0xE0000, 0xE007F},
    {"variation selectors", 0xFE00, 0xFE0F},
    {"variation selectors supplement", 0xE0100, 0xE01EF},
    {"combining grapheme joiner", 0x034F, 0x034F},
    {"Mongolian free variation selectors", 0x180B, 0x180D},
    {"Khmer inherent vowels", 0x17B4, 0x17B5},
    {"Hangul choseong and jungseong fillers", 0x115F, 0x1160},
    {"Hangul filler", 0x3164, 0x3164},
    {"halfwidth Hangul filler", 0xFFA0, 0xFFA0},
    // Unicode category Cf, every range of it.
    {"soft hyphen", 0x00AD, 0x00AD},
    {"Arabic number signs", 0x0600, 0x0605},
    {"Arabic letter mark", 0x061C, 0x061C},
    {"Arabic end of ayah", 0x06DD, 0x06DD},
    {"Syriac abbreviation mark", 0x070F, 0x070F},
    {"Arabic pound and piastre marks above", 0x0890, 0x0891},
    {"Arabic disputed end of ayah", 0x08E2, 0x08E2},
    {"Mongolian vowel separator", 0x180E, 0x180E},
    {"zero-width characters and directional marks", 0x200B, 0x200F},
    {"bidirectional embeddings and overrides", 0x202A, 0x202E},
    {"word joiner and invisible operators", 0x2060, 0x2064},
    {"bidirectional isolates and deprecated format characters", 0x2066, 0x206F},
    {"byte-order mark", 0xFEFF, 0xFEFF},
    {"interlinear annotation", 0xFFF9, 0xFFFB},
    {"Kaithi number sign", 0x110BD, 0x110BD},
    {"Kaithi number sign above", 0x110CD, 0x110CD},
    {"Egyptian hieroglyph format controls", 0x13430, 0x1343F},
    {"shorthand format controls", 0x1BCA0, 0x1BCA3},
    {"musical symbol format controls", 0x1D173, 0x1D17A},
    {"language tag", 0xE0001, 0xE0001},
    // Separators that break a line where none is seen, and the C1 controls.
    {"line and paragraph separators", 0x2028, 0x2029},
    {"C1 controls", 0x0080, 0x009F},
    // Combining marks drawn over the character before them (canonical combining class 1, Overlay)
    // or around it (category Me): after a blank, a long solidus overlay reads as a slash
    // ("rm -rf ./src <U+0338>build" looks like "rm -rf ./src/build").
    {"combining tilde, stroke and solidus overlays", 0x0334, 0x0338},
    {"Vedic tone overlay", 0x1CD4, 0x1CD4},
    {"Vedic sign overlays", 0x1CE2, 0x1CE8},
    {"combining vertical line overlays", 0x20D2, 0x20D3},
    {"combining ring overlays", 0x20D8, 0x20DA},
    {"combining reverse solidus and double vertical stroke overlays", 0x20E5, 0x20E6},
    {"combining arrow and double solidus overlays", 0x20EA, 0x20EB},
    {"Kharoshthi cauda", 0x10A39, 0x10A39},
    {"Bassa Vah combining marks", 0x16AF0, 0x16AF4},
    {"Duployan double mark", 0x1BC9E, 0x1BC9E},
    {"musical symbol combining tremolos", 0x1D167, 0x1D169},
    {"combining Cyrillic enclosing signs", 0x0488, 0x0489},
    {"combining parentheses overlay", 0x1ABE, 0x1ABE},
    {"combining enclosing circle, square, diamond and circle backslash", 0x20DD, 0x20E0},
    {"combining enclosing screen, keycap and triangle", 0x20E2, 0x20E4},
    {"combining Cyrillic enclosing ten millions, hundred millions and thousand millions", 0xA670, 0xA672},
};

// Drawn characters, some right beside a hidden range.
inline constexpr char32_t kDrawnCharacters[] = {'a',    0x00E9,  0x4E2D, 0x1F600, 0xFE10, 0x0350,
                                                0x180A, 0x17B6,  0x3165, 0xFFA1,  0x0606, 0x2010,
                                                0xFFFC, 0x1D17B, 0x2027, 0x00AE, 0x0301, 0x0333,
                                                0x0339, 0x20E1,  0x20E7, 0x1D16A};

// The character in UTF-8.
inline std::string utf8(char32_t c) {
  std::string s;
  util::appendRune(s, c);
  return s;
}

// How a hidden character is written out: \uHHHH, or \UHHHHHHHH beyond the first plane (the escapes
// of a shell's $'...' form, which reads \u as at most four digits).
inline std::string escapeOf(char32_t c) {
  return c > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(c)) : fmt::format("\\u{:04x}", static_cast<unsigned>(c));
}

// The ends of each kind and one character inside it.
template <typename Fn>
void eachHiddenSample(Fn fn) {
  for (const auto& k : kHiddenKinds)
    for (char32_t c : {k.first, static_cast<char32_t>(k.first + (k.last - k.first) / 2), k.last}) fn(k.kind, c);
}

}  // namespace solvaren::testing
