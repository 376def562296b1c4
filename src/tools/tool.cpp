/*
 * Writes results and schemas as JSON with a fixed key order, asks tools for their optional traits,
 * and reads typed values out of a call's parameters. The readers share one lookup and differ in
 * the kinds they accept. Those that return a pointer point into the caller's params, so the
 * pointer is good only while that object lives unchanged.
 */
#include "tools/tool.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/gofmt.h"

namespace solvaren::tools {

util::OrderedJson toJson(const Result& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["success"] = r.Success;
  j["output"] = r.Output;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

// The replace handler writes invalid UTF-8 as a replacement character where dump would otherwise
// throw, and the last argument of parse turns its exceptions off.
util::OrderedJson toJson(const ToolSchema& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["name"] = s.Name;
  j["description"] = s.Description;
  // Parsing the sorted form back keeps the ascending key order of every nested map.
  j["input_schema"] = util::OrderedJson::parse(
      s.Parameters.dump(-1, ' ', false, util::Json::error_handler_t::replace), nullptr, false);
  return j;
}

// The trait classes are not bases of Tool, so dynamic_cast looks sideways through the real object
// and gives null when the trait is not there. The answer may depend on params, so ask again for
// each call.
bool isConcurrencySafe(const Tool& tool, const Params& params) {
  auto* c = dynamic_cast<const ConcurrencyChecker*>(&tool);
  return c != nullptr && c->IsConcurrencySafe(params);
}

bool shouldDefer(const Tool& tool) {
  auto* d = dynamic_cast<const Deferrable*>(&tool);
  return d != nullptr && d->ShouldDefer();
}

std::string longPrompt(const Tool& tool) {
  auto* p = dynamic_cast<const PromptProvider*>(&tool);
  return p != nullptr ? p->LongPrompt() : std::string();
}

namespace {
const util::Json* find(const Params& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  return &*it;
}
}  // namespace

std::optional<std::string> paramString(const Params& params, std::string_view key) {
  auto* v = find(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Integers are accepted too, but beyond 2^53 a double may round them; paramInt reads integers
// without that step.
std::optional<double> paramNumber(const Params& params, std::string_view key) {
  auto* v = find(params, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> paramInt(const Params& params, std::string_view key) {
  auto* v = find(params, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // A count beyond the signed range is as large as a number can be, never a negative one.
  if (v->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  // is_number_integer is also true for unsigned values, so the unsigned test has to come first:
  // 9223372036854775808 is capped there to the largest int64_t.
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = v->get<double>();
  // NaN would slip through both range tests below, as it compares false with everything. Finite
  // values are cut or capped: 3.9 gives 3, -3.9 gives -3 and 1e30 gives 9.2e18.
  if (!std::isfinite(d)) return std::nullopt;
  constexpr double kLimit = 9.2e18;  // keeps the conversion defined
  if (d > kLimit) d = kLimit;
  if (d < -kLimit) d = -kLimit;
  return static_cast<int64_t>(std::trunc(d));
}

std::optional<bool> paramBool(const Params& params, std::string_view key) {
  auto* v = find(params, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const util::Json* paramArray(const Params& params, std::string_view key) {
  auto* v = find(params, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

const util::Json* paramObject(const Params& params, std::string_view key) {
  auto* v = find(params, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Only null is filtered out; false, 0 and "" count as values.
const util::Json* paramValue(const Params& params, std::string_view key) {
  auto* v = find(params, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Nested values are written by recursion: {"b":[true,"x"],"a":null} gives map[a:<nil> b:[true x]].
// Texts are not quoted, so the form is for reading and cannot be parsed back reliably.
std::string valueText(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::string:
      return v.get<std::string>();
    case util::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned:
    case util::Json::value_t::number_float:
      return util::formatFloat(v.get<double>());
    case util::Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += valueText(e);
      }
      return out + "]";
    }
    case util::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + valueText(it.value());
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

}  // namespace solvaren::tools
