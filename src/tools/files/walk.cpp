/*
 * Walks a folder tree by recursion and reports each entry to a visitor before the contents below
 * it. walkTree visits the root, then walkChildren lists one folder through listDir, visits its
 * entries and calls itself for the folders that the visitor did not skip. The visitor's answers
 * steer the walk, and a Stop travels back up as false. A listing is complete and its handle closed
 * before the first child is visited, so deep trees do not pile up open handles.
 */
#include "tools/files/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/files.h"

namespace solvaren::tools::files {

namespace {

// The name is copied because readdir may overwrite its entry on the next call.
struct Child {
  std::string name;
  unsigned char type;
};

// The entries of one folder sorted by name; the error number when it cannot be listed.
int listDir(const std::string& path, std::vector<Child>& out) {
  DIR* d = ::opendir(path.c_str());
  // An errno of 0 becomes EIO, since the caller reads 0 as success.
  if (d == nullptr) return errno == 0 ? EIO : errno;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(Child{std::string(n), e->d_type});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return 0;
}

// Returns false when the walk is to stop.
bool walkChildren(const WalkEntry& self, int depth, WalkVisitor& visitor) {
  std::string dir(self.path);
  std::vector<Child> children;
  if (int err = listDir(dir, children); err != 0) return visitor.listFailed(self, err) != WalkAction::Stop;
  for (const auto& c : children) {
    std::string path = childPath(dir, c.name);
    WalkEntry e;
    e.path = path;
    e.name = c.name;
    e.depth = depth;
    unsigned char type = c.type;
    // Some file systems leave the type unknown. lstat does not follow links, so a link to a folder
    // stays a link and is not entered.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    e.isDir = type == DT_DIR;
    e.isSymlink = type == DT_LNK;
    e.isRegular = type == DT_REG;
    WalkAction a = visitor.visit(e);
    if (a == WalkAction::Stop) return false;
    if (e.isDir && a != WalkAction::SkipDir) {
      bool go = walkChildren(e, depth + 1, visitor);
      // Runs before the stop is passed up, so an entered folder gets its leave even when the walk
      // ends inside it.
      visitor.leave(e);
      if (!go) return false;
    }
  }
  return true;
}

}  // namespace

std::string childPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// stat follows a link at the root, so a linked folder is entered.
bool walkTree(const std::string& root, WalkVisitor& visitor) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    // A dangling link is still an entry of its own.
    if (::lstat(root.c_str(), &st) != 0) return false;
  }
  std::string name = util::baseName(root);
  WalkEntry e;
  e.path = root;
  e.name = name;
  e.isDir = S_ISDIR(st.st_mode);
  e.isSymlink = S_ISLNK(st.st_mode);
  e.isRegular = S_ISREG(st.st_mode);
  WalkAction a = visitor.visit(e);
  if (a == WalkAction::Stop || !e.isDir || a == WalkAction::SkipDir) return true;
  walkChildren(e, 1, visitor);
  visitor.leave(e);
  return true;
}

}  // namespace solvaren::tools::files
