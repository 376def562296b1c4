#include "tools/plan_mode/plan_mode_tools.h"

#include <mutex>

namespace solvaren::tools::plan_mode {

namespace {

std::mutex hooksMu;  // both hooks
PlanModeHook onEnterPlanMode;
PlanModeHook onExitPlanMode;

// Runs a copy of the hook outside the lock, so a hook may set hooks itself.
void runHook(const PlanModeHook& hook) {
  PlanModeHook copy;
  {
    std::lock_guard lk(hooksMu);
    copy = hook;
  }
  if (copy) copy();
}

}  // namespace

void SetOnEnterPlanMode(PlanModeHook hook) {
  std::lock_guard lk(hooksMu);
  onEnterPlanMode = std::move(hook);
}

void SetOnExitPlanMode(PlanModeHook hook) {
  std::lock_guard lk(hooksMu);
  onExitPlanMode = std::move(hook);
}

util::Result<Result> EnterPlanModeTool::Execute(const util::Context&, const Params&) {
  runHook(onEnterPlanMode);
  return Result::ok("Entered plan mode. Only read-only tools are available. Use ExitPlanMode to return to execution mode.");
}

util::Result<Result> ExitPlanModeTool::Execute(const util::Context&, const Params&) {
  runHook(onExitPlanMode);
  return Result::ok("Exited plan mode. All tools are now available.");
}

}  // namespace solvaren::tools::plan_mode
