#include "tools/worktree/worktree_tools.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <sys/stat.h>

#include <fmt/format.h>

#include "util/files.h"
#include "util/git.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::tools::worktree {

namespace {

struct GitRun {
  bool ok = false;
  std::string error;   // why it failed: the exit status, the signal or the cancellation
  std::string output;  // standard output, or both streams merged
};

std::string signalText(int sig) {
  std::string s = ::strsignal(sig) ? ::strsignal(sig) : fmt::format("signal {}", sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return "signal: " + s;
}

// git run in cwd with every program a repository's own files could make it start switched off
// (util/git.h: hooks, the monitor, content filters, fetching a missing object): a cloned
// repository's programs never start through these tools, whatever the user answered. The filters
// emptied are those the configuration defines as seen from cwd and from also: a configuration may
// define a driver only under a condition (the branch, the git folder) that holds in one worktree
// and not in another, and a git run may start another git in a second worktree (a removal reads
// the worktree's own status).
GitRun git(const util::Context& ctx, const std::string& cwd, std::vector<std::string> args, bool merged,
           const std::string& also = {}) {
  util::GitCall call;
  call.folder = cwd;
  call.args = std::move(args);
  call.mergeStderr = merged;
  if (!also.empty()) call.alsoFrom.push_back(also);
  GitRun run;
  auto res = util::runGit(ctx, call);
  if (!res) {
    run.error = res.error().message;
    return run;
  }
  run.output = res->out;
  if (res->cancelled) run.error = ctx.err() ? ctx.err()->message : "context canceled";
  else if (res->exitCode == 0) run.ok = true;
  else if (res->exitCode > 0) run.error = fmt::format("exit status {}", res->exitCode);
  else run.error = signalText(res->signal);
  return run;
}

// Where git runs: the call's workspace root, else the process's working folder ("").
std::string gitFolder(const Params& params) { return paramString(params, "_workspace_root").value_or(""); }

bool strictWorkspace(const Params& params) {
  return params.is_object() && params.contains("_strict_workspace") && params["_strict_workspace"].is_boolean() &&
         params["_strict_workspace"].get<bool>();
}

// The real place of path (links and ".." resolved); a missing last part is joined to its real
// folder. "" when even the folder cannot be resolved.
std::string realPlace(const std::string& path) {
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    std::string out = r;
    ::free(r);
    return out;
  }
  char* parent = ::realpath(util::dirName(path).c_str(), nullptr);
  if (!parent) return "";
  std::string out = util::joinPath(parent, util::baseName(path));
  ::free(parent);
  return out;
}

// Under strict confinement a worktree folder must lie inside the workspace root: nothing is
// created or removed beside the project. The error names both places.
std::optional<std::string> outsideProject(const Params& params, const std::string& folder) {
  if (!strictWorkspace(params)) return std::nullopt;
  const std::string root = realPlace(gitFolder(params));
  const std::string place = realPlace(folder);
  if (!root.empty() && !place.empty() && place.starts_with(root + "/")) return std::nullopt;
  return fmt::format("worktree at {} is outside the project {}: not allowed under strict workspace confinement",
                     folder, gitFolder(params));
}

std::string defaultName(const util::Clock& clock) {
  return fmt::format("solvaren-{}",
                     std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
}

std::string worktreeFolder(const std::string& root, const std::string& name) {
  return util::cleanPath(util::joinPath(root, "..", fmt::format("{}-worktree-{}", util::baseName(root), name)));
}

}  // namespace

util::Status completeEnterWorktree(util::Json& args, std::string_view base) {
  std::string name = paramString(args, "name").value_or("");
  if (name.empty()) name = defaultName(*util::Clock::real());
  args["name"] = name;
  args.erase("folder");
  std::string dir = realPlace(base.empty() ? std::string(".") : std::string(base));
  // The repository is the nearest folder up from base that holds .git (a folder, or the file a
  // worktree or submodule holds).
  while (!dir.empty()) {
    struct stat st {};
    if (::lstat(util::joinPath(dir, ".git").c_str(), &st) == 0) {
      args["folder"] = worktreeFolder(dir, name);
      return util::ok();
    }
    if (dir == "/") break;
    dir = util::dirName(dir);
  }
  return util::ok();
}

EnterWorktreeTool::EnterWorktreeTool(std::shared_ptr<util::Clock> clk)
    : BasicTool("EnterWorktree"), clock(clk ? std::move(clk) : util::Clock::real()) {}

util::Result<Result> EnterWorktreeTool::Execute(const util::Context& ctx, const Params& params) {
  std::string name = paramString(params, "name").value_or("");
  if (name.empty()) name = defaultName(*clock);

  GitRun top = git(ctx, gitFolder(params), {"rev-parse", "--show-toplevel"}, false);
  if (!top.ok) return Result::failure("not in a git repository");
  const std::string root(util::trimSpace(top.output));
  // The folder that was judged and shown, when the call was mapped; else the one beside the root.
  std::string folder = paramString(params, "folder").value_or("");
  if (folder.empty()) folder = worktreeFolder(root, name);
  const std::string branch = "worktree/" + name;
  if (auto refused = outsideProject(params, folder)) return Result::failure(*refused);

  // git alone decides whether the name makes an acceptable branch and folder. The files are
  // checked out by a second git run inside the new worktree, so that the filters emptied are the
  // ones its configuration defines there (on its branch, for its git folder).
  GitRun add = git(ctx, root, {"worktree", "add", "--no-checkout", "-b", branch, folder}, true);
  if (!add.ok) return Result::failure(fmt::format("failed to create worktree: {}\n{}", add.error, add.output));
  GitRun fill = git(ctx, folder, {"reset", "--hard", "--no-recurse-submodules", "-q"}, true);
  if (!fill.ok) return Result::failure(fmt::format("failed to create worktree: {}\n{}", fill.error, fill.output));
  return Result::ok(fmt::format("Created worktree at {} on branch {}.\nUse this path for isolated work.", folder, branch));
}

util::Result<Result> ExitWorktreeTool::Execute(const util::Context& ctx, const Params& params) {
  const std::string path = paramString(params, "path").value_or("");
  if (path.empty()) return Result::failure("path to worktree is required");
  const std::string where = gitFolder(params);
  // A relative path names the same folder for both commands.
  const std::string statusFolder = util::isAbsPath(path) || where.empty() ? path : util::joinPath(where, path);
  if (auto refused = outsideProject(params, statusFolder)) return Result::failure(*refused);

  // A status that cannot be read counts as clean; the removal then reports its own failure. The
  // status never looks into a nested repository (a submodule), whose own configuration could name
  // a content filter this git does not empty; git refuses to remove a worktree holding one anyway.
  GitRun status = git(ctx, statusFolder, {"status", "--porcelain", "--ignore-submodules=all"}, false);
  if (status.ok && !util::trimSpace(status.output).empty())
    return Result::failure(
        fmt::format("Worktree at {} has uncommitted changes. Commit or stash them before removing.", path));

  GitRun remove = git(ctx, where, {"worktree", "remove", path}, true, statusFolder);
  if (!remove.ok) return Result::failure(fmt::format("failed to remove worktree: {}\n{}", remove.error, remove.output));
  return Result::ok(fmt::format("Worktree at {} removed.", path));
}

}  // namespace solvaren::tools::worktree
