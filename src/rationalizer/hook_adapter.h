// The engine's hooks slot filled by a hooks::Manager: tool calls and the run's end reach the
// project's configured hooks. Nothing at start-up makes one; a holder (the console, the probe
// driver, tests) builds it for a project folder and puts it into Services::setHooks.
#pragma once

#include <memory>

#include "hooks/hooks.h"
#include "rationalizer/seams.h"

namespace solvaren::rationalizer {

class ManagerHookRunner : public HookRunner {
 public:
  explicit ManagerHookRunner(std::shared_ptr<hooks::Manager> manager) : manager_(std::move(manager)) {}

  bool RunPreToolUse(const std::string& tool, const util::Json& params) override;
  void RunPostToolUse(const std::string& tool, const util::Json& params, const std::string& result,
                      util::Duration duration) override;
  void RunPostToolFailure(const std::string& tool, const util::Json& params, const std::string& result,
                          util::Duration duration) override;
  void RunStop(const std::string& status, util::Duration elapsed) override;

  hooks::Manager& manager() { return *manager_; }

 private:
  std::shared_ptr<hooks::Manager> manager_;
};

}  // namespace solvaren::rationalizer
