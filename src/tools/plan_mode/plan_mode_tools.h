// EnterPlanMode and ExitPlanMode: each calls its hook when one is set and answers with a fixed
// text. Neither changes which tools are offered or accepted, nor the engine's own plan phase;
// nothing in this program sets the hooks, so the tools only answer. `hooksMu` guards the hooks.
#pragma once

#include <functional>

#include "tools/basic_tool.h"

namespace solvaren::tools::plan_mode {

using PlanModeHook = std::function<void()>;
// Sets (or, with an empty function, clears) the hook run by EnterPlanMode / ExitPlanMode.
void SetOnEnterPlanMode(PlanModeHook hook);
void SetOnExitPlanMode(PlanModeHook hook);

class EnterPlanModeTool final : public BasicTool {
 public:
  EnterPlanModeTool() : BasicTool("EnterPlanMode") {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class ExitPlanModeTool final : public BasicTool {
 public:
  ExitPlanModeTool() : BasicTool("ExitPlanMode") {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

}  // namespace solvaren::tools::plan_mode
