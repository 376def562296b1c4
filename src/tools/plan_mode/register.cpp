/*
 * Hands the two plan-mode tools to the sink, each with its own record. The name in a record must
 * equal the one the tool's constructor passes to BasicTool, since the registry finds a tool's
 * record by the name the tool reports.
 */
#include "tools/plan_mode/register.h"

#include "tools/plan_mode/plan_mode_tools.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::plan_mode {

void registerTools(ToolSink& tools) {
  // Being deferrable, it enters the ToolSearch index once a schema of this name exists.
  tools.add<EnterPlanModeTool>({
      .name = "EnterPlanMode",
      .description =
          "Switch to plan mode. In plan mode only read-only tools are available. Use to analyze before making changes.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"EnterPlanMode", use::kParallel}},
  });
  tools.add<ExitPlanModeTool>({
      .name = "ExitPlanMode",
      .description = "Exit plan mode and return to execution mode where all tools are available.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"ExitPlanMode", use::kParallel}},
  });
}

}  // namespace solvaren::tools::plan_mode
