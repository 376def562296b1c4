#include "tools/worktree/register.h"

#include "tools/tool_spec.h"
#include "tools/worktree/worktree_tools.h"

namespace solvaren::tools::worktree {

namespace {

// Where each tool's git runs: EnterWorktree in the folder the registry runs it from (the new
// worktree is of the same repository); ExitWorktree in the worktree it removes and there.
std::vector<std::string> enterGitFolders(const util::Json&, std::string_view base) { return {std::string(base)}; }
std::vector<std::string> exitGitFolders(const util::Json& args, std::string_view base) {
  std::vector<std::string> folders;
  if (auto path = paramString(args, "path"); path && !path->empty()) folders.push_back(*path);
  folders.emplace_back(base);
  return folders;
}

}  // namespace

void registerTools(ToolSink& tools) {
  // The folder each tool makes or removes is a declared place: judged, confined and shown for
  // approval like any path. The repository each one's git reads is weighed as a shell line's is.
  tools.add<EnterWorktreeTool>({
      .name = "EnterWorktree",
      .description = "Create an isolated git worktree for safe parallel work. Changes are on a separate branch.",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .paths = {{"folder", "write"}},
      .complete = completeEnterWorktree,
      .gitFolders = enterGitFolders,
  });
  tools.add<ExitWorktreeTool>({
      .name = "ExitWorktree",
      .description = "Exit and clean up a git worktree session.",
      .traits = {.deferrable = true},
      .paths = {{"path", "delete"}},
      .gitFolders = exitGitFolders,
  });
}

}  // namespace solvaren::tools::worktree
