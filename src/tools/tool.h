// The contract every tool implements, the record a call returns and the optional traits.
// A tool reports ordinary failures as a Result with Success false and an Error written for the
// model; it returns an error value only for a fault of the call itself (as a rule a missing
// required parameter). Tools never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::tools {

// The parameter map of a call: an object from text keys to JSON values. A null value stands
// for "no parameters at all". A key holding a value of another type than the one a tool reads
// counts as absent (use the param* readers below).
using Params = util::Json;

// The outcome of one tool call.
struct Result {
  bool Success = false;
  std::string Output;  // on failure it may hold partial output
  std::string Error;   // JSON "error", omitted when empty

  static Result ok(std::string output) { return Result{true, std::move(output), {}}; }
  static Result failure(std::string error, std::string output = {}) {
    return Result{false, std::move(output), std::move(error)};
  }
};
// {"success":…,"output":…[,"error":…]} in that order.
util::OrderedJson toJson(const Result& r);

// One entry of Registry::List.
struct ToolInfo {
  std::string Name;
  std::string Description;
};

// One tool as offered to the model. Parameters is the JSON Schema of the call's parameter
// object; util::Json keeps map keys in ascending byte order at every depth, which is the form
// the schemas are written in.
struct ToolSchema {
  std::string Name;
  std::string Description;
  util::Json Parameters;
};
// {"name","description","input_schema"} in that order.
util::OrderedJson toJson(const ToolSchema& s);

class Tool {
 public:
  virtual ~Tool() = default;
  // The tool's own one-line description (the registry's listing and the tool search index);
  // not the schema description the model is shown.
  virtual std::string Description() const = 0;
  // ctx carries cancellation and the deadline. params is an object or null.
  virtual util::Result<Result> Execute(const util::Context& ctx, const Params& params) = 0;
  // The registry name; unique, exact and case-sensitive.
  virtual std::string Name() const = 0;
};

// Optional traits: a tool has one when it also derives from the trait class; callers test with
// dynamic_cast (or the helpers below).
class ConcurrencyChecker {
 public:
  virtual ~ConcurrencyChecker() = default;
  // True when this call may run at the same time as other calls.
  virtual bool IsConcurrencySafe(const Params& params) const = 0;
};

class Deferrable {
 public:
  virtual ~Deferrable() = default;
  // True when the schema may be held back until the tool search finds it.
  virtual bool ShouldDefer() const = 0;
};

class PromptProvider {
 public:
  virtual ~PromptProvider() = default;
  // The Markdown usage guide for the system prompt (tools/guides.h holds the texts).
  virtual std::string LongPrompt() const = 0;
};

// Classifications declared by many tools; only Execute's read-only answer is consulted (its
// concurrency answer is the same).
class ReadOnlyChecker {
 public:
  virtual ~ReadOnlyChecker() = default;
  virtual bool IsReadOnly(const Params& params) const = 0;
};

class DestructiveChecker {
 public:
  virtual ~DestructiveChecker() = default;
  virtual bool IsDestructive(const Params& params) const = 0;
};

// Implemented by the web search tool: the registry hands it a search service made from the
// gateway endpoint and key.
class SearchServiceReceiver {
 public:
  virtual ~SearchServiceReceiver() = default;
  virtual void SetSearchService(const std::string& endpoint, const std::string& apiKey) = 0;
};

// Implemented by the image tool: the gateway endpoint and key it uses.
class CloudConfigReceiver {
 public:
  virtual ~CloudConfigReceiver() = default;
  virtual void SetCloudConfig(const std::string& endpoint, const std::string& apiKey) = 0;
};

// Trait queries; a tool without the trait answers as the comment says.
bool isConcurrencySafe(const Tool& tool, const Params& params);  // false without the trait
bool shouldDefer(const Tool& tool);                               // false without the trait
std::string longPrompt(const Tool& tool);                         // "" without the trait

// Typed parameter reads. A missing key, a null map or a value of another type is absent.
std::optional<std::string> paramString(const Params& params, std::string_view key);
std::optional<double> paramNumber(const Params& params, std::string_view key);
// The number's integer part (cut towards zero); absent unless the value is a number.
std::optional<int64_t> paramInt(const Params& params, std::string_view key);
std::optional<bool> paramBool(const Params& params, std::string_view key);
// The value itself when it is an array / an object.
const util::Json* paramArray(const Params& params, std::string_view key);
const util::Json* paramObject(const Params& params, std::string_view key);
// Any non-null value under the key.
const util::Json* paramValue(const Params& params, std::string_view key);

// The default text form of a value as the tools print it: a text as itself, a number in its
// shortest form, true/false, a list as its elements separated by blanks inside brackets
// ("[status --short]"), a map as map[k:v …] with sorted keys, null as "<nil>".
std::string valueText(const util::Json& v);

}  // namespace solvaren::tools
