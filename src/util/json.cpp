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

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string dumpJson(const OrderedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

}  // namespace

std::string dumpJsonHtmlSafe(const Json& j) { return escapeHtml(dumpJson(j)); }
std::string dumpJsonHtmlSafe(const OrderedJson& j) { return escapeHtml(dumpJson(j)); }

std::string dumpJsonHtmlSafeWith(const Json& object, std::string_view key, std::string_view text) {
  if (!object.is_object() || object.find(key) == object.end()) return dumpJsonHtmlSafe(object);
  // The compact form of an object: {"key":value,...} in the object's own member order.
  std::string out = "{";
  bool first = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!first) out += ',';
    first = false;
    appendEscapedHtml(out, dumpJson(Json(it.key())));
    out += ':';
    if (it.key() == key) out.append(text);
    else appendEscapedHtml(out, dumpJson(it.value()));
  }
  out += '}';
  return out;
}
std::string dumpJsonIndentedHtmlSafe(const OrderedJson& j) { return escapeHtml(dumpJsonIndented(j)); }

std::string jsonQuote(std::string_view s) { return dumpJson(Json(std::string(s))); }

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
