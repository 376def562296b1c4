// The worktree tools: EnterWorktree and ExitWorktree (tools/worktree/worktree_tools.h).
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::worktree {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::worktree
