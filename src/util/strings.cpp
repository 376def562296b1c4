/*
 * Trims, folds, splits, searches and rebuilds UTF-8 text. Code that must know characters, such as
 * white space trimming, field splitting and case mapping, steps through the input with decodeRune,
 * while searches for a separator or substring work on bytes. The trimming functions return views
 * into the caller's text, which must outlive them; the splitting and mapping functions return
 * copies. Case-insensitive comparison and search both lower the two sides first.
 */
#include "util/strings.h"

#include <locale.h>
#include <wctype.h>

#include "util/utf8.h"

namespace solvaren::util {

// The range in the default branch takes in U+2000 to U+200A, so the zero width space U+200B just
// after it does not count as white space.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimLeftSpace(std::string_view s) {
  size_t i = 0, len;
  while (i < s.size()) {
    char32_t r = decodeRune(s, i, len);
    if (!isSpace(r)) break;
    i += len;
  }
  return s.substr(i);
}

// UTF-8 can only be decoded forwards, so each round steps back over at most three continuation
// bytes to a possible first byte and decodes from there. For "a" followed by U+3000 (E3 80 80),
// end is 4, start goes back to 1, the decoded length 3 reaches end again, and the space is
// dropped.
std::string_view trimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t r = decodeRune(s, start, len);
    // In a space followed by a lone byte 80, start lands on the space and the decoded length stops
    // short of end. Without this test the stray byte would be cut off together with the space.
    if (start + len != end) {  // invalid tail byte: not space
      break;
    }
    if (!isSpace(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

// Matches byte by byte: cutset is a set of bytes, not of characters. A text made up wholly of
// cutset bytes gives an empty view.
std::string_view trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

// Takes the prefix off once at most, so a repeated prefix keeps its second copy.
std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}
std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

namespace {
// Built on first use and kept for the life of the process. It is null when the system has no
// C.UTF-8 locale, so callers must test it.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// An ASCII result is written as a single byte without encoding, so f must map ASCII to ASCII.
// Other characters are encoded again and may change length, so byte offsets in the input need not
// fit the output.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, len;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      ++i;
      continue;
    }
    char32_t r = decodeRune(s, i, len);
    // A real U+FFFD in the text is three bytes long; only length 1 marks an invalid byte.
    if (r == kReplacementChar && len == 1) {
      out += s[i];  // keep invalid bytes as they are
    } else {
      appendRune(out, f(r));
    }
    i += len;
  }
  return out;
}

// ASCII is mapped by arithmetic and needs no locale; without the locale, other characters stay as
// they are.
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (auto loc = utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
  return r;
}
char32_t upperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (auto loc = utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  return r;
}
}  // namespace

std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }

// Bytes outside A to Z are untouched, so length and byte offsets stay the same as in the input.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// An empty needle is found in every haystack.
bool containsFold(std::string_view haystack, std::string_view needle) {
  return toLower(haystack).find(toLower(needle)) != std::string::npos;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) { return splitN(s, sep, -1); }

// A positive n caps the number of parts and the last one keeps the rest unsplit: "a,b,c" at ","
// with n 2 gives "a" and "b,c". Zero gives no parts and a negative n sets no limit. An empty sep
// splits into characters. With a non-empty sep, an empty s still gives one empty part.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    size_t i = 0, len;
    while (i < s.size() && (n < 0 || static_cast<int>(out.size()) < n - 1)) {
      decodeRune(s, i, len);
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    if (i < s.size()) out.emplace_back(s.substr(i));
    return out;
  }
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// While start is npos the scan is between fields, so leading, trailing and repeated white space
// makes no empty fields.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, len, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t r = decodeRune(s, i, len);
    if (isSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// Empty lines inside the text are kept: "a\n\nb\n" gives "a", "" and "b". A '\r' before the
// newline stays in the line.
std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t p = s.find('\n', start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at start without moving on, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // The search goes on in the source after the match, so text put in by to is not searched
    // again.
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

size_t countSubstr(std::string_view s, std::string_view sub) {
  // An empty sub counts the gaps around the characters, both ends included: 4 for "abc".
  if (sub.empty()) return runeCount(s) + 1;
  size_t n = 0, start = 0;
  for (;;) {
    size_t p = s.find(sub, start);
    if (p == std::string_view::npos) return n;
    ++n;
    start = p + sub.size();
  }
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace solvaren::util
