// EnterWorktree and ExitWorktree: a git worktree on a branch of its own, beside the repository,
// and its removal. git runs as a program with its arguments (never through a shell), under the
// call's cancellation, in the call's workspace root ("_workspace_root") when it has one, else in
// the process's working folder. The tools keep no record of the worktrees they make, and the
// branch a worktree was made on stays when it is removed. Under strict workspace confinement
// ("_strict_workspace", set by the registry) a worktree folder outside the workspace root is
// neither created nor removed: the call fails naming it before git changes anything.
#pragma once

#include <memory>

#include "tools/basic_tool.h"
#include "tools/tool_spec.h"
#include "util/clock.h"

namespace solvaren::tools::worktree {

// The worktree folder and name an EnterWorktree call will use, worked out before it is judged so
// the folder is judged, shown and used as one place: the name (the model's, else "solvaren-<unix
// time>") and the folder "<base>-worktree-<name>" beside the repository holding base (the nearest
// folder up from base that holds a ".git" entry; nothing is run to find it). Outside any
// repository nothing is added and the call fails as it runs.
util::Status completeEnterWorktree(util::Json& args, std::string_view base);

// A given "folder" (set by completeEnterWorktree) is where the worktree is made; without one the
// folder is worked out from the repository root git reports.
class EnterWorktreeTool final : public BasicTool {
 public:
  // clock: the default name's time.
  explicit EnterWorktreeTool(std::shared_ptr<util::Clock> clock = util::Clock::real());
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  const std::shared_ptr<util::Clock> clock;
};

// A worktree with uncommitted changes is not removed: the call fails, naming them.
class ExitWorktreeTool final : public BasicTool {
 public:
  ExitWorktreeTool() : BasicTool("ExitWorktree") {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

}  // namespace solvaren::tools::worktree
