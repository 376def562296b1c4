// A tool call as the model asked for it: the one record the model client returns, the engine
// runs and the tool runner clears. When the model's argument text is not a JSON object, Params
// holds the one member "_raw" with that text.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/json.h"

namespace solvaren::types {

// The most calls one answer gives. Models ask for a few at a time; an answer holding more (a
// broken or hostile gateway's thousands) gives its first ones, so neither the calls run nor the
// results kept for the next request grow with it.
inline constexpr size_t kMaxCallsPerAnswer = 64;

struct ToolCall {
  std::string ID;                            // "id", left out of JSON when empty
  std::string Name;                          // "name"
  util::Json Params = util::Json::object();  // "params"

  // The first key whose value is a non-empty text; "" when none qualifies.
  std::string getParam(std::initializer_list<std::string_view> keys) const;
  // The value of the first key present, whatever its kind (null included); nullptr when none.
  const util::Json* getRawParam(std::initializer_list<std::string_view> keys) const;
};

}  // namespace solvaren::types
