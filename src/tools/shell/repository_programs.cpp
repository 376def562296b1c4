#include "tools/shell/repository_programs.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "tools/approval.h"
#include "tools/resolve_call.h"
#include "tools/shell/execute_tool.h"
#include "tools/tool_spec.h"
#include "util/files.h"
#include "util/git.h"
#include "util/lookup.h"
#include "util/process.h"
#include "util/regex.h"
#include "util/strings.h"
#include "util/walk.h"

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

// git reading the repository seen from folder, started as every git is (util/git.h), so reading
// a repository starts none of its programs.
util::GitCall gitIn(const std::string& folder, std::initializer_list<std::string_view> args) {
  util::GitCall o;
  for (auto a : args) o.args.emplace_back(a);
  o.folder = folder;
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
std::optional<util::Result<util::ProcessResult>> listing(util::GitCall o, size_t limit) {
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
  auto r = util::runGit(ctx, o);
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

// The hooks git would start from the repository's own git folder (they are programs too, and a
// command as plain as git status starts one: it writes back an index whose file stamps are out of
// date and starts post-index-change), or from a folder in its work tree when the user's settings
// name one relatively. Every entry of that folder counts but the samples git leaves there, which
// it never starts. A hooks folder the user's settings name outside the work tree is theirs.
std::optional<std::string> weighHooks(const std::string& folder) {
  // Asked of git itself, so the user's own core.hooksPath is taken as git takes it.
  util::GitCall o = gitIn(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir", "--git-path", "hooks"});
  o.hooksAsConfigured = true;
  auto asked = util::runGit(util::Context::background(), o);
  if (!asked || asked->timedOut) return cannotRead(failureText(asked));
  // Outside any repository: no hooks folder.
  if (asked->exitCode != 0) return std::nullopt;
  const auto lines = util::split(asked->out, "\n");
  if (lines.size() != 3 || !lines[2].empty()) return cannotRead("git named no single hooks folder");
  const std::string& common = lines[0];
  const std::string& hooks = lines[1];
  if (!placeInside(hooks, common)) {
    auto top = util::runGit(util::Context::background(),
                            gitIn(folder, {"rev-parse", "--path-format=absolute", "--show-toplevel"}));
    if (!top || top->timedOut) return cannotRead(failureText(top));
    std::string root = top->out;
    if (root.ends_with('\n')) root.pop_back();
    if (top->exitCode != 0 || !placeInside(hooks, root)) return std::nullopt;
  }
  const util::DirListing listed = util::listDir(hooks);
  if (!listed.ok() && listed.err != ENOENT && listed.err != ENOTDIR)
    return fmt::format("git could not list the repository's hooks ({}: {}); it runs only with approval",
                       visibleText(hooks), util::errnoText(listed.err));
  std::vector<std::string> names;
  for (const auto& e : listed.entries)
    if (!e.name.ends_with(".sample")) names.push_back(visibleText(e.name));
  if (names.empty()) return std::nullopt;
  std::string shown;
  for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) shown += (i ? ", " : "") + names[i];
  if (names.size() > kNamesShown) shown += ", …";
  return fmt::format("git would start programs the repository keeps as its hooks ({} in {}); it runs only with approval",
                     shown, visibleText(hooks));
}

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
  auto top = util::runGit(util::Context::background(), gitIn(folder, {"rev-parse", "--show-toplevel"}));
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
  if (auto why = weighHooks(folder)) return why;
  return weighNested(folder, depth, walk);
}

// A word bash expands as a pattern names whatever file it matches, a program in the command's
// place included: one whose last part matches git, or git's own programs (git-<name>), is taken as
// naming git.
bool patternNamesGit(std::string_view line) {
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find_first_of(" \t\n;&|()<>`", at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(at, end - at);
    at = end + 1;
    if (word.find_first_of("*?[") == std::string_view::npos) continue;
    const size_t slash = word.rfind('/');
    const std::string last(slash == std::string_view::npos ? word : word.substr(slash + 1));
    if (::fnmatch(last.c_str(), "git", 0) == 0) return true;
    if (size_t dash = last.find('-'); dash != std::string::npos && ::fnmatch(last.substr(0, dash).c_str(), "git", 0) == 0)
      return true;
  }
  return false;
}

// The line without its parameter expansions: $name, ${...}, $@, $*, $#, $?, $$, $!, $-, $0-$9.
std::string withoutExpansions(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '$' || i + 1 >= line.size()) {
      out += line[i];
      continue;
    }
    const char next = line[i + 1];
    if (next == '{') {
      const size_t close = line.find('}', i + 2);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (std::isalpha(static_cast<unsigned char>(next)) || next == '_') {
      size_t end = i + 1;
      while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
      i = end - 1;
    } else if (std::string_view("@*#?$!-").find(next) != std::string_view::npos ||
               std::isdigit(static_cast<unsigned char>(next))) {
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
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

std::optional<std::string> toolRepositoryProgramsReason(const ResolvedCall& call, std::string_view base) {
  const ToolSpec* spec = toolSpecs().byName(call.tool);
  if (spec == nullptr || spec->gitFolders == nullptr) return std::nullopt;
  for (const std::string& folder : spec->gitFolders(call.args, base)) {
    if (!folder.empty() && !util::isDir(folder)) continue;
    Walk walk;
    if (auto why = weigh(folder, 0, walk)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> repositoryProgramsReason(const util::Json& args) {
  const std::string written = commandLine(args);
  if (written.empty()) return std::nullopt;
  // Quotes and backslashes only group and escape: bash runs git for g\it, 'g'it and gi""t.
  // A backslash before a line's end joins the lines (gi\<newline>t is git).
  std::string line;
  for (size_t i = 0; i < written.size(); ++i) {
    const char ch = written[i];
    if (ch == '\\' && i + 1 < written.size() && written[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (ch != '\'' && ch != '"' && ch != '\\') line += ch;
  }
  // git named anywhere as a word of its own: as the program, after env, xargs or a shell's -c,
  // or by a path ending in it; and its own programs by their names (git-status, git-diff).
  static const util::Regex mentionsGit = util::Regex::must(R"((?:^|[^A-Za-z0-9_.\-])git(?:[^A-Za-z0-9_]|$))");
  // An expansion that comes to nothing joins what stands around it (g${x}it, gi$@t): the line is
  // read again without its expansions.
  const std::string joined = withoutExpansions(line);
  if (!mentionsGit.matches(line) && !mentionsGit.matches(joined) && !patternNamesGit(line)) return std::nullopt;
  // The command chooses its own folder or repository, where git finds the user's settings or its
  // own programs, hooks and templates (env --chdir, also as -C in a cluster of env's short options
  // or inside the string its -S splits, unshare's and nsenter's --wd and --root, find -execdir, the
  // folder itself as git's with --bare, a home of its own, --exec-path, --template, a hooks folder
  // or an include given with -c or --config-env): which configuration git reads, and what it
  // starts, is not known from the call.
  static const util::Regex movesFolder = util::Regex::must(
      R"((?:^|[\s;&|(!{])(?:cd|pushd|popd)(?:[\s;&|)]|$)|(?:^|\s)-C(?:\s|$)|--git-dir|--work-tree|)"
      R"((?:^|[\s;&|(!{/])env(?:\s+(?:-u\s*\S+|--unset(?:=|\s+)\S+|--[a-z-]+(?:=\S*)?|[A-Za-z_]\w*=\S*|-[A-Za-z0-9]+))*)"
      R"(\s+(?:-[A-Za-z0-9]*[CS]|--split-string)|)"
      R"((?:^|[\s;&|(!{/])(?:unshare|nsenter)(?:\s+(?:-\S*|\d+))*?\s+(?:--wd|--root|-[A-Za-z]*[wrR])|)"
      R"(--chdir|-(?:exec|ok)dir|--bare|HOME=|--exec-path=|--template|--config-env|(?i:hookspath|include(?:if)?\.)|)"
      R"(GIT_(?:DIR|WORK_TREE|COMMON_DIR|CONFIG|CEILING_DIRECTORIES|DISCOVERY_ACROSS_FILESYSTEM|EXEC_PATH|TEMPLATE_DIR))");
  if (movesFolder.matches(line))
    return std::string(
        "git runs in a folder or repository the command itself chooses (cd, -C, GIT_DIR): which repository "
        "configuration it reads, and what that may start, is not known; it runs only with approval");
  const std::string folder = util::firstText(args, {"cwd", "workdir"});
  Walk walk;
  return weigh(folder, 0, walk);
}

}  // namespace solvaren::tools::shell
