/*
 * Looks up a call's arguments under several accepted key names, tried in the order given.
 */
#include "types/tool_call.h"

#include "util/lookup.h"

namespace solvaren::types {

std::string ToolCall::getParam(std::initializer_list<std::string_view> keys) const {
  return util::firstText(Params, keys);
}

const util::Json* ToolCall::getRawParam(std::initializer_list<std::string_view> keys) const {
  if (!Params.is_object()) return nullptr;
  for (auto k : keys) {
    auto it = Params.find(k);
    // Points into Params, so it holds only while Params is unchanged.
    if (it != Params.end()) return &*it;
  }
  return nullptr;
}

}  // namespace solvaren::types
