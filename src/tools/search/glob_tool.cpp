#include "tools/search/glob_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "tools/files/fs_tools.h"
#include "tools/files/paths.h"
#include "util/walk.h"
#include "tools/search/glob_match.h"
#include "util/files.h"
#include "util/place.h"
#include "util/strings.h"

namespace solvaren::tools::search {

namespace {

constexpr int64_t kGlobDefaultMax = 200;
constexpr int64_t kLSDefaultMax = 100;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct tm localTm(const struct stat& st) {
  struct tm t {};
  time_t secs = st.st_mtim.tv_sec;
  localtime_r(&secs, &t);
  return t;
}

// The path of a walked entry relative to the searched folder.
std::string_view relativeTo(std::string_view root, std::string_view path) {
  if (path == root) return ".";
  std::string_view rel = path.substr(root.size());
  if (rel.starts_with("/")) rel.remove_prefix(1);
  return rel;
}

// The paths found so far, as the output's lines: each path followed by "\n", and where each
// one starts (a name may hold a line break itself).
struct Found {
  std::string text;
  std::vector<size_t> starts;
  size_t size() const { return starts.size(); }
  std::string_view at(size_t i) const {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    return std::string_view(text).substr(starts[i], end - starts[i] - 1);
  }
  void add(std::string_view path) {
    starts.push_back(text.size());
    text.append(path);
    text += '\n';
  }
};

class GlobWalk final : public util::WalkVisitor {
 public:
  GlobWalk(const util::Context& ctx, std::string root, const GlobMatcher& matcher, int64_t max, Found& results,
           std::unordered_set<std::string>* taken)
      : ctx_(ctx), root_(std::move(root)), matcher_(matcher), max_(max), results_(results), taken_(taken) {}

  util::WalkAction visit(const util::WalkEntry& e) override {
    if (ctx_.done()) {
      cut = true;
      return util::WalkAction::Stop;
    }
    if (e.isDir) {
      const auto& skip = globSkipDirs();
      if (std::find(skip.begin(), skip.end(), e.name) != skip.end()) return util::WalkAction::SkipDir;
      return util::WalkAction::Continue;
    }
    // The program's own secret files are never part of a result. A walked path is the folder
    // joined with plain names: cleaned already when the folder is absolute.
    if (util::isProgramSecretPath(util::isAbsPath(e.path) ? e.path : std::string_view(util::absPath(e.path))))
      return util::WalkAction::Continue;
    std::string_view rel = relativeTo(root_, e.path);
    if (matcher_.matches(rel) || matcher_.matches(e.name)) {
      // One walk meets each path once: only a later pattern's walk needs the set of taken paths.
      if (taken_ == nullptr || taken_->emplace(rel).second) results_.add(rel);
    }
    if (static_cast<int64_t>(results_.size()) >= max_) {
      full = true;
      return util::WalkAction::Stop;
    }
    return util::WalkAction::Continue;
  }

  bool cut = false;
  bool full = false;

 private:
  const util::Context& ctx_;
  std::string root_;
  const GlobMatcher& matcher_;
  int64_t max_;
  Found& results_;
  std::unordered_set<std::string>* taken_;  // null for the first pattern
};

std::string lsLine(const struct stat& st, const std::string& name, bool longDate) {
  struct tm t = localTm(st);
  std::string when = longDate ? fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                                            t.tm_mday, t.tm_hour, t.tm_min)
                              : fmt::format("{} {:02} {:02}:{:02}", kMonths[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min);
  return fmt::format("{} {:8} {} {}", files::modeString(st.st_mode), static_cast<int64_t>(st.st_size), when, name);
}

}  // namespace

const std::vector<std::string>& globSkipDirs() {
  static const std::vector<std::string> names = {".git", "node_modules", "vendor", "__pycache__", ".venv",
                                                 "venv", "dist",         "build",  ".idea"};
  return names;
}

GlobTool::GlobTool(util::Duration timeout)
    : BasicTool("Glob"),
      timeout_(timeout) {}

util::Result<Result> GlobTool::Execute(const util::Context& ctx, const Params& params) {
  std::vector<std::string> patterns;
  if (auto p = paramString(params, "pattern"); p && !p->empty()) {
    patterns.push_back(*p);
  } else if (const util::Json* list = paramArray(params, "patterns")) {
    for (const auto& v : *list) {
      if (v.is_string()) patterns.push_back(v.get<std::string>());
    }
  }
  if (patterns.empty()) return util::fail("pattern or patterns is required");

  std::string folder = ".";
  if (auto f = paramString(params, "folder"); f && !f->empty()) {
    folder = *f;
  } else if (auto p = paramString(params, "path"); p && !p->empty()) {
    folder = *p;
  }
  if (folder == "/") return Result::failure("Cannot search from root. Specify a directory.");
  folder = files::expandHome(folder);
  // The folder is the judged place, walked from a descriptor opened as such (no link, beneath
  // the confinement, never one of the program's secret folders).
  if (auto probe = util::openPlace(folder, O_PATH); !probe) {
    if (probe.error() == ENOENT) return Result::failure("Path not found: " + folder);
    return Result::failure(files::fsError("open", folder, probe.error()).text);
  } else {
    ::close(*probe);
  }

  // A limit of none or fewer is no limit anyone could mean: the default.
  int64_t max = paramInt(params, "max_results").value_or(kGlobDefaultMax);
  if (max <= 0) max = kGlobDefaultMax;
  auto [dctx, release] = util::Context::withTimeout(ctx, timeout_);
  Found results;
  // Paths found by the patterns walked so far, relative to the folder (the same folder for every
  // pattern, so equal relative paths are the same file); made when a second pattern is walked.
  std::unordered_set<std::string> taken;
  bool walked = false;
  bool full = false;
  for (const auto& pattern : patterns) {
    if (full) break;
    if (pattern.starts_with("!")) continue;
    if (walked && taken.empty()) {
      for (size_t i = 0; i < results.size(); ++i) taken.emplace(results.at(i));
    }
    GlobMatcher matcher(pattern);
    GlobWalk walk(dctx, folder, matcher, max, results, walked ? &taken : nullptr);
    walked = true;
    util::walkTree(folder, walk, util::WalkOptions{.place = true});
    full = walk.full;
    if (walk.cut) break;
  }
  release();
  if (results.size() == 0) return Result::ok("No files found");
  std::string out = std::move(results.text);
  out.pop_back();  // no break after the last path
  if (static_cast<int64_t>(results.size()) >= max) out += fmt::format("\n... (showing first {} files)", max);
  return Result::ok(std::move(out));
}

FindTool::FindTool() : BasicTool("Find") {}

util::Result<Result> FindTool::Execute(const util::Context& ctx, const Params& params) {
  Params call = params.is_object() ? params : Params::object();
  if (auto name = paramString(params, "name")) call["pattern"] = "**/" + *name;
  if (auto dir = paramString(params, "dir")) call["path"] = *dir;
  return glob.Execute(ctx, call);
}

SmartLSTool::SmartLSTool() : BasicTool("LS") {}

util::Result<Result> SmartLSTool::Execute(const util::Context&, const Params& params) {
  std::string path = paramString(params, "path").value_or(".");
  if (path.empty()) path = ".";
  if (path == "/") return Result::failure("Cannot list root. Specify a directory.");
  path = files::expandHome(path);
  // The folder is the judged place: opened as such (no link, beneath the confinement, never one
  // of the program's secrets), and each entry is examined relative to it.
  struct stat st;
  {
    auto probe = util::openPlace(path, O_PATH);
    if (!probe) {
      if (probe.error() == ENOENT) return Result::failure("Path not found: " + path);
      return Result::failure(files::fsError("stat", path, probe.error()).text);
    }
    const int err = ::fstat(*probe, &st) == 0 ? 0 : errno;
    ::close(*probe);
    if (err != 0) return Result::failure(files::fsError("stat", path, err).text);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (util::isProgramSecretPath(util::absPath(path))) return Result::failure(files::fsError("stat", path, EACCES).text);
    return Result::ok(lsLine(st, util::baseName(path), true));
  }

  bool hidden = paramBool(params, "hidden").value_or(false);
  int64_t max = paramInt(params, "max").value_or(kLSDefaultMax);
  if (max <= 0) max = kLSDefaultMax;
  std::vector<std::string> dirs, others;
  int64_t shown = 0;
  struct Lister final : util::WalkVisitor {
    std::function<util::WalkAction(const util::WalkEntry&)> each;
    int listErr = 0;
    util::WalkAction visit(const util::WalkEntry& e) override { return e.depth == 0 ? util::WalkAction::Continue : each(e); }
    util::WalkAction listFailed(const util::WalkEntry&, int err) override {
      listErr = err;
      return util::WalkAction::Stop;
    }
  } lister;
  lister.each = [&](const util::WalkEntry& e) {
    const std::string name(e.name);
    if (shown >= max) return util::WalkAction::Stop;
    if (name.starts_with(".") && !hidden) return util::WalkAction::SkipDir;
    if (util::isProgramSecretPath(util::absPath(util::childPath(path, name)))) return util::WalkAction::SkipDir;
    struct stat est;
    if (::fstatat(e.dirFd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) return util::WalkAction::SkipDir;
    if (S_ISDIR(est.st_mode)) {
      dirs.push_back(lsLine(est, name + "/", false));
    } else {
      others.push_back(lsLine(est, name, false));
    }
    ++shown;
    return util::WalkAction::SkipDir;  // one level only
  };
  if (!util::walkTree(path, lister, util::WalkOptions{.place = true})) {
    return Result::failure(files::fsError("open", path, ENOENT).text);
  }
  if (lister.listErr != 0) return Result::failure(files::fsError("open", path, lister.listErr).text);
  std::string out;
  for (const auto& l : dirs) out += l + "\n";
  for (const auto& l : others) out += l + "\n";
  out = std::string(util::trimSpace(out));
  if (shown >= max) out += fmt::format("\n... (showing first {} entries)", max);
  return Result::ok(std::move(out));
}

}  // namespace solvaren::tools::search
