// JSON over nlohmann: parsing that never throws, and output that never throws either
// (invalid UTF-8 becomes U+FFFD). Records keep their fields in declared order (OrderedJson).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace solvaren::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The error text names the position and the reason, never the input itself.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

// Compact; invalid UTF-8 replaced.
std::string dumpJson(const Json& j);
std::string dumpJson(const OrderedJson& j);
// Indented by two spaces, as files are written.
std::string dumpJsonIndented(const Json& j);
std::string dumpJsonIndented(const OrderedJson& j);
// Compact, escaping <, > and & as \u003c, \u003e, \u0026 (the form web peers expect).
std::string dumpJsonHtmlSafe(const Json& j);
// A JSON string literal for s (quotes included).
std::string jsonQuote(std::string_view s);

// Typed reads that treat a missing key or a value of another kind as absent.
std::optional<std::string> jsonString(const Json& j, std::string_view key);
std::optional<double> jsonNumber(const Json& j, std::string_view key);
std::optional<int64_t> jsonInt(const Json& j, std::string_view key);
std::optional<bool> jsonBool(const Json& j, std::string_view key);
std::string jsonStringOr(const Json& j, std::string_view key, std::string_view fallback);

}  // namespace solvaren::util
