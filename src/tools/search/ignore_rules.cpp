/*
 * Turns ignore-file lines into globs and decides whether a path is ignored, whitelisted or not
 * mentioned. IgnoreFile compiles one file's lines and tests paths against them; IgnoreStack holds
 * such files for a chain of folders, outermost first, and weighs their answers by kind and depth.
 * Its constructor loads the folders above the searched one but not that folder itself, so a walker
 * has to push each folder before asking about its entries and pop it on leaving. An ignore file
 * that is absent or cannot be opened gives no rules.
 */
#include "tools/search/ignore_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "tools/files/paths.h"
#include "util/files.h"
#include "util/place.h"
#include "util/strings.h"

namespace solvaren::tools::search {

namespace {

constexpr size_t kMaxIgnoreFileBytes = 16 << 20;

// A FIFO or a device named like an ignore file is passed over, never waited on.
std::string readSmallFile(const std::string& path) {
  auto data = files::readRegularPrefix(path, kMaxIgnoreFileBytes);
  return data ? *data : std::string();
}

// The bytes of a small regular file reached from the open folder dirFd through the names given,
// each opened relative to the one before with no link followed; "" when there is none.
std::string readSmallAt(int dirFd, std::initializer_list<const char*> names) {
  // cur holds each opened descriptor in turn: the previous one is closed once the next open has
  // been tried, while dirFd stays the caller's to close. O_NONBLOCK keeps a FIFO from holding the
  // open, and the fstat check then passes it over.
  int cur = dirFd;
  std::string out;
  size_t i = 0;
  for (const char* name : names) {
    const bool last = ++i == names.size();
    auto fd = util::openEntryAt(cur, name, last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY);
    if (cur != dirFd) ::close(cur);
    if (!fd) return out;
    cur = *fd;
  }
  struct stat st;
  if (::fstat(cur, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(cur, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || out.size() + static_cast<size_t>(n) > kMaxIgnoreFileBytes) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  if (cur != dirFd) ::close(cur);
  return out;
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// skip tells apart the two ways of giving no rule: true for a comment or blank line, false for a
// glob that does not compile, which parse passes over and fromLines reports. For example,
// "!/build/" becomes the glob "build" with whitelist and dirOnly set, anchored by its leading
// slash.
util::Result<IgnoreFile::Rule> IgnoreFile::compileLine(std::string_view line, bool& skip) {
  skip = false;
  if (line.starts_with("#")) {
    skip = true;
    return util::fail("comment");
  }
  // After an escaped space the end is kept, since that space belongs to the name.
  if (!line.ends_with("\\ ")) line = trimEnd(line);
  if (line.empty()) {
    skip = true;
    return util::fail("empty");
  }
  bool whitelist = false;
  bool absolute = false;
  if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
    absolute = line.starts_with("/");
  } else {
    if (line.starts_with("!")) {
      whitelist = true;
      line.remove_prefix(1);
    }
    if (line.starts_with("/")) {
      line.remove_prefix(1);
      absolute = true;
    }
  }
  bool dirOnly = false;
  if (line.ends_with("/")) {
    dirOnly = true;
    line.remove_suffix(1);
    if (line.ends_with("\\")) line.remove_suffix(1);
  }
  std::string glob(line);
  // A line without a slash matches a name at any depth; one with a slash is anchored here.
  if (!absolute && glob.find('/') == std::string::npos && !glob.starts_with("**/") && glob != "**") {
    glob = "**/" + glob;
  }
  // "dir/**" means what is inside the folder, not the folder itself.
  if (glob.ends_with("/**")) glob += "/*";
  auto compiled = ByteGlob::compile(glob);
  if (!compiled) return std::unexpected(compiled.error());
  return Rule{std::move(*compiled), whitelist, dirOnly};
}

IgnoreFile IgnoreFile::parse(std::string root, std::string_view text) {
  IgnoreFile f;
  f.root_ = std::move(root);
  // strip takes a leading "./" off candidate paths, so the root must lose its own or it would no
  // longer be their prefix.
  if (f.root_.starts_with("./")) f.root_ = f.root_.substr(2);
  for (const auto& line : util::split(text, "\n")) {
    bool skip = false;
    auto rule = compileLine(line, skip);
    if (!rule) continue;
    f.whitelists_ += rule->whitelist;
    f.rules_.push_back(std::move(*rule));
  }
  return f;
}

util::Result<IgnoreFile> IgnoreFile::fromLines(std::string root, const std::vector<std::string>& lines) {
  IgnoreFile f;
  f.root_ = std::move(root);
  for (const auto& line : lines) {
    bool skip = false;
    auto rule = compileLine(line, skip);
    if (!rule) {
      if (skip) continue;
      return util::fail("invalid glob " + line + ": " + rule.error().message);
    }
    f.whitelists_ += rule->whitelist;
    f.rules_.push_back(std::move(*rule));
  }
  return f;
}

// With root "/a/b", "/a/b/src/x.c" becomes "src/x.c"; a path that does not start with the root is
// matched as it stands.
std::string_view IgnoreFile::strip(std::string_view path) const {
  if (path.starts_with("./")) path.remove_prefix(2);
  // A bare file name keeps all of itself; otherwise the root is a plain prefix of the path.
  if (!root_.empty() && root_ != "." && path.find('/') != std::string_view::npos && path.starts_with(root_)) {
    path.remove_prefix(root_.size());
    if (path.starts_with("/")) path.remove_prefix(1);
  }
  return path;
}

// Going backwards lets the last matching line win: after "*.log" and "!keep.log", keep.log is
// whitelisted and other .log files are ignored. Only the path itself is tested, not the folders
// above it, so "build/" does not match build/x.o; the caller has to leave out the ignored folder
// as a whole.
IgnoreMatch IgnoreFile::match(std::string_view path, bool isDir) const {
  if (rules_.empty()) return IgnoreMatch::None;
  std::string_view rel = strip(path);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    if (it->glob.matches(rel)) return it->whitelist ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreStack::DirRules IgnoreStack::loadAt(const std::string& absDir, const std::span<const std::string_view>* names,
                                          int dirFd) {
  DirRules r;
  r.dir = absDir;
  auto listed = [&](std::string_view name) {
    return names == nullptr || std::find(names->begin(), names->end(), name) != names->end();
  };
  struct stat gitSt;
  // gitSt is filled only when hasGit is true, so the S_ISDIR test below must come after hasGit. A
  // .git that is a plain file, as in a linked worktree, still marks a repository but has no
  // info/exclude beneath it.
  r.hasGit = listed(".git") && ::fstatat(dirFd, ".git", &gitSt, 0) == 0;
  auto rules = [&](const char* name) {
    if (!listed(name)) return IgnoreFile();
    return IgnoreFile::parse(absDir, readSmallAt(dirFd, {name}));
  };
  r.rgignore = rules(".rgignore");
  r.ignore = rules(".ignore");
  r.gitignore = rules(".gitignore");
  if (r.hasGit && S_ISDIR(gitSt.st_mode)) r.gitExclude = IgnoreFile::parse(absDir, readSmallAt(dirFd, {".git", "info", "exclude"}));
  return r;
}

IgnoreStack::DirRules IgnoreStack::load(const std::string& absDir, const std::span<const std::string_view>* names,
                                        int dirFd) {
  DirRules r;
  r.dir = absDir;
  if (dirFd >= 0) return loadAt(absDir, names, dirFd);
  // A name the listing does not hold is not there to examine.
  auto listed = [&](std::string_view name) {
    return names == nullptr || std::find(names->begin(), names->end(), name) != names->end();
  };
  struct stat gitSt;
  std::string git = util::joinPath(absDir, ".git");
  r.hasGit = listed(".git") && ::stat(git.c_str(), &gitSt) == 0;
  auto rules = [&](std::string_view name) {
    if (!listed(name)) return IgnoreFile();
    std::string p = util::joinPath(absDir, std::string(name));
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return IgnoreFile();
    return IgnoreFile::parse(absDir, readSmallFile(p));
  };
  r.rgignore = rules(".rgignore");
  r.ignore = rules(".ignore");
  r.gitignore = rules(".gitignore");
  if (r.hasGit && S_ISDIR(gitSt.st_mode)) {
    std::string exclude = util::joinPath(git, "info", "exclude");
    struct stat st;
    if (::stat(exclude.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      r.gitExclude = IgnoreFile::parse(absDir, readSmallFile(exclude));
    }
  }
  return r;
}

IgnoreStack::IgnoreStack(const std::string& absRoot) {
  std::vector<std::string> parents;
  // For "/a/b/c" this collects "/a/b", "/a" and "/", and the reversed loop pushes them from "/"
  // down so that the deepest ends on top. The comparison with absRoot keeps "/" out when it is
  // itself the searched folder.
  for (std::string d = util::dirName(absRoot); ; d = util::dirName(d)) {
    parents.push_back(d);
    if (d == "/" || d == ".") break;
  }
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    if (*it != absRoot) push(*it);
  }
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    config = util::joinPath(x, "git", "ignore");
  } else {
    config = util::joinPath(util::homeDir(), ".config", "git", "ignore");
  }
  struct stat st;
  // Parsed against absRoot, so anchored lines of the global file start at the searched folder.
  if (::stat(config.c_str(), &st) == 0 && S_ISREG(st.st_mode)) global_ = IgnoreFile::parse(absRoot, readSmallFile(config));
}

void IgnoreStack::push(const std::string& absDir) {
  stack_.push_back(load(absDir, nullptr, -1));
  gitDirs_ += stack_.back().hasGit;
}

void IgnoreStack::push(const std::string& absDir, std::span<const std::string_view> names, int dirFd) {
  stack_.push_back(load(absDir, &names, dirFd));
  gitDirs_ += stack_.back().hasGit;
}

// Needs an earlier push to undo. The count is lowered first, while the folder's hasGit can still
// be read.
void IgnoreStack::pop() {
  gitDirs_ -= stack_.back().hasGit;
  stack_.pop_back();
}

// Each kind of file is settled on its own, deepest folder first; then the kinds rank .rgignore,
// .ignore, .gitignore, .git/info/exclude and the global file. With "!gen.txt" in /r/.ignore and
// "gen.txt" in /r/sub/.gitignore, /r/sub/gen.txt is therefore whitelisted, although the second
// file lies deeper.
IgnoreMatch IgnoreStack::matched(const std::string& absPath, bool isDir) const {
  bool anyGit = gitDirs_ > 0;
  bool sawGit = false;
  IgnoreMatch custom = IgnoreMatch::None, ignore = IgnoreMatch::None, gi = IgnoreMatch::None,
              exclude = IgnoreMatch::None;
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (custom == IgnoreMatch::None) custom = it->rgignore.match(absPath, isDir);
    if (ignore == IgnoreMatch::None) ignore = it->ignore.match(absPath, isDir);
    if (anyGit && !sawGit && gi == IgnoreMatch::None) gi = it->gitignore.match(absPath, isDir);
    if (anyGit && !sawGit && exclude == IgnoreMatch::None) exclude = it->gitExclude.match(absPath, isDir);
    // Set only after this folder's own git rules were asked, so the repository's top folder still
    // counts while .gitignore files above it do not.
    sawGit = sawGit || it->hasGit;
  }
  for (IgnoreMatch m : {custom, ignore, gi, exclude}) {
    if (m != IgnoreMatch::None) return m;
  }
  if (anyGit) return global_.match(absPath, isDir);
  return IgnoreMatch::None;
}

}  // namespace solvaren::tools::search
