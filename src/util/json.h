// JSON over nlohmann: parsing that never throws, and output that never throws either
// (invalid UTF-8 becomes U+FFFD). Records keep their fields in declared order (OrderedJson).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace solvaren::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parse accepts. Every format read here (gateway
// answers, tool arguments, stores, bridge calls, page messages) stays far below it; anything
// deeper is refused before a value is built, so no later walk over a value can exhaust the stack.
inline constexpr int kMaxJsonDepth = 256;

// The error text names the position and the reason, never the input itself. Nesting deeper
// than maxDepth is an error ("invalid JSON at byte N: nesting deeper than 256 levels").
Result<Json> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);
Result<OrderedJson> parseOrderedJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// Compact; invalid UTF-8 replaced.
std::string dumpJson(const Json& j);
std::string dumpJson(const OrderedJson& j);
// Indented by two spaces, as files are written.
std::string dumpJsonIndented(const Json& j);
std::string dumpJsonIndented(const OrderedJson& j);
// Compact, escaping <, > and & as \u003c, \u003e, \u0026 (the form web peers expect).
std::string dumpJsonHtmlSafe(const Json& j);
std::string dumpJsonHtmlSafe(const OrderedJson& j);
// dumpJsonHtmlSafe of an object, except that the value of its member `key` is written as `text`,
// which must already be that form of the value: the same bytes as dumping the object with the
// value in place. A value that is not an object, or has no such member, is dumped as it is.
std::string dumpJsonHtmlSafeWith(const Json& object, std::string_view key, std::string_view text);
// Indented by two spaces, with the same escapes.
std::string dumpJsonIndentedHtmlSafe(const OrderedJson& j);
// A JSON string literal for s (quotes included).
std::string jsonQuote(std::string_view s);

// A JSON number as a 64-bit integer: an integer in range, or a whole floating-point number in
// range (the page's numbers are doubles). nullopt for anything else: another kind, a fraction,
// or a number such as 1e300 that no 64-bit integer holds.
std::optional<int64_t> jsonToInt64(const Json& v);

// Typed reads that treat a missing key or a value of another kind as absent.
std::optional<std::string> jsonString(const Json& j, std::string_view key);
std::optional<double> jsonNumber(const Json& j, std::string_view key);
// A number cut toward zero; absent when it does not fit a 64-bit integer.
std::optional<int64_t> jsonInt(const Json& j, std::string_view key);
std::optional<bool> jsonBool(const Json& j, std::string_view key);
std::string jsonStringOr(const Json& j, std::string_view key, std::string_view fallback);
// The first of keys holding a non-empty text; "" when none does (or j is not an object).
std::string firstNonEmptyString(const Json& j, std::span<const std::string_view> keys);

}  // namespace solvaren::util
