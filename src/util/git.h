// git, started the one way the program starts it (the build's git check holds every other source
// file to this: cmake/check_git_starts.cmake). A project that arrives with its git folder (a
// clone, an archive, a copied folder) can name, in that folder, programs git starts as it works:
// hooks, a file-system monitor, content filters, and, in a partial clone, the command that fetches
// a missing object from the remote it names (the remote's upload-pack command, an ssh command, a
// remote helper). Every git started here runs with all of them switched off:
//   - hooks: core.hooksPath=/dev/null (but where GitCall::hooksAsConfigured asks where they are);
//   - the monitor: core.fsmonitor=false;
//   - content filters: each filter driver the configuration defines, as seen from the folder git
//     runs in and from GitCall::alsoFrom, emptied and not required (through git's configuration
//     variables of the environment, after any the environment already gives);
//   - fetching: GIT_NO_LAZY_FETCH=1, and no transport allowed at all (GIT_ALLOW_PROTOCOL empty,
//     which overrides every protocol.*.allow setting), for a git that predates the first;
//   - no prompt for credentials (GIT_TERMINAL_PROMPT=0).
// A command that needs a missing object then fails in git's words instead of fetching it.
// Which calls must ask the user first because a repository names programs is judged by
// tools/shell/repository_programs.h, which reads repositories through this too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/process.h"

namespace solvaren::util {

struct GitCall {
  std::string folder;                // where git runs; "" for the process's working folder
  std::vector<std::string> args;     // git's own arguments (after the switches above)
  std::vector<std::string> alsoFrom;  // further folders whose filter drivers are emptied too (a git
                                      // that starts another git in a second worktree)
  bool mergeStderr = false;
  Duration timeout{0};  // 0: none
  size_t maxOutput = 0;  // as ProcessOptions::maxOutput
  std::function<void(std::string_view)> onOutput;
  // Only for asking git where the hooks are (rev-parse --git-path hooks): the user's own
  // core.hooksPath is left as configured. A git that only reads starts no hook.
  bool hooksAsConfigured = false;
};

// Runs git as above to completion under ctx. An error only when git could not be started.
Result<ProcessResult> runGit(const Context& ctx, const GitCall& call);

}  // namespace solvaren::util
