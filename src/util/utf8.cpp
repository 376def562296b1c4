/*
 * Decodes, encodes, checks, repairs, cuts and measures UTF-8 text. decodeRune holds the rules for
 * a valid sequence, and the other functions step by the length it reports, which is at least 1, so
 * scans move forward even through broken input. An invalid byte is told from a real U+FFFD by its
 * length of 1. Cutting functions return views into the caller's text, while repairing ones build
 * new strings. Column widths come from sorted range tables.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

#include "util/columns.h"

#include <iterator>

namespace solvaren::util {

// Needs i < s.size(), since the first byte is read unchecked. len starts at 1 so that each early
// return reports one invalid byte. For C3 A9 the low bits 3 and 29 hex join to U+00E9 with len 2.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t rem = s.size() - i;
  len = 1;
  unsigned char c = p[0];
  if (c < 0x80) return c;
  // 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and bytes above F4
  // would pass U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return kReplacementChar;
  // Tests the bounds before reading, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) { return k < rem && (p[k] & 0xC0) == 0x80; };
  if (c < 0xE0) {
    if (!cont(1)) return kReplacementChar;
    len = 2;
    return ((c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    if (rem < 2 || !cont(1)) return kReplacementChar;
    // A second byte below A0 would be an overlong form of a value under 0x800.
    if (c == 0xE0 && p[1] < 0xA0) return kReplacementChar;
    if (c == 0xED && p[1] > 0x9F) return kReplacementChar;  // surrogates
    if (!cont(2)) return kReplacementChar;
    len = 3;
    return ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (rem < 2 || !cont(1)) return kReplacementChar;
  // Below 90 the value would be overlong (under 0x10000); after F4, a second byte above 8F would
  // pass U+10FFFF.
  if (c == 0xF0 && p[1] < 0x90) return kReplacementChar;
  if (c == 0xF4 && p[1] > 0x8F) return kReplacementChar;
  if (!cont(2) || !cont(3)) return kReplacementChar;
  len = 4;
  return ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Surrogates and values past U+10FFFF are written as U+FFFD, so what is appended is valid UTF-8.
void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
inline bool invalidAt(std::string_view s, size_t i, size_t& len) {
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    len = 1;
    return false;
  }
  char32_t r = decodeRune(s, i, len);
  return r == kReplacementChar && len == 1;
}
}  // namespace

bool validUtf8(std::string_view s) {
  size_t i = 0, len;
  while (i < s.size()) {
    if (invalidAt(s, i, len)) return false;
    i += len;
  }
  return true;
}

// An invalid byte counts as one character. The eight-byte loop is tried again after each character
// handled singly, so ASCII stretches after an accent are fast too.
size_t runeCount(std::string_view s) {
  size_t n = 0, i = 0, len;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: no byte with its top bit set.
    uint64_t word;
    while (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += sizeof word;
      n += sizeof word;
    }
    // The loop above may have used up the text; going on would read past its end and count one too
    // many.
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decodeRune(s, i, len);
      i += len;
    }
    ++n;
  }
  return n;
}

// U+FFFD takes three bytes in place of one, so the result can be longer than the input.
std::string sanitizeUtf8(std::string_view s) {
  if (validUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0, len;
  while (i < s.size()) {
    if (invalidAt(s, i, len)) {
      appendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string toValidUtf8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, len;
  bool inBad = false;
  while (i < s.size()) {
    if (invalidAt(s, i, len)) {
      // Only the first bad byte of a run writes the replacement: "a", FF, FE, "b" with "?" gives
      // "a?b".
      if (!inBad) out.append(replacement);
      inBad = true;
    } else {
      out.append(s.substr(i, len));
      inBad = false;
    }
    i += len;
  }
  return out;
}

// A character has at most three continuation bytes, hence the limit on steps back. For 61 C3 A9
// with n 2, the cut falls on A9, end goes back to 1, and the two-byte character there would end at
// 3, past n, so only "a" is kept.
std::string_view cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  // Step back over continuation bytes to the start of the character that crosses the cut.
  size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (back > 0 || (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    size_t len;
    decodeRune(s, end, len);
    if (end + len <= n) end += len;  // the character fits after all (it was a stray byte)
  }
  return s.substr(0, end);
}

// Moves the start forward past continuation bytes, whose first byte lies before the cut: C3 A9 61
// with n 2 gives just "a".
std::string_view cutBytesTail(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  size_t fwd = 0;
  while (start < s.size() && fwd < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    ++start;
    ++fwd;
  }
  return s.substr(start);
}

size_t runeOffset(std::string_view s, size_t n) {
  size_t i = 0, len;
  while (n > 0 && i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decodeRune(s, i, len);
      i += len;
    }
    --n;
  }
  return i;
}

std::string_view firstRunes(std::string_view s, size_t n) { return s.substr(0, runeOffset(s, n)); }

// Reads the text from the front, once to count and once to skip total - n characters.
std::string_view lastRunes(std::string_view s, size_t n) {
  size_t total = runeCount(s);
  if (total <= n) return s;
  return s.substr(runeOffset(s, total - n));
}

namespace {

struct Range {
  char32_t lo, hi;
};

// Binary search: the ranges must be sorted and must not overlap, and both lo and hi belong to a
// range. A new table entry has to go in its place by value.
bool inRanges(char32_t r, const Range* ranges, size_t n) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r > ranges[mid].hi) lo = mid + 1;
    else if (r < ranges[mid].lo) hi = mid;
    else return true;
  }
  return false;
}

// Characters that take no column of their own (combining marks, joiners, variation selectors).
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xE0100, 0xE01EF},
};

// Characters a terminal draws two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

}  // namespace

// Sums the characters one by one, so a base letter and a combining accent after it take 1 + 0
// columns.
std::size_t textColumns(std::string_view text) {
  std::size_t cols = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    cols += static_cast<std::size_t>(runeColumns(decodeRune(text, i, len)));
    i += len > 0 ? len : 1;
  }
  return cols;
}

// Control characters below 0x20, tab and newline included, take no columns. The test for U+FE0F
// must come before the zero width table, which also holds it: U+2764 followed by U+FE0F gives 1 +
// 1 = 2.
int runeColumns(char32_t r) {
  if (r < 0x20 || r == 0x7f) return 0;
  if (r < 0x300) return 1;
  if (r == 0xFE0F) return 1;  // emoji presentation: the character before it is drawn two wide
  if (inRanges(r, kZeroWidth, std::size(kZeroWidth))) return 0;
  if (inRanges(r, kWide, std::size(kWide))) return 2;
  return 1;
}

}  // namespace solvaren::util
