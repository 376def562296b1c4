#include "util/utf8.h"

namespace solvaren::util {

char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t rem = s.size() - i;
  len = 1;
  unsigned char c = p[0];
  if (c < 0x80) return c;
  if (c < 0xC2 || c > 0xF4) return kReplacementChar;
  auto cont = [&](size_t k) { return k < rem && (p[k] & 0xC0) == 0x80; };
  if (c < 0xE0) {
    if (!cont(1)) return kReplacementChar;
    len = 2;
    return ((c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    if (rem < 2 || !cont(1)) return kReplacementChar;
    if (c == 0xE0 && p[1] < 0xA0) return kReplacementChar;
    if (c == 0xED && p[1] > 0x9F) return kReplacementChar;  // surrogates
    if (!cont(2)) return kReplacementChar;
    len = 3;
    return ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (rem < 2 || !cont(1)) return kReplacementChar;
  if (c == 0xF0 && p[1] < 0x90) return kReplacementChar;
  if (c == 0xF4 && p[1] > 0x8F) return kReplacementChar;
  if (!cont(2) || !cont(3)) return kReplacementChar;
  len = 4;
  return ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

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

size_t runeCount(std::string_view s) {
  size_t n = 0, i = 0, len;
  while (i < s.size()) {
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

std::string_view lastRunes(std::string_view s, size_t n) {
  size_t total = runeCount(s);
  if (total <= n) return s;
  return s.substr(runeOffset(s, total - n));
}

}  // namespace solvaren::util
