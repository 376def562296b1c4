// Programs a repository's own configuration would make git start. A project that arrives with
// its git folder (an archive, a copied folder) can name, in that folder's configuration, programs
// git runs on its reading commands: a file-system monitor on status, an external diff or a
// textconv driver on diff, log -p, show and blame, a clean filter wherever the work tree is
// compared, a pager, a signature program, and anything an include pulls in. The command text
// shows none of them, so a shell call that runs git waits for the user unless every repository
// git would read holds only settings that start nothing.
//
// Only the repository's own settings are weighed (local and worktree scope, included files
// counted as the file that includes them): the user's global and system configuration is theirs.
// The hooks its git folder holds are programs of the repository as well (git status starts
// post-index-change when it writes back the index): any entry of the hooks folder but git's
// samples makes the call wait, and so does one of a hooks folder in the work tree that the user's
// settings name relatively.
// A repository nested in the one checked (a populated gitlink, which git status looks into) is
// weighed the same way. Stateless; runs git (with its monitor and hooks switched off, reading
// settings only) and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/resolve_call.h"
#include "util/json.h"

namespace solvaren::tools::shell {

// For the arguments of a mapped shell call (command or program form, cwd, env): why the call
// must wait for the user because of the repository git would read, in words for the question;
// nullopt when the call runs no git or every repository it reaches is inert.
std::optional<std::string> repositoryProgramsReason(const util::Json& args);

// For a mapped call of a tool that runs git itself (ToolSpec::gitFolders; base as there): why the
// call must wait for the user because a repository its git would read can name programs, in the
// words above; nullopt when the tool runs no git or every repository it reaches is inert. A
// folder that is not there is passed over: git cannot run in it, and the call fails by itself.
std::optional<std::string> toolRepositoryProgramsReason(const ResolvedCall& call, std::string_view base);

// Whether a setting, as git lists it ("core.filemode", "remote.origin.url"), starts nothing and
// names no program, script, file or other configuration.
bool inertRepositorySetting(std::string_view name);

}  // namespace solvaren::tools::shell
