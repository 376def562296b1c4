// The worktree tools: EnterWorktree and ExitWorktree. This build has neither tool yet: their
// specs are registered with registry stand-ins that answer every call as unavailable.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::worktree {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::worktree
