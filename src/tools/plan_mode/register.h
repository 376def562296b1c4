// The plan-mode tools: EnterPlanMode and ExitPlanMode (tools/plan_mode/plan_mode_tools.h).
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::plan_mode {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::plan_mode
