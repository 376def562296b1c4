#include "util/json.h"

#include <cmath>

namespace solvaren::util {

namespace {
template <class J>
Result<J> parseAny(std::string_view text) {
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

Result<Json> parseJson(std::string_view text) { return parseAny<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parseAny<OrderedJson>(text); }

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

std::string dumpJsonHtmlSafe(const Json& j) {
  std::string s = dumpJson(j);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // These characters only occur inside strings in JSON text, so replacing them is safe.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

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

std::optional<int64_t> jsonInt(const Json& j, std::string_view key) {
  auto d = jsonNumber(j, key);
  if (!d) return std::nullopt;
  auto it = j.find(key);
  if (it->is_number_integer()) return it->get<int64_t>();
  return static_cast<int64_t>(std::trunc(*d));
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

}  // namespace solvaren::util
