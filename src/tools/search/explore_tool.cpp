/*
 * Surveys a project folder in one call and writes the result as Markdown. Execute picks and checks
 * the folder, lets ExploreWalk gather totals per folder and the names of first-level subfolders,
 * and turns those names into candidate paths for readKeyFiles. The walk must end before the
 * reading starts, since the candidates depend on it. The walk runs through one visitor object,
 * while the key files are read by several threads that share a list and a byte budget under one
 * mutex. The text is put together last and cut to the output limit.
 */
#include "tools/search/explore_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tools/files/paths.h"
#include "util/walk.h"
#include "util/files.h"
#include "util/place.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::search {

namespace {

// Looked up with the result of lowerExt, so entries must be lower case and begin with a dot. A
// file named "Dockerfile" has no dot and is not counted; "web.dockerfile" is.
const std::set<std::string>& exploreSourceExts() {
  static const std::set<std::string> exts = {
      ".go",  ".ts",   ".tsx",  ".js",  ".jsx",   ".py",      ".java", ".rs",         ".c",   ".cpp",
      ".h",   ".css",  ".scss", ".html", ".vue",  ".svelte",  ".rb",   ".php",        ".swift", ".kt",
      ".cs",  ".yaml", ".yml",  ".toml", ".json", ".sql",     ".proto", ".graphql",   ".md",  ".sh",
      ".bat", ".ps1",  ".tf",   ".hcl",  ".dockerfile", ".xml", ".gradle", ".cmake"};
  return exts;
}

// Compared with the bare folder name, case included, at any depth of the walk. The "Excluded" line
// written by Execute is a fixed text and does not follow changes made here.
const std::set<std::string>& exploreSkipDirs() {
  static const std::set<std::string> dirs = {
      ".git",   "node_modules", "vendor", "__pycache__", ".venv", "venv",  "dist",  "build",
      ".idea",  ".vscode",      ".vs",    ".next",       ".nuxt", "target", ".cargo", ".gradle",
      ".cache", ".tox",         "coverage", ".nyc_output", ".terraform", ".eggs"};
  return dirs;
}

// Names tried directly in the explored folder. They come first in the candidate list, so they are
// handed to the readers before those of subfolders and have first call on the byte budget.
const std::vector<std::string>& exploreKeyFiles() {
  static const std::vector<std::string> names = {
      "README.md",       "readme.md",      "README.rst",  "CLAUDE.md",     "package.json",
      "go.mod",          "Cargo.toml",     "pyproject.toml", "pom.xml",    "build.gradle",
      "build.gradle.kts", "Makefile",      "CMakeLists.txt", "docker-compose.yml", "docker-compose.yaml",
      "Dockerfile",      "tsconfig.json",  "angular.json", "nx.json",       ".env.example",
      "CHANGELOG.md",    "TODO.md"};
  return names;
}

// The shorter list is tried in each first-level subfolder, so every name added here costs one more
// open attempt per such folder.
const std::vector<std::string>& exploreSubdirKeyFiles() {
  static const std::vector<std::string> names = {"README.md", "package.json", "go.mod", "Cargo.toml"};
  return names;
}

// From the last "." of the name on, lower-cased; "" without one.
std::string lowerExt(std::string_view name) {
  // "Main.CPP" gives ".cpp", "a.tar.gz" gives ".gz", and a name with only a leading dot, such as
  // ".env", is its own extension.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return util::asciiLower(name.substr(dot));
}

// Collects counts during walkTree; Execute reads the public fields once the walk has returned.
// There is no locking in it, so one object serves one walk on one thread.
class ExploreWalk final : public util::WalkVisitor {
 public:
  ExploreWalk(const util::Context& ctx, std::string root) : ctx_(ctx), root_(std::move(root)) {}

  util::WalkAction visit(const util::WalkEntry& e) override {
    // Checked at every entry so that a long walk ends soon after the context does. The totals
    // gathered up to then stay in place.
    if (ctx_.done()) {
      stoppedErr = ctx_.err();
      return util::WalkAction::Stop;
    }
    std::string rel = relative(e.path);
    if (e.isDir) {
      if (exploreSkipDirs().contains(std::string(e.name))) return util::WalkAction::SkipDir;
      // Keeps first-level folders only: "src" is stored, "src/core" is not, and "." is the root
      // itself.
      if (rel != "." && rel.find('/') == std::string::npos) subdirs.push_back(rel);
      return util::WalkAction::Continue;
    }
    std::string ext = lowerExt(e.name);
    // The program's secret files are left out before any counting, so neither their number nor
    // their size shows in the totals.
    if (util::isProgramSecretPath(util::absPath(e.path))) return util::WalkAction::Continue;
    // Past the file limit the walk goes on instead of stopping, so first-level folders met later
    // still reach subdirs and their key files are still tried.
    if (ext.empty() || !exploreSourceExts().contains(ext) || totalFiles >= kExploreMaxFiles) {
      return util::WalkAction::Continue;
    }
    // Comes after the cheap name tests, so only files that will be counted cost a stat. A file
    // that cannot be examined is skipped and leaves no trace in the counts.
    auto st = util::statEntry(e);
    if (!st) return util::WalkAction::Continue;
    size_t slash = rel.rfind('/');
    // "src/core/a.cpp" is booked under "src/core", and a file in the root under ".". Counts are
    // not added to parent folders.
    std::string key = slash == std::string::npos ? "." : rel.substr(0, slash);
    dirStats& d = stats[key];
    d.FileCount++;
    d.TotalBytes += st->st_size;
    d.Extensions[ext]++;
    totalFiles++;
    totalBytes += st->st_size;
    return util::WalkAction::Continue;
  }

  std::map<std::string, dirStats> stats;
  std::vector<std::string> subdirs;
  int64_t totalFiles = 0;
  int64_t totalBytes = 0;
  std::optional<util::Error> stoppedErr;

 private:
  std::string relative(std::string_view path) const {
    // Expects a path that begins with root_, as it cuts by length. With root "/p" the path
    // "/p/src/a.c" becomes "src/a.c". With root "/" the cut already removes the slash, hence the
    // test before removing one.
    if (path == root_) return ".";
    std::string_view rel = path.substr(root_.size());
    if (rel.starts_with("/")) rel.remove_prefix(1);
    return util::replaceAll(rel, "\\", "/");
  }

  // Held by reference, so the context must outlive the walk.
  const util::Context& ctx_;
  std::string root_;
};

// The first max bytes of the key file rel beneath root: a link inside the folder is followed
// (CLAUDE.md -> AGENTS.md), one that leads out is not, nor a secret of the program; only a
// regular file is read (a FIFO named README would hold the call forever). None when it cannot be
// read.
std::optional<std::string> readKeyFile(const std::string& root, const std::string& rel, size_t max) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer. The type is then
  // tested on the open descriptor, so the file tested is the file read.
  auto fd = util::openBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out(max, '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until max bytes or the end of the file. An
  // interrupted read is tried again; another error ends the loop and keeps what was read so far.
  while (got < max) {
    ssize_t n = ::read(fd->get(), out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Reads the candidate key files with a few readers at a time; the byte budget is checked when a
// reader starts and added to when it ends.
std::vector<keyFile> readKeyFiles(const std::string& root, const std::vector<std::string>& candidates) {
  std::vector<keyFile> found;
  std::mutex mu;  // guards found and budget
  size_t budget = 0;
  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (;;) {
      // The atomic counter hands each index to exactly one reader, so no file is read twice and no
      // lock is needed to share out the work.
      size_t i = next.fetch_add(1);
      if (i >= candidates.size()) return;
      {
        std::lock_guard lock(mu);
        // The lock is dropped before the file is read, so readers already past this test still add
        // their files after the budget is used up. The total can therefore end somewhat above
        // kExploreKeyBudget.
        if (budget >= kExploreKeyBudget) continue;
      }
      // One byte more than is kept: a file of 2000 bytes comes back whole, while 2001 bytes show
      // that there is more and that the truncation mark is due.
      auto data = readKeyFile(root, candidates[i], kExploreKeyFileBytes + 1);
      if (!data || data->empty()) continue;
      std::string content = std::move(*data);
      if (content.size() > kExploreKeyFileBytes) {
        content = std::string(util::cutBytes(content, kExploreKeyFileBytes)) + "\n... [truncated]";
      }
      std::lock_guard lock(mu);
      budget += content.size();
      found.push_back(keyFile{candidates[i], std::move(content)});
    }
  };
  {
    // The inner scope matters: leaving it destroys the jthreads, which joins them. Only after that
    // may found be sorted and returned without the mutex.
    std::vector<std::jthread> pool;
    int n = static_cast<int>(std::min<size_t>(kExploreReaders, candidates.size()));
    for (int t = 0; t < n; ++t) pool.emplace_back(reader);
  }
  // Readers finish in no fixed order; sorting by path gives the same listing for the same files.
  std::sort(found.begin(), found.end(), [](const keyFile& a, const keyFile& b) { return a.RelPath < b.RelPath; });
  return found;
}

// Counts characters instead of bytes, so a name with accented letters gets the right number of
// spaces. A name already at the width or beyond is returned unchanged.
std::string padRunes(std::string s, size_t width) {
  size_t n = util::runeCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

}  // namespace

ExploreTool::ExploreTool() : BasicTool("Explore") {}

util::Result<Result> ExploreTool::Execute(const util::Context& ctx, const Params& params) {
  std::string dir;
  // The first key with a non-empty string wins, so an explicit path goes before the workspace
  // root. An empty string counts as absent and the next key is tried.
  for (const char* key : {"path", "dir", "directory", "_workspace_root"}) {
    if (auto v = paramString(params, key); v && !v->empty()) {
      dir = *v;
      break;
    }
  }
  if (dir.empty()) {
    dir = util::currentDir();
    if (dir.empty()) return Result::failure("path required");
  }
  dir = util::cleanPath(files::expandHome(dir));
  // The folder is the judged place, walked from a descriptor opened as such (no link, beneath
  // the confinement, never one of the program's secret folders).
  struct stat st;
  {
    auto probe = util::openPlace(dir, O_PATH);
    if (!probe) return Result::failure("path not found: " + dir);
    const bool seen = ::fstat(*probe, &st) == 0;
    ::close(*probe);
    if (!seen) return Result::failure("path not found: " + dir);
  }
  if (!S_ISDIR(st.st_mode)) return Result::failure("not a directory: " + dir);

  // The visitor and the walk get the same cleaned string, because relative() removes the root by
  // its length.
  ExploreWalk walk(ctx, dir);
  util::walkTree(dir, walk, util::WalkOptions{.place = true});
  // A cancelled walk is not a failure: the overview is written from what was counted so far. Any
  // other end of the context, such as a deadline, is reported as an error.
  if (walk.stoppedErr && !walk.stoppedErr->is(util::ErrorCode::Canceled)) {
    return Result::failure("walk error: " + walk.stoppedErr->message);
  }

  // With three first-level folders the list holds 22 root names plus 3 times 4, so 34 candidates;
  // most projects have few of them, and missing ones are dropped by the readers.
  std::vector<std::string> candidates = exploreKeyFiles();
  for (const auto& sub : walk.subdirs) {
    for (const auto& name : exploreSubdirKeyFiles()) candidates.push_back(sub + "/" + name);
  }
  std::vector<keyFile> keys = readKeyFiles(dir, candidates);

  std::string out = fmt::format("## Project: {}\n\n", util::replaceAll(dir, "\\", "/"));
  // The directory number is that of folders directly holding counted files, so folders with only
  // subfolders are not in it.
  out += fmt::format("**{} source files** in **{} directories** ({:.1f} MB)\n\n", walk.totalFiles, walk.stats.size(),
                     static_cast<double>(walk.totalBytes) / 1048576.0);
  out += "Excluded: .git, node_modules, vendor, dist, build, __pycache__, .venv, target, IDE dirs\n\n";
  out += "### Directory Tree\n\n```\n";
  // The map is ordered by path and the indent follows the slashes: "src" has none, "src/core" gets
  // two spaces and is shown as "core/".
  for (const auto& [key, d] : walk.stats) {
    size_t depth = static_cast<size_t>(std::count(key.begin(), key.end(), '/'));
    std::string name = key == "." ? "./" : key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1) + "/";
    std::vector<std::string> exts;
    for (const auto& [ext, n] : d.Extensions) exts.push_back(fmt::format("{}{}", n, ext));
    std::sort(exts.begin(), exts.end());
    out += fmt::format("{}{} {:3} files ({})\n", std::string(depth * 2, ' '), padRunes(name, 28), d.FileCount,
                       util::join(exts, ", "));
  }
  out += "```\n\n";
  if (!keys.empty()) {
    out += fmt::format("### Key Files ({} found)\n\n", keys.size());
    for (const auto& k : keys) out += fmt::format("**{}**\n```\n{}\n```\n\n", k.RelPath, k.Content);
  } else {
    out += "### Key Files\n\n_No key files found (README.md, go.mod, package.json, etc.)_\n\n";
  }
  // The key files stand last in the text, so they are the first to be lost to the cut, and the
  // summary at the top stays.
  if (out.size() > kExploreMaxOutput) {
    out = std::string(util::cutBytes(out, kExploreMaxOutput)) + "\n\n... [output truncated at 15000 chars]";
  }
  return Result::ok(std::move(out));
}

}  // namespace solvaren::tools::search
