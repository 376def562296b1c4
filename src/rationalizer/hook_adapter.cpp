/*
 * Passes the engine's hook calls on to the hooks manager, with arguments unchanged. Only the call
 * before a tool hands an answer back; the others return nothing to the engine. The manager is used
 * without a null check, so a runner needs a real one from construction on.
 */
#include "rationalizer/hook_adapter.h"

namespace solvaren::rationalizer {

bool ManagerHookRunner::RunPreToolUse(const std::string& tool, const util::Json& params) {
  // The manager answers with a pair; the engine gets its second part, the flag, and the first is
  // dropped.
  return manager_->RunPreToolUse(tool, params).second;
}

void ManagerHookRunner::RunPostToolUse(const std::string& tool, const util::Json& params, const std::string& result,
                                       util::Duration duration) {
  // The hooks run for what they do; nothing reads their results.
  manager_->RunPostToolUse(tool, params, result, duration);
}

void ManagerHookRunner::RunPostToolFailure(const std::string& tool, const util::Json& params,
                                           const std::string& result, util::Duration duration) {
  manager_->RunPostToolFailure(tool, params, result, duration);  // as above
}

void ManagerHookRunner::RunStop(const std::string& status, util::Duration elapsed) {
  manager_->RunStop(status, elapsed);  // as above
}

}  // namespace solvaren::rationalizer
