#include "tools/shell/repository_programs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "tools/approval.h"
#include "tools/shell/execute_tool.h"
#include "util/files.h"
#include "util/lookup.h"
#include "util/process.h"
#include "util/regex.h"
#include "util/strings.h"

namespace solvaren::tools::shell {

namespace {

// How long reading one repository's settings may take: an include naming a pipe or a device
// would otherwise hold the call forever.
constexpr auto kReadLimit = std::chrono::seconds(10);
// Nested repositories weighed per call, and how deep; beyond either the call waits for the user.
constexpr int kMaxRepositories = 32;
constexpr int kMaxDepth = 4;
// What one listing of git may come to: settings past this are no repository git makes, and a
// work tree listing past it holds too much to weigh before a command.
constexpr size_t kMaxSettingsBytes = size_t{16} << 20;
constexpr size_t kMaxIndexBytes = size_t{256} << 20;
// Setting names a question lists before it says there are more.
constexpr size_t kNamesShown = 3;

// Settings that start nothing and name no program, script, file or further configuration. Each
// is either a plain switch git reads for itself or a name git only stores:
// - core: the repository's format and the file-system facts git records at init (modes,
//   links, case, Unicode form), line-end conversion (done by git itself), sparse checkout;
// - remote.<name>: the address and ref maps (a reading command contacts no remote; a helper
//   program, `vcs`, or a proxy is not here);
// - branch.<name>: the remote and branch it follows and whether it rebases;
// - user: the name and address written into commits;
// - extensions: the object and ref formats and the per-worktree settings switch (not
//   `partialclone`: a reading command then fetches missing objects over the network);
// - submodule.<name>: its address and whether it is active (not `update`, which may run a
//   command);
// - pull: merge or rebase; lfs: the format number its tools store;
// - http[.<address>].extraheader: a header sent when fetching (a checkout in CI stores one).
struct Inert {
  std::string_view section;
  bool subsection;  // the key comes after a subsection (remote.<name>.url)
  std::string_view key;
};
constexpr std::array<Inert, 30> kInert = {{
    {"core", false, "repositoryformatversion"},
    {"core", false, "filemode"},
    {"core", false, "bare"},
    {"core", false, "logallrefupdates"},
    {"core", false, "ignorecase"},
    {"core", false, "precomposeunicode"},
    {"core", false, "symlinks"},
    {"core", false, "autocrlf"},
    {"core", false, "eol"},
    {"core", false, "safecrlf"},
    {"core", false, "sparsecheckout"},
    {"core", false, "sparsecheckoutcone"},
    {"remote", true, "url"},
    {"remote", true, "pushurl"},
    {"remote", true, "fetch"},
    {"remote", true, "push"},
    {"branch", true, "remote"},
    {"branch", true, "merge"},
    {"branch", true, "rebase"},
    {"user", false, "name"},
    {"user", false, "email"},
    {"extensions", false, "objectformat"},
    {"extensions", false, "worktreeconfig"},
    {"submodule", true, "url"},
    {"submodule", true, "active"},
    {"pull", false, "rebase"},
    {"pull", false, "ff"},
    {"lfs", false, "repositoryformatversion"},
    {"http", false, "extraheader"},
    {"http", true, "extraheader"},
}};

// git with its file-system monitor and hooks off, so reading a repository starts none of its
// programs.
util::ProcessOptions gitIn(const std::string& folder, std::initializer_list<std::string_view> args) {
  util::ProcessOptions o;
  o.argv = {"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  for (auto a : args) o.argv.emplace_back(a);
  o.cwd = folder;
  o.timeout = kReadLimit;
  return o;
}

// The first line of what git said, for the question.
std::string firstLine(std::string_view text) {
  text = util::trimSpace(text);
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  return visibleText(util::trimSpace(text));
}

// git's listing, stopped once it passes limit bytes (then nullopt: the caller waits for the user).
std::optional<util::Result<util::ProcessResult>> listing(util::ProcessOptions o, size_t limit) {
  size_t seen = 0;
  bool over = false;
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  o.onOutput = [&](std::string_view piece) {
    seen += piece.size();
    if (seen > limit && !over) {
      over = true;
      cancel();
    }
  };
  o.maxOutput = limit;
  auto r = util::runProcess(ctx, o);
  cancel();
  if (over) return std::nullopt;
  return r;
}

std::string cannotRead(const std::string& why) {
  return fmt::format("git could not read the repository configuration ({}); it runs only with approval", why);
}

std::string failureText(const util::Result<util::ProcessResult>& r) {
  if (!r) return r.error().message;
  if (r->timedOut) return "it took longer than " + std::to_string(kReadLimit.count()) + " seconds";
  if (!r->err.empty()) return firstLine(r->err);
  return r->signal != 0 ? fmt::format("signal {}", r->signal) : fmt::format("exit status {}", r->exitCode);
}

// NUL-separated fields.
std::vector<std::string_view> fieldsZ(std::string_view out) {
  std::vector<std::string_view> f;
  while (!out.empty()) {
    size_t end = out.find('\0');
    f.push_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return f;
}

struct Walk {
  int repositories = 0;
};

std::optional<std::string> weigh(const std::string& folder, int depth, Walk& walk);

// The nested repositories git status looks into: the populated gitlinks of the repository seen
// from folder.
std::optional<std::string> weighNested(const std::string& folder, int depth, Walk& walk) {
  auto whole = listing(gitIn(folder, {"ls-files", "-s", "-z", "--full-name", "--", ":/"}), kMaxIndexBytes);
  if (!whole)
    return std::string(
        "the work tree lists more files than are weighed before git runs; it runs only with approval");
  auto& listed = *whole;
  if (!listed || listed->timedOut) return cannotRead(failureText(listed));
  // No work tree (outside any repository, or a bare one): nothing nested is looked into.
  if (listed->exitCode != 0) return std::nullopt;
  std::vector<std::string> links;
  for (std::string_view entry : fieldsZ(listed->out))
    if (entry.starts_with("160000 ")) {
      size_t tab = entry.find('\t');
      if (tab != std::string_view::npos) links.emplace_back(entry.substr(tab + 1));
    }
  if (links.empty()) return std::nullopt;
  auto top = util::runProcess(util::Context::background(), gitIn(folder, {"rev-parse", "--show-toplevel"}));
  if (!top || top->exitCode != 0) return cannotRead(failureText(top));
  const std::string root(util::trimSpace(top->out));
  for (const auto& link : links) {
    const std::string inner = util::joinPath(root, link);
    if (!util::fileExists(util::joinPath(inner, ".git"))) continue;  // not populated: not looked into
    if (depth + 1 > kMaxDepth || walk.repositories >= kMaxRepositories)
      return std::string(
          "the repository holds more nested repositories than are checked before git runs; it runs only with "
          "approval");
    if (auto why = weigh(inner, depth + 1, walk)) return why;
  }
  return std::nullopt;
}

// The repository git finds from folder, and those nested in it.
std::optional<std::string> weigh(const std::string& folder, int depth, Walk& walk) {
  ++walk.repositories;
  auto whole = listing(
      gitIn(folder, {"config", "--list", "--show-scope", "--show-origin", "--name-only", "-z"}), kMaxSettingsBytes);
  if (!whole) return cannotRead("its settings run past " + std::to_string(kMaxSettingsBytes >> 20) + " MiB");
  auto& listed = *whole;
  if (!listed || listed->timedOut || listed->exitCode != 0) return cannotRead(failureText(listed));
  // scope, origin, name; again and again.
  auto f = fieldsZ(listed->out);
  std::vector<std::string> names;
  std::string origin;
  if (f.size() % 3 != 0) return cannotRead("its listing of settings was cut short");
  for (size_t i = 0; i < f.size(); i += 3) {
    if (f[i] != "local" && f[i] != "worktree") continue;
    if (inertRepositorySetting(f[i + 2])) continue;
    if (names.empty()) {
      origin = std::string(f[i + 1]);
      if (origin.starts_with("file:")) origin.erase(0, 5);
      if (!util::isAbsPath(origin)) origin = util::joinPath(folder.empty() ? util::currentDir() : folder, origin);
    }
    if (std::find(names.begin(), names.end(), f[i + 2]) == names.end()) names.emplace_back(f[i + 2]);
  }
  if (!names.empty()) {
    std::string shown;
    for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) shown += (i ? ", " : "") + visibleText(names[i]);
    if (names.size() > kNamesShown) shown += ", …";
    return fmt::format(
        "git would read a repository configuration that can name programs for it to start ({} in {}); it runs "
        "only with approval",
        shown, visibleText(origin));
  }
  return weighNested(folder, depth, walk);
}

}  // namespace

bool inertRepositorySetting(std::string_view name) {
  // git lists the section and the key in lower case and the subsection as written.
  const size_t first = name.find('.');
  const size_t last = name.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= name.size()) return false;
  const std::string section = util::toLower(name.substr(0, first));
  const std::string key = util::toLower(name.substr(last + 1));
  const bool sub = last != first;
  for (const auto& i : kInert)
    if (i.section == section && i.subsection == sub && i.key == key) return true;
  return false;
}

std::optional<std::string> repositoryProgramsReason(const util::Json& args) {
  const std::string written = commandLine(args);
  if (written.empty()) return std::nullopt;
  // Quotes and backslashes only group and escape: bash runs git for g\it, 'g'it and gi""t.
  std::string line;
  for (char ch : written)
    if (ch != '\'' && ch != '"' && ch != '\\') line += ch;
  // git named anywhere as a word of its own: as the program, after env, xargs or a shell's -c,
  // or by a path ending in it.
  static const util::Regex mentionsGit = util::Regex::must(R"((?:^|[^A-Za-z0-9_.\-])git(?:[^A-Za-z0-9_\-]|$))");
  if (!mentionsGit.matches(line)) return std::nullopt;
  // The command chooses its own folder or repository: which configuration git reads is not
  // known from the call.
  static const util::Regex movesFolder = util::Regex::must(
      R"((?:^|[\s;&|(!{])(?:cd|pushd|popd)(?:[\s;&|)]|$)|(?:^|\s)-C(?:\s|$)|--git-dir|--work-tree|)"
      R"(GIT_(?:DIR|WORK_TREE|COMMON_DIR|CONFIG|CEILING_DIRECTORIES|DISCOVERY_ACROSS_FILESYSTEM))");
  if (movesFolder.matches(line))
    return std::string(
        "git runs in a folder or repository the command itself chooses (cd, -C, GIT_DIR): which repository "
        "configuration it reads, and what that may start, is not known; it runs only with approval");
  const std::string folder = util::firstText(args, {"cwd", "workdir"});
  Walk walk;
  return weigh(folder, 0, walk);
}

}  // namespace solvaren::tools::shell
