/*
 * Opens, creates and removes folders relative to open descriptors, refusing or unlinking symbolic
 * links at the steps it guards instead of following them. DirFd owns one descriptor and closes it;
 * the opening functions return one, and each further step goes through it, so a path changed
 * meanwhile cannot redirect the work. Removal empties a tree depth first, carries on past failures
 * and reports the first. Errors hold the step, the path and the system's reason.
 */
#include "skills/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/files.h"
#include "util/strings.h"

namespace solvaren::skills {
namespace {

// Deeper trees than this are not removed (each level holds one descriptor while its contents
// go); no skill folder comes near it.
constexpr int kMaxRemoveDepth = 200;

// A missing path is marked NotFound so that callers can tell it by code and not by text.
util::Error sysFail(std::string_view step, const std::string& path, int err) {
  return util::Error(fmt::format("{} {}: {}", step, path, errnoText(err)),
                     err == ENOENT ? util::ErrorCode::NotFound : util::ErrorCode::None);
}

// Why openat with O_NOFOLLOW|O_DIRECTORY refused name: a link, something else, or errno.
util::Error refusedFolder(int dirfd, const std::string& name, const std::string& path, int err) {
  struct stat st;
  // Systems differ in whether a link gives ELOOP or ENOTDIR here, so the entry itself is examined.
  // If it has changed or gone since, the original err, passed by value, is still reported.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return util::Error(path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return util::Error(path + " is not a folder");
  }
  return sysFail("open", path, err);
}

void keepFirst(std::optional<util::Error>& first, util::Error e) {
  if (!first) first = std::move(e);
}

// Removes everything inside the folder name of dirfd (not the folder itself).
void removeContents(int dirfd, const std::string& name, const std::string& path, int depth,
                    std::optional<util::Error>& first) {
  // The top folder has depth 0, so depth 200 is still emptied and 201 is refused. The caller's
  // removal of the full folder then fails too, but keepFirst keeps this clearer message.
  if (depth > kMaxRemoveDepth) {
    keepFirst(first, util::Error(fmt::format("remove {}: nested deeper than {} folders", path, kMaxRemoveDepth)));
    return;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a link or a file since it was examined: the caller's unlink takes it away.
    if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) keepFirst(first, sysFail("remove", path, errno));
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    keepFirst(first, sysFail("remove", path, errno));
    ::close(fd);
    return;
  }
  // Names are gathered before anything is unlinked, because what readdir returns while its folder
  // changes is not defined.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const std::string& n : names) {
    std::string child = util::joinPath(path, n);
    struct stat st;
    // Looks at the entry itself, so a link to a folder counts as a link and is unlinked, not
    // entered.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that is already gone is what removal wants, so ENOENT is no failure here or
      // below.
      if (errno != ENOENT) keepFirst(first, sysFail("remove", child, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      removeContents(fd, n, child, depth + 1, first);
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        // A folder swapped for a link or file after it was emptied goes as that entry.
        if (errno != ENOTDIR || ::unlinkat(fd, n.c_str(), 0) != 0) keepFirst(first, sysFail("remove", child, errno));
      }
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      keepFirst(first, sysFail("remove", child, errno));
    }
  }
  ::closedir(d);  // closes fd
}

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter to suit the middle of a message, "No such file" to "no such file",
  // unless a second capital marks an abbreviation.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Splits a relative path into plain names: "demo//./a.txt" gives demo and a.txt. A ".." is
// refused, not resolved, so "a/../b" gives nothing, as do absolute paths and ones like "./" that
// name nothing.
std::optional<std::vector<std::string>> relativeParts(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (std::string& p : util::split(rel, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(std::move(p));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken, and the source is set to -1 so
    // that its destructor leaves the number alone.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Guards the last part of the path alone; links in the parent's path are followed.
util::Result<DirFd> openFolderNoFollow(const std::string& path) {
  std::string clean = util::cleanPath(path);
  std::string parent = util::dirName(clean);
  std::string base = util::baseName(clean);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return util::fail(sysFail("open", parent, errno));
  DirFd parentFd(pfd);
  // These name no entry of their own in the parent, so the folder is opened directly.
  if (base == "/" || base == "." || base == "..") {
    int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return util::fail(sysFail("open", clean, errno));
    return DirFd(fd);
  }
  int fd = ::openat(pfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return util::fail(refusedFolder(pfd, base, clean, errno));
  return DirFd(fd);
}

util::Result<DirFd> openParts(const DirFd& base, const std::vector<std::string>& parts, bool create, mode_t mode,
                              const std::string& displayBase) {
  // Works on a duplicate, leaving the caller's base open. With no parts the duplicate itself is
  // returned.
  DirFd cur(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return util::fail(sysFail("open", displayBase, errno));
  std::string path = displayBase;
  for (const std::string& p : parts) {
    path = util::joinPath(path, p);
    // EEXIST does not prove a folder is there; the open below refuses a link or a file of that
    // name.
    if (create && ::mkdirat(cur.get(), p.c_str(), mode) != 0 && errno != EEXIST)
      return util::fail(sysFail("mkdir", path, errno));
    // O_NOFOLLOW covers one name, so a part must hold no slash and must not be "..", as
    // relativeParts ensures.
    int next = ::openat(cur.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return util::fail(refusedFolder(cur.get(), p, path, errno));
    // The assignment closes the level above, so a long path does not pile up descriptors.
    cur = DirFd(next);
  }
  return cur;
}

util::Status removeTree(const std::string& path) {
  std::string clean = util::cleanPath(path);
  std::string parent = util::dirName(clean);
  std::string base = util::baseName(clean);
  if (base == "/" || base == "." || base == "..") return util::fail("remove " + clean + ": not a removable folder");
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    // A missing parent or entry counts as success, so a removal can be repeated.
    if (errno == ENOENT) return util::ok();
    return util::fail(sysFail("remove", clean, errno));
  }
  DirFd parentFd(pfd);
  struct stat st;
  if (::fstatat(pfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return util::ok();
    return util::fail(sysFail("remove", clean, errno));
  }
  std::optional<util::Error> first;
  if (S_ISDIR(st.st_mode)) {
    // Empties the folder first, since AT_REMOVEDIR takes only an empty one. A link at this path
    // goes to the other branch, and its target stays untouched.
    removeContents(pfd, base, clean, 0, first);
    if (::unlinkat(pfd, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if (errno != ENOTDIR || ::unlinkat(pfd, base.c_str(), 0) != 0) keepFirst(first, sysFail("remove", clean, errno));
    }
  } else if (::unlinkat(pfd, base.c_str(), 0) != 0 && errno != ENOENT) {
    keepFirst(first, sysFail("remove", clean, errno));
  }
  // An error can mean a partly removed tree, because the other entries were still taken away.
  if (first) return util::fail(*first);
  return util::ok();
}

}  // namespace solvaren::skills
