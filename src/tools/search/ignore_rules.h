// Which files a recursive content search passes over, by the rules ripgrep applies: ignore files
// (.rgignore, .ignore, and inside a git repository .gitignore, .git/info/exclude and the user's
// global git ignore file), in the searched folder, below it and in the folders above it; the
// deepest file that has a matching line decides, and the last matching line of a file wins.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/search/glob_match.h"

namespace solvaren::tools::search {

enum class IgnoreMatch { None, Ignore, Whitelist };

// The lines of one ignore file (or a list of globs), matched against paths relative to root.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  // root: the folder the lines are relative to ("" keeps candidate paths as given). Invalid
  // lines are passed over.
  static IgnoreFile parse(std::string root, std::string_view text);
  // One gitignore line per glob; fails on the first invalid one.
  static util::Result<IgnoreFile> fromLines(std::string root, const std::vector<std::string>& lines);

  IgnoreMatch match(std::string_view path, bool isDir) const;
  bool empty() const { return rules_.empty(); }
  size_t whitelistCount() const { return whitelists_; }
  size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    ByteGlob glob;
    bool whitelist;
    bool dirOnly;
  };
  static util::Result<Rule> compileLine(std::string_view line, bool& skip);
  std::string_view strip(std::string_view path) const;

  std::string root_;
  std::vector<Rule> rules_;
  size_t whitelists_ = 0;
};

// The ignore files of every folder from the file system root down to the folder being walked.
class IgnoreStack {
 public:
  // Loads the rules of the folders above absRoot and of the user's global git ignore file.
  explicit IgnoreStack(const std::string& absRoot);
  void push(const std::string& absDir);
  // The same for a folder whose entries' names are known: only the names present are examined,
  // and when the folder is open (dirFd) its ignore files are opened relative to it, no link
  // followed.
  void push(const std::string& absDir, std::span<const std::string_view> names, int dirFd = -1);
  void pop();
  // absPath lies directly in the folder on top of the stack.
  IgnoreMatch matched(const std::string& absPath, bool isDir) const;

 private:
  struct DirRules {
    std::string dir;
    bool hasGit = false;
    IgnoreFile rgignore, ignore, gitignore, gitExclude;
  };
  // names: the folder's entries when known (null: every ignore file is looked for).
  static DirRules load(const std::string& absDir, const std::span<const std::string_view>* names, int dirFd);
  static DirRules loadAt(const std::string& absDir, const std::span<const std::string_view>* names, int dirFd);

  std::vector<DirRules> stack_;
  IgnoreFile global_;
  int gitDirs_ = 0;  // folders of the stack that hold a .git entry
};

}  // namespace solvaren::tools::search
