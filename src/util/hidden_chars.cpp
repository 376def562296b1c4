#include "util/hidden_chars.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.h"

namespace solvaren::util {

namespace {

// The hidden ranges, first and last code point, in order. The page keeps the same table
// (frontend/core/hidden_chars.js); a test holds the two equal.
constexpr std::array<std::pair<char32_t, char32_t>, 43> kHidden = {{
    {0x0000, 0x001F},    // C0 controls
    {0x007F, 0x009F},    // delete, C1 controls
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0334, 0x0338},    // combining tilde, stroke and solidus overlays
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0488, 0x0489},    // combining Cyrillic enclosing signs
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian free variation selectors and vowel separator
    {0x1ABE, 0x1ABE},    // combining parentheses overlay
    {0x1CD4, 0x1CD4},    // Vedic tone overlay
    {0x1CE2, 0x1CE8},    // Vedic sign overlays
    {0x200B, 0x200F},    // zero-width space, non-joiner and joiner, directional marks
    {0x2028, 0x202E},    // line and paragraph separators, bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, bidirectional isolates, deprecated format
    {0x20D2, 0x20D3},    // combining vertical line overlays
    {0x20D8, 0x20DA},    // combining ring overlays
    {0x20DD, 0x20E0},    // combining enclosing circle, square, diamond and circle backslash
    {0x20E2, 0x20E6},    // enclosing screen, keycap and triangle; reverse solidus and double stroke overlays
    {0x20EA, 0x20EB},    // combining arrow and double solidus overlays
    {0x3164, 0x3164},    // Hangul filler
    {0xA670, 0xA672},    // combining Cyrillic enclosing number signs
    {0xD800, 0xDFFF},    // surrogates
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // byte-order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},    // set aside for format characters, interlinear annotation
    {0x10A39, 0x10A39},  // Kharoshthi cauda (an overlay)
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x16AF0, 0x16AF4},  // Bassa Vah combining marks (overlays)
    {0x1BC9E, 0x1BC9E},  // Duployan double mark (an overlay)
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D167, 0x1D169},  // musical symbol combining tremolos (overlays)
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0000, 0xE0FFF},  // language tag, tag characters, variation selectors supplement, set aside
}};

}  // namespace

bool hiddenChar(char32_t c) {
  auto it = std::upper_bound(kHidden.begin(), kHidden.end(), c,
                             [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
  return it != kHidden.begin() && c <= std::prev(it)->second;
}

std::string hiddenEscape(char32_t c) {
  switch (c) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    default: break;
  }
  if (c < 0x80) return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  if (c <= 0xFFFF) return fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  return fmt::format("\\U{:08x}", static_cast<unsigned>(c));
}

std::string escapeHidden(std::string_view text, std::u32string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t c = decodeRune(text, i, len);
    if (c == kReplacementChar && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (hiddenChar(c) && keep.find(c) == std::u32string_view::npos) {
      out += hiddenEscape(c);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace solvaren::util
