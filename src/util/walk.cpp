#include "util/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/files.h"
#include "util/place.h"
#include "util/secrets.h"

namespace solvaren::util {

namespace {

struct Child {
  std::string name;
  unsigned char type;  // DT_DIR, DT_LNK, DT_REG or DT_UNKNOWN for anything else
};

unsigned char typeOf(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISREG(mode)) return DT_REG;
  return DT_UNKNOWN;
}

// Bytes of directory entries read per system call; one buffer serves a whole walk.
constexpr size_t kListBufferBytes = 32 * 1024;

// Reads every entry of an open folder. An entry whose type the listing does not give is
// examined (without following links) and left out when it cannot be. Returns 0, or the error
// number of a failed read (the entries read before it are kept).
int readChildren(int fd, std::vector<char>& buf, std::vector<Child>& out, bool sorted) {
  int err = 0;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = typeOf(st.st_mode);
      } else if (type != DT_DIR && type != DT_LNK && type != DT_REG) {
        type = DT_UNKNOWN;
      }
      out.push_back(Child{name, type});
    }
  }
  if (sorted) std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return err;
}

// Opens a walk's root (or a listed folder) with flags as the options ask; the errno value on
// failure.
Expected<int, int> openRootAs(const std::string& path, const WalkOptions& o, int flags) {
  if (!o.beneath.empty()) {
    auto fd = openBeneath(o.beneath, path, flags);
    if (!fd) {
      const Error& e = fd.error();
      if (e.is(ErrorCode::NotFound)) return std::unexpected(ENOENT);
      if (e.is(ErrorCode::Outside)) return std::unexpected(EXDEV);
      return std::unexpected(EACCES);
    }
    int raw = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
    if (raw < 0) return std::unexpected(errno);
    return raw;
  }
  if (o.place) return openPlace(path, flags);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

bool sameFolder(int fd, const struct stat& want) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
}

class Walker {
 public:
  Walker(const std::string& root, WalkVisitor& v, const WalkOptions& o)
      : visitor_(v), options_(o), buf_(root), relStart_(root.size()) {
    if (!root.empty() && root.back() != '/') ++relStart_;
  }

  bool walk() {
    struct stat st;
    int fd = -1;
    int openErr = 0;
    if (!options_.beneath.empty() || options_.place) {
      // The root is examined through the descriptor it is walked from.
      auto dir = openRootAs(buf_, options_, O_RDONLY | O_DIRECTORY);
      if (dir) {
        fd = *dir;
        if (::fstat(fd, &st) != 0) {
          ::close(fd);
          return false;
        }
      } else {
        auto probe = openRootAs(buf_, options_, O_PATH);
        if (!probe) return false;
        const bool seen = ::fstat(*probe, &st) == 0;
        ::close(*probe);
        if (!seen) return false;
        if (S_ISDIR(st.st_mode)) openErr = dir.error();
      }
    } else if (::stat(buf_.c_str(), &st) != 0) {
      // A dangling link is still an entry of its own.
      if (::lstat(buf_.c_str(), &st) != 0) return false;
    }
    std::string name = baseName(buf_);
    WalkEntry root;
    root.path = buf_;
    root.rel = {};
    root.name = name;
    root.isDir = S_ISDIR(st.st_mode);
    root.isSymlink = S_ISLNK(st.st_mode);
    root.isRegular = S_ISREG(st.st_mode);
    WalkAction a = visitor_.visit(root);
    if (a == WalkAction::Stop || !root.isDir || a == WalkAction::SkipDir) {
      if (fd >= 0) ::close(fd);
      return true;
    }
    if (fd < 0 && openErr == 0) {
      fd = ::open(buf_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) openErr = errno;
    }
    walkFolder(root, fd, fd < 0 ? openErr : 0);
    root.path = buf_;  // the walk below may have moved the buffer
    visitor_.leave(root);
    return true;
  }

 private:
  // Visits the contents of an entered folder, given its open descriptor (or the error number
  // of opening it), which it closes. Returns false when the walk is to stop.
  bool walkFolder(const WalkEntry& self, int fd, int openErr) {
    if (fd < 0) return visitor_.listFailed(self, openErr) != WalkAction::Stop;
    struct stat selfSt;
    if (::fstat(fd, &selfSt) != 0) {
      const int err = errno;
      ::close(fd);
      return visitor_.listFailed(self, err) != WalkAction::Stop;
    }
    if (isProgramSecretFolder(selfSt)) {
      ::close(fd);
      return visitor_.listFailed(self, EACCES) != WalkAction::Stop;
    }
    std::vector<Child> children;
    readChildren(fd, list_, children, options_.sorted);
    {
      // One list of names serves the whole walk: the visitor keeps none past the call.
      names_.clear();
      for (const auto& c : children) names_.emplace_back(c.name);
      WalkEntry listedSelf = self;
      listedSelf.selfFd = fd;
      visitor_.listed(listedSelf, names_);
    }
    // Shallow folders stay open across the walk of their subfolders; a deeper one is let go
    // meanwhile and opened again afterwards, relative to the deepest shallow one.
    const bool hold = self.depth < kHeldFolders;
    if (self.depth == kHeldFolders - 1) {
      anchorFd_ = fd;
      anchorEnd_ = buf_.size();
    }
    const size_t base = buf_.size();
    bool go = true;
    for (const auto& c : children) {
      buf_.resize(base);
      if (!buf_.empty() && buf_.back() != '/') buf_ += '/';
      buf_ += c.name;
      WalkEntry e;
      e.path = buf_;
      e.rel = std::string_view(buf_).substr(std::min(relStart_, buf_.size()));
      e.name = std::string_view(buf_).substr(buf_.size() - c.name.size());
      e.isDir = c.type == DT_DIR;
      e.isSymlink = c.type == DT_LNK;
      e.isRegular = c.type == DT_REG;
      e.depth = self.depth + 1;
      e.dirFd = fd;
      WalkAction a = visitor_.visit(e);
      if (a == WalkAction::Stop) {
        go = false;
        break;
      }
      if (!e.isDir || a == WalkAction::SkipDir) continue;
      int child = ::openat(fd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int childErr = child < 0 ? errno : 0;
      if (!hold) {
        ::close(fd);
        fd = -1;
      }
      bool more = walkFolder(e, child, childErr);
      // The walk below may have moved the buffer; it holds this entry's path again.
      e.path = buf_;
      e.rel = std::string_view(buf_).substr(std::min(relStart_, buf_.size()));
      e.name = std::string_view(buf_).substr(buf_.size() - c.name.size());
      visitor_.leave(e);
      if (!more) {
        go = false;
        break;
      }
      if (!hold) {
        fd = reopen(base, selfSt);
        if (fd < 0) break;  // gone or replaced: its other entries are not reached
      }
    }
    buf_.resize(base);
    if (fd >= 0) ::close(fd);
    if (self.depth == kHeldFolders - 1) anchorFd_ = -1;
    return go;
  }

  // The deep folder whose path is buf_'s first `end` bytes, opened again relative to the
  // deepest held folder with no link on the way; -1 unless it is still the folder it was.
  int reopen(size_t end, const struct stat& was) {
    if (anchorFd_ < 0 || end <= anchorEnd_ + 1) return -1;
    const std::string rel = buf_.substr(anchorEnd_ + 1, end - anchorEnd_ - 1);
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, anchorFd_, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0) return -1;
    if (!sameFolder(static_cast<int>(fd), was)) {
      ::close(static_cast<int>(fd));
      return -1;
    }
    return static_cast<int>(fd);
  }

  WalkVisitor& visitor_;
  const WalkOptions& options_;
  std::vector<char> list_ = std::vector<char>(kListBufferBytes);  // getdents64's buffer
  std::vector<std::string_view> names_;  // the names handed to listed()
  std::string buf_;  // the path of the entry being visited
  size_t relStart_;  // where the part below the root starts in buf_
  int anchorFd_ = -1;     // the deepest held folder, while deeper ones are walked
  size_t anchorEnd_ = 0;  // the length of its path in buf_
};

}  // namespace

bool walkTree(const std::string& root, WalkVisitor& visitor, const WalkOptions& options) {
  Walker w(root, visitor, options);
  return w.walk();
}

std::optional<struct stat> statEntry(const WalkEntry& entry) {
  struct stat st;
  int rc = entry.dirFd >= 0 && entry.depth > 0
               ? ::fstatat(entry.dirFd, std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW)
               : ::lstat(std::string(entry.path).c_str(), &st);
  if (rc != 0) return std::nullopt;
  return st;
}

std::string childPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

DirListing listDir(const std::string& dir, const WalkOptions& options) {
  DirListing out;
  auto opened = openRootAs(dir, options, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    out.failedStep = "open";
    out.err = opened.error();
    return out;
  }
  int fd = *opened;
  struct stat st;
  if (::fstat(fd, &st) == 0 && isProgramSecretFolder(st)) {
    ::close(fd);
    out.failedStep = "open";
    out.err = EACCES;
    return out;
  }
  std::vector<char> buf(kListBufferBytes);
  std::vector<Child> children;
  int err = readChildren(fd, buf, children, options.sorted);
  ::close(fd);
  if (err != 0) {
    out.failedStep = "readdirent";
    out.err = err;
  }
  out.entries.reserve(children.size());
  for (auto& c : children)
    out.entries.push_back(DirEntry{std::move(c.name), c.type == DT_DIR, c.type == DT_LNK, c.type == DT_REG});
  return out;
}

}  // namespace solvaren::util
