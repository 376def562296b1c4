#include "util/project_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/files.h"
#include "util/strings.h"
#include "util/writer.h"

namespace solvaren::util {
namespace {

// Deeper trees than this are not removed (each level holds one descriptor while its contents
// go); no skill folder comes near it.
constexpr int kMaxRemoveDepth = kMaxTreeDepth;

Error sysFail(std::string_view step, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", step, path, errnoText(err)),
               err == ENOENT ? ErrorCode::NotFound : ErrorCode::None);
}

// Why openat with O_NOFOLLOW|O_DIRECTORY refused name: a link, something else, or errno.
Error refusedFolder(int dirfd, const std::string& name, const std::string& path, int err) {
  struct stat st;
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error(path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Error(path + " is not a folder");
  }
  return sysFail("open", path, err);
}

void keepFirst(std::optional<Error>& first, Error e) {
  if (!first) first = std::move(e);
}

// Removes everything inside the folder name of dirfd (not the folder itself). With checkOnly
// nothing is removed: the walk only finds what would stop the removal (a tree too deep, a
// folder that cannot be opened, listed or changed), so a removal either starts and goes
// through or leaves everything in place.
void removeContents(int dirfd, const std::string& name, const std::string& path, int depth,
                    std::optional<Error>& first, bool checkOnly = false) {
  if (depth > kMaxRemoveDepth) {
    keepFirst(first, Error(fmt::format("remove {}: nested deeper than {} folders", path, kMaxRemoveDepth)));
    return;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a link or a file since it was examined: the caller's unlink takes it away.
    if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) keepFirst(first, sysFail("remove", path, errno));
    return;
  }
  if (checkOnly && ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    keepFirst(first, sysFail("remove", path, errno));
    ::close(fd);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    keepFirst(first, sysFail("remove", path, errno));
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const std::string& n : names) {
    std::string child = joinPath(path, n);
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keepFirst(first, sysFail("remove", child, errno));
      continue;
    }
    if (checkOnly) {
      if (S_ISDIR(st.st_mode)) removeContents(fd, n, child, depth + 1, first, true);
      if (first) break;
    } else if (S_ISDIR(st.st_mode)) {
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

// Removes the entry name of dir (path: its path for messages), a folder with everything in it.
Status removeEntry(int dir, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail(sysFail("remove", path, errno));
  }
  std::optional<Error> first;
  if (S_ISDIR(st.st_mode)) {
    // Everything is checked before the first entry goes.
    if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return fail(sysFail("remove", path, errno));
    removeContents(dir, name, path, 0, first, true);
    if (first) return fail(*first);
    removeContents(dir, name, path, 0, first);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      // A folder swapped for a link or file after it was emptied goes as that entry.
      if (errno != ENOTDIR || ::unlinkat(dir, name.c_str(), 0) != 0) keepFirst(first, sysFail("remove", path, errno));
    }
  } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    keepFirst(first, sysFail("remove", path, errno));
  }
  if (first) return fail(*first);
  return ok();
}

// openat2 below dir with no link and no ".." leaving it; -1 with errno set (ENOSYS on kernels
// without the call, which then take the walk).
int openBeneath(int dir, const std::string& rel, int flags) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

}  // namespace

std::optional<std::vector<std::string>> relativeParts(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (std::string& p : split(rel, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::nullopt;
    parts.push_back(std::move(p));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DirFd> openFolderNoFollow(const std::string& path) {
  std::string clean = cleanPath(path);
  std::string parent = dirName(clean);
  std::string base = baseName(clean);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return fail(sysFail("open", parent, errno));
  DirFd parentFd(pfd);
  if (base == "/" || base == "." || base == "..") {
    int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(sysFail("open", clean, errno));
    return DirFd(fd);
  }
  int fd = ::openat(pfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(refusedFolder(pfd, base, clean, errno));
  return DirFd(fd);
}

Result<DirFd> openParts(const DirFd& base, const std::vector<std::string>& parts, bool create, mode_t mode,
                        const std::string& displayBase) {
  if (!create && !parts.empty()) {
    // One call when nothing is in the way; otherwise the walk below says which part refused.
    std::string rel = parts.front();
    for (size_t i = 1; i < parts.size(); ++i) rel += "/" + parts[i];
    int fd = openBeneath(base.get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return DirFd(fd);
  }
  DirFd cur(::fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return fail(sysFail("open", displayBase, errno));
  std::string path = displayBase;
  for (const std::string& p : parts) {
    path = joinPath(path, p);
    if (create && ::mkdirat(cur.get(), p.c_str(), mode) != 0 && errno != EEXIST)
      return fail(sysFail("mkdir", path, errno));
    int next = ::openat(cur.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(refusedFolder(cur.get(), p, path, errno));
    cur = DirFd(next);
  }
  return cur;
}

Status removeTree(const std::string& path) {
  std::string clean = cleanPath(path);
  std::string parent = dirName(clean);
  std::string base = baseName(clean);
  if (base == "/" || base == "." || base == "..") return fail("remove " + clean + ": not a removable folder");
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return ok();
    return fail(sysFail("remove", clean, errno));
  }
  DirFd parentFd(pfd);
  return removeEntry(pfd, base, clean);
}

namespace {

// The folder that holds root/rel, open, with the entry's name and its path for messages.
struct Place {
  DirFd folder;
  std::string name;
  std::string path;
};

Error notInside(const std::string& root, std::string_view rel) {
  return Error(fmt::format("{}: not a path inside {}", joinPath(root, rel), root), ErrorCode::InvalidArgument);
}

Result<DirFd> openRoot(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysFail("open", root, errno));
  return DirFd(fd);
}

Result<Place> walkToParent(const std::string& root, std::string_view rel, bool create) {
  auto parts = relativeParts(rel);
  if (!parts) return fail(notInside(root, rel));
  auto top = openRoot(root);
  if (!top) return fail(top.error());
  std::string name = parts->back();
  parts->pop_back();
  auto folder = openParts(*top, *parts, create, kDirMode, root);
  if (!folder) return fail(folder.error());
  std::string path = root;
  for (const std::string& p : *parts) path = joinPath(path, p);
  return Place{std::move(*folder), name, joinPath(path, name)};
}

// Why an open of name with O_NOFOLLOW failed: a link there, or the system's error.
Error refusedFile(int dirfd, const std::string& name, const std::string& path, int err) {
  struct stat st;
  if (err == ELOOP && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Error(path + " is a symbolic link");
  return sysFail("open", path, err);
}

}  // namespace

Result<DirFd> openProjectFolder(const std::string& root, std::string_view rel, bool create) {
  auto top = openRoot(root);
  if (!top) return fail(top.error());
  if (rel.empty() || cleanPath(rel) == ".") return top;
  auto parts = relativeParts(rel);
  if (!parts) return fail(notInside(root, rel));
  return openParts(*top, *parts, create, kDirMode, root);
}

Status createProjectFolder(const std::string& root, std::string_view rel) {
  return createProjectFolder(root, rel, kDirMode);
}

Status createProjectFolder(const std::string& root, std::string_view rel, mode_t mode) {
  auto place = walkToParent(root, rel, true);
  if (!place) return fail(place.error());
  if (::mkdirat(place->folder.get(), place->name.c_str(), mode) == 0) return ok();
  const int err = errno;
  struct stat st;
  if (err == EEXIST && ::fstatat(place->folder.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(place->path + " is a symbolic link");
    return fail(Error(place->path + " already exists", ErrorCode::Exists));
  }
  return fail(sysFail("mkdir", place->path, err));
}

Result<std::string> readProjectFile(const std::string& root, std::string_view rel, size_t maxBytes) {
  auto place = walkToParent(root, rel, false);
  if (!place) return fail(place.error());
  // Non-blocking, so a FIFO planted there cannot stall us; anything but a file is refused.
  int fd = ::openat(place->folder.get(), place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(refusedFile(place->folder.get(), place->name, place->path, errno));
  DirFd file(fd);  // closes fd
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(sysFail("stat", place->path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(Error("read " + place->path + ": not a regular file", ErrorCode::InvalidArgument));
  auto tooLarge = [&] { return fail(fmt::format("{} is larger than {} bytes", place->path, maxBytes)); };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysFail("read", place->path, errno));
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeProjectFile(const std::string& root, std::string_view rel, std::string_view data, mode_t mode,
                        Durability durability) {
  auto place = walkToParent(root, rel, true);
  if (!place) return fail(place.error());
  return atomicWriteAt(place->folder.get(), dirName(place->path), place->name, data, mode, durability);
}

Result<DirFd> openProjectFile(const std::string& root, std::string_view rel, int flags, mode_t mode) {
  auto place = walkToParent(root, rel, (flags & O_CREAT) != 0);
  if (!place) return fail(place.error());
  int fd = ::openat(place->folder.get(), place->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(refusedFile(place->folder.get(), place->name, place->path, errno));
  return DirFd(fd);
}

Status appendProjectFile(const std::string& root, std::string_view rel, std::string_view data, mode_t mode) {
  auto file = RecordFile::openBelow(root, rel, mode);
  if (!file) return fail(file.error());
  if (auto st = file->append(data); !st) return st;
  return file->close();
}

Status removeProjectEntry(const std::string& root, std::string_view rel) {
  auto place = walkToParent(root, rel, false);
  if (!place) {
    if (place.error().is(ErrorCode::NotFound)) return ok();
    return fail(place.error());
  }
  return removeEntry(place->folder.get(), place->name, place->path);
}

}  // namespace solvaren::util
