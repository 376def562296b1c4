#include "util/json.h"

#include <cmath>
#include <limits>

namespace solvaren::util {

namespace {

// Where the nesting of arrays and objects first goes deeper than maxDepth, or npos. Brackets
// inside strings do not count. For text that is not JSON the answer may be off, but the parse
// fails on such text anyway.
size_t tooDeepAt(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

template <class J>
Result<J> parseAny(std::string_view text, int maxDepth) {
  if (size_t at = tooDeepAt(text, maxDepth); at != std::string_view::npos)
    return fail("invalid JSON at byte " + std::to_string(at + 1) + ": nesting deeper than " +
                std::to_string(maxDepth) + " levels");
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann's message can quote the offending bytes; keep only position and reason.
    std::string what = e.what();
    std::string reason = what;
    if (auto p = what.find("syntax error"); p != std::string::npos) reason = what.substr(p);
    if (auto q = reason.find("; last read:"); q != std::string::npos) {
      auto semi = reason.find(';', q + 1);
      reason = reason.substr(0, q) + (semi == std::string::npos ? "" : reason.substr(semi));
    }
    return fail("invalid JSON at byte " + std::to_string(e.byte) + ": " + reason);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}
}  // namespace

Result<Json> parseJson(std::string_view text, int maxDepth) { return parseAny<Json>(text, maxDepth); }
Result<OrderedJson> parseOrderedJson(std::string_view text, int maxDepth) {
  return parseAny<OrderedJson>(text, maxDepth);
}

std::string dumpJsonIndented(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dumpJsonIndented(const OrderedJson& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void appendEscapedHtml(std::string& out, std::string_view s) {
  for (char c : s) {
    // These characters only occur inside strings in JSON text, so replacing them is safe.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
}

std::string escapeHtml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  appendEscapedHtml(out, s);
  return out;
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong form, no surrogate, nothing
// past U+10FFFF) that starts at s[i] with a byte of 0x80 or more; 0 when there is none.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned b0 = at(0), b1 = at(1);
  const auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(b1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// What a byte needs in the compact form: 0 nothing, 1 an escape of its own (a control character,
// a quote, a backslash), 2 the start of a multi-byte sequence to check, 3 an escape in the
// HTML-safe form only (<, > and &).
struct ByteClass {
  unsigned char of[256];
  constexpr ByteClass() : of{} {
    for (int c = 0; c < 0x20; ++c) of[c] = 1;
    of[static_cast<unsigned char>('"')] = of[static_cast<unsigned char>('\\')] = 1;
    of[static_cast<unsigned char>('<')] = of[static_cast<unsigned char>('>')] = of[static_cast<unsigned char>('&')] = 3;
    for (int c = 0x80; c < 0x100; ++c) of[c] = 2;
  }
};
constexpr ByteClass kByteClass;

// The library's own compact text of a value, made HTML-safe when asked.
template <bool Html, class J>
void appendLibraryText(std::string& out, const J& j) {
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if constexpr (Html) appendEscapedHtml(out, text);
  else out += text;
}

// The string as nlohmann writes it (ensure_ascii off, invalid UTF-8 replaced), made HTML-safe
// when asked, written in one pass; a string that is not well-formed UTF-8 goes through nlohmann
// itself, so its replacements are the library's own.
template <bool Html, class J>
void appendCompactString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t mark = out.size();
  out += '"';
  size_t run = 0;  // where the bytes not yet copied start
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned kind = kByteClass.of[c];
    if (kind == 0 || (kind == 3 && !Html)) {
      ++i;
      continue;
    }
    if (kind == 2) {
      const size_t n = utf8SequenceAt(s, i);
      if (n == 0) {
        out.resize(mark);
        appendLibraryText<Html>(out, J(std::string(s)));
        return;
      }
      i += n;
      continue;
    }
    out.append(s, run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

// The compact form of j appended to out, HTML-safe when asked: the same bytes as the library's
// dump (then escapeHtml), without building the text twice. Numbers other than integers, binary
// values and the like are written by nlohmann.
template <bool Html, class J>
void appendCompact(std::string& out, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(j.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(j.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::string:
      appendCompactString<Html, J>(out, j.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        appendCompact<Html>(out, v);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendCompactString<Html, J>(out, it.key());
        out += ':';
        appendCompact<Html>(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      appendLibraryText<Html>(out, j);
      return;
  }
}

}  // namespace

std::string dumpJson(const Json& j) {
  std::string out;
  appendCompact<false>(out, j);
  return out;
}
std::string dumpJson(const OrderedJson& j) {
  std::string out;
  appendCompact<false>(out, j);
  return out;
}

std::string dumpJsonHtmlSafe(const Json& j) {
  std::string out;
  appendCompact<true>(out, j);
  return out;
}
std::string dumpJsonHtmlSafe(const OrderedJson& j) {
  std::string out;
  appendCompact<true>(out, j);
  return out;
}

std::string dumpJsonHtmlSafeWith(const Json& object, std::string_view key, std::string_view text) {
  if (!object.is_object() || object.find(key) == object.end()) return dumpJsonHtmlSafe(object);
  // The compact form of an object: {"key":value,...} in the object's own member order.
  std::string out = "{";
  bool first = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!first) out += ',';
    first = false;
    appendCompactString<true, Json>(out, it.key());
    out += ':';
    if (it.key() == key) out.append(text);
    else appendCompact<true>(out, it.value());
  }
  out += '}';
  return out;
}
std::string dumpJsonIndentedHtmlSafe(const OrderedJson& j) { return escapeHtml(dumpJsonIndented(j)); }

std::string jsonQuote(std::string_view s) {
  std::string out;
  appendCompactString<false, Json>(out, s);
  return out;
}

std::optional<std::string> jsonString(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> jsonNumber(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

namespace {
// 2^63: the first double above every int64_t. Every double below it and at least -2^63 converts
// without overflow.
constexpr double kTwoTo63 = 9223372036854775808.0;

bool fitsInt64(double d) { return d >= -kTwoTo63 && d < kTwoTo63; }  // false for NaN too
}  // namespace

std::optional<int64_t> jsonToInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!fitsInt64(d) || std::trunc(d) != d) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> jsonInt(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (!fitsInt64(d)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return jsonToInt64(*it);
}

std::optional<bool> jsonBool(const Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string jsonStringOr(const Json& j, std::string_view key, std::string_view fallback) {
  auto v = jsonString(j, key);
  return v ? *v : std::string(fallback);
}

std::string firstNonEmptyString(const Json& j, std::span<const std::string_view> keys) {
  if (!j.is_object()) return {};
  for (auto k : keys) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return {};
}

}  // namespace solvaren::util
