#include "tools/worktree/register.h"

#include "tools/tool_spec.h"
#include "tools/worktree/worktree_tools.h"

namespace solvaren::tools::worktree {

void registerTools(ToolSink& tools) {
  tools.add<EnterWorktreeTool>({
      .name = "EnterWorktree",
      .description = "Create an isolated git worktree for safe parallel work. Changes are on a separate branch.",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
  });
  tools.add<ExitWorktreeTool>({
      .name = "ExitWorktree",
      .description = "Exit and clean up a git worktree session.",
      .traits = {.deferrable = true},
  });
}

}  // namespace solvaren::tools::worktree
