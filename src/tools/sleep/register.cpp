/*
 * Adds the sleep tool to the sink it is given, marked read-only and able to run beside other
 * calls, since waiting changes nothing.
 */
#include "tools/sleep/register.h"

#include "tools/sleep/sleep_tool.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::sleep_tool {

void registerTools(ToolSink& tools) {
  tools.add<SleepTool>({
      .name = "Sleep",
      .description = "Pause execution for a specified number of seconds (max 300).",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"Sleep", use::kParallel}},
  });
}

}  // namespace solvaren::tools::sleep_tool
