#include "tools/worktree/register.h"

#include "tools/tool_spec.h"
#include "tools/worktree/worktree_tools.h"

namespace solvaren::tools::worktree {

void registerTools(ToolSink& tools) {
  // The folder each tool makes or removes is a declared place: judged, confined and shown for
  // approval like any path.
  tools.add<EnterWorktreeTool>({
      .name = "EnterWorktree",
      .description = "Create an isolated git worktree for safe parallel work. Changes are on a separate branch.",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .paths = {{"folder", "write"}},
      .complete = completeEnterWorktree,
  });
  tools.add<ExitWorktreeTool>({
      .name = "ExitWorktree",
      .description = "Exit and clean up a git worktree session.",
      .traits = {.deferrable = true},
      .paths = {{"path", "delete"}},
  });
}

}  // namespace solvaren::tools::worktree
