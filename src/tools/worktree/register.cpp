#include "tools/worktree/register.h"

#include "tools/spec.h"

namespace solvaren::tools::worktree {

void registerTools(ToolSink& tools) {
  tools.add({
      .name = "EnterWorktree",
      .description = "Create an isolated git worktree for safe parallel work. Changes are on a separate branch.",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
  });
  tools.add({
      .name = "ExitWorktree",
      .description = "Exit and clean up a git worktree session.",
      .traits = {.deferrable = true},
  });
}

}  // namespace solvaren::tools::worktree
