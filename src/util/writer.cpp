#include "util/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "util/files.h"
#include "util/project_fs.h"

namespace solvaren::util {

namespace {

Error sysError(std::string_view what, const std::string& path, int err) { return fileCallError(what, path, err); }

// ---- The failures tests inject ----

struct FaultEntry {
  uint64_t id;
  std::string folder;
  WriteFault fault;
};

std::mutex faultMu;
std::vector<FaultEntry>& faults() {
  static std::vector<FaultEntry> all;
  return all;
}
std::atomic<size_t> faultCount{0};
uint64_t nextFaultID = 0;  // under faultMu

bool insideFolder(const std::string& place, const std::string& root) {
  return place == root || root == "/" ||
         (place.size() > root.size() && place.starts_with(root) && place[root.size()] == '/');
}

// The fault a write into the folder dirPath meets.
WriteFault faultFor(const std::string& dirPath) {
  if (faultCount.load(std::memory_order_acquire) == 0) return WriteFault::None;
  const std::string abs = absPath(dirPath);
  std::lock_guard lk(faultMu);
  for (auto it = faults().rbegin(); it != faults().rend(); ++it)
    if (insideFolder(abs, it->folder)) return it->fault;
  return WriteFault::None;
}

// ---- Temporary files ----

constexpr size_t kTempSuffixLen = 10;
// Streamed content moves this much between two looks at the caller's context.
constexpr size_t kCopyPiece = 1 << 20;
// One copy_file_range request.
constexpr size_t kCopyRangePiece = 8 << 20;

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  uint64_t v = rng();
  for (size_t i = 0; i < kTempSuffixLen; ++i) {
    s += digits[v % 36];
    v /= 36;
  }
  return s;
}

// ".<name>.tmp-": the start of every temporary sibling made for name.
std::string tempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

bool isTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempSuffixLen || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Whether an unnamed file can be given a name here (linkat through /proc/self/fd).
bool canNameUnnamed() {
  static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
  return procFds;
}

// The temporary file of one replacement: open, locked for as long as it is open. name is its
// name in the folder once it has one ("" while unnamed).
struct TempFile {
  int dirFd = -1;
  int fd = -1;
  std::string name;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { abandon(); }
  // Removes the temporary file (a named one by its name) and closes it.
  void abandon() {
    if (!name.empty()) ::unlinkat(dirFd, name.c_str(), 0);
    name.clear();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The file is in place under another name: only the descriptor is let go.
  void release() {
    name.clear();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Creates the temporary file in dirFd: unnamed where the file system allows (a crash before it
// is whole leaves nothing), else named and locked (a sibling nobody holds is what a crash left).
Status createTemp(TempFile& t, int dirFd, const std::string& target, const std::string& prefix, mode_t mode,
                  bool masked, WriteFault fault) {
  t.dirFd = dirFd;
  if (fault == WriteFault::ReadOnly) return fail(sysError("open", target, EROFS));
  const mode_t createMode = masked ? mode : 0600;
  if (canNameUnnamed()) {
    int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, createMode);
    if (fd >= 0) {
      t.fd = fd;
      if (::flock(fd, LOCK_EX) != 0) return fail(sysError("lock", target, errno));
      return ok();
    }
    // A folder the user may not write, or a full one: the named file would meet the same.
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC || errno == EDQUOT)
      return fail(sysError("open", target, errno));
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string name = prefix + randomSuffix();
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(sysError("open", target, errno));
    }
    t.fd = fd;
    t.name = std::move(name);
    if (::flock(fd, LOCK_EX) != 0) return fail(sysError("lock", target, errno));
    return ok();
  }
  return fail(sysError("open", target, EEXIST));
}

// Gives an unnamed temporary file its name (a named one has it already).
Status nameTemp(TempFile& t, const std::string& target, const std::string& prefix) {
  if (!t.name.empty()) return ok();
  const std::string self = "/proc/self/fd/" + std::to_string(t.fd);
  int err = EEXIST;
  for (int attempt = 0; attempt < 5 && err == EEXIST; ++attempt) {
    std::string name = prefix + randomSuffix();
    if (::linkat(AT_FDCWD, self.c_str(), t.dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      t.name = std::move(name);
      return ok();
    }
    err = errno;
  }
  return fail(sysError("link", target, err));
}

// renameat2 without replacing; where the file system lacks the flag, a new link (which never
// replaces) and the removal of the old name.
int renameNoReplaceAt(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dirFd, from.c_str(), 0);
  return 0;
}

constexpr std::array<int, 2> kBriefPausesMs = {10, 20};
constexpr std::array<int, 5> kPatientPausesMs = {30, 60, 120, 250, 500};

bool retryable(int err, RenameRetry retry) {
  if (err == EBUSY || err == EAGAIN || err == EINTR) return true;
  return retry == RenameRetry::Patient && (err == EACCES || err == EPERM);
}

// Renames the whole temporary file over name; the error number of the last attempt, 0 on success.
int putInPlace(const TempFile& t, const std::string& name, const ReplaceOptions& opts, WriteFault fault) {
  if (fault == WriteFault::Rename) return EIO;
  if (opts.noReplace) return renameNoReplaceAt(t.dirFd, t.name, name);
  const bool patient = opts.retry == RenameRetry::Patient;
  const size_t attempts = (patient ? kPatientPausesMs.size() : kBriefPausesMs.size()) + 1;
  int err = 0;
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    if (::renameat(t.dirFd, t.name.c_str(), t.dirFd, name.c_str()) == 0) return 0;
    err = errno;
    if (!retryable(err, opts.retry) || attempt + 1 == attempts) break;
    const int pause = patient ? kPatientPausesMs[attempt] : kBriefPausesMs[attempt];
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  return err;
}

// The folder of path, opened as the system resolves it.
Result<int> openParentDir(const std::string& path) {
  std::string dir = dirName(path);
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(sysError("open", dir, errno));
  return dfd;
}

}  // namespace

// The writer's own reach into a sink.
struct WriterAccess {
  static WriteSink sink(int fd, std::string target, WriteFault fault) { return WriteSink(fd, std::move(target), fault); }
  static std::optional<mode_t> mode(const WriteSink& s) { return s.mode_; }
};

WriteFaultScope::WriteFaultScope(std::string folder, WriteFault fault) {
  std::lock_guard lk(faultMu);
  id_ = ++nextFaultID;
  faults().push_back(FaultEntry{id_, absPath(folder), fault});
  faultCount.store(faults().size(), std::memory_order_release);
}

WriteFaultScope::~WriteFaultScope() {
  std::lock_guard lk(faultMu);
  std::erase_if(faults(), [&](const FaultEntry& e) { return e.id == id_; });
  faultCount.store(faults().size(), std::memory_order_release);
}

Status WriteSink::write(std::string_view data) {
  if (fault_ == WriteFault::NoSpace && !data.empty()) {
    // A disk fills part-way through: some of the bytes land, then the write is refused.
    std::string_view part = data.substr(0, data.size() / 2);
    if (writeAll(fd_, part)) written_ += part.size();
    return fail(sysError("write", target_, ENOSPC));
  }
  if (fault_ == WriteFault::ReadOnly) return fail(sysError("write", target_, EROFS));
  if (!writeAll(fd_, data)) return fail(sysError("write", target_, errno));
  written_ += data.size();
  return ok();
}

Status WriteSink::copyFrom(int fd, const std::string& from, const Context& ctx) {
  auto ended = [&] {
    auto e = ctx.err();
    return fail(Error("read " + from + ": " + (e ? e->message : std::string("context canceled")),
                      e ? e->code : ErrorCode::Canceled));
  };
  // The kernel copies where the file systems allow it; an injected fault takes the plain way,
  // through write.
  bool kernelCopy = fault_ == WriteFault::None;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (ctx.done()) return ended();
    if (kernelCopy) {
      ssize_t n = ::copy_file_range(fd, nullptr, fd_, nullptr, kCopyRangePiece, 0);
      if (n > 0) {
        written_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) return ok();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) {
        // Reading the source or writing the copy: which one failed is not told apart here.
        return fail(sysError("copy", target_, errno));
      }
      kernelCopy = false;  // not between these file systems: the plain way from here on
    }
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kCopyPiece);
    ssize_t n = ::read(fd, buf.get(), kCopyPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", from, errno));
    }
    if (n == 0) return ok();
    if (auto st = write(std::string_view(buf.get(), static_cast<size_t>(n))); !st) return st;
  }
}

void removeStaleTempSiblingsAt(int dirFd, const std::string& name) {
  std::string prefix = tempPrefix(name);
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return;
  }
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!isTempName(e->d_name, prefix)) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, again;
    // Ours: a regular file of this user that no writer holds any more.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == st.st_dev &&
        again.st_ino == st.st_ino) {
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

void removeStaleTempSiblings(const std::string& path) {
  auto dfd = openParentDir(path);
  if (!dfd) return;
  removeStaleTempSiblingsAt(*dfd, baseName(path));
  ::close(*dfd);
}

Status replaceFileAt(int dirFd, const std::string& dirPath, const std::string& name, const WriteFill& fill,
                     const ReplaceOptions& opts) {
  const std::string target = joinPath(dirPath, name);
  const WriteFault fault = faultFor(dirPath);
  const bool sync = opts.durability == Durability::Synced;
  mode_t mode = kFileMode;
  struct stat old {};
  const bool existed = ::fstatat(dirFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  if (opts.mode) {
    mode = *opts.mode;
  } else if (struct stat followed; ::fstatat(dirFd, name.c_str(), &followed, 0) == 0) {
    mode = followed.st_mode & 07777;
  }
  const std::string prefix = tempPrefix(name);
  TempFile tmp;
  if (auto st = createTemp(tmp, dirFd, target, prefix, mode, opts.masked, fault); !st) return st;
  WriteSink sink = WriterAccess::sink(tmp.fd, target, fault);
  if (auto st = fill(sink); !st) return st;
  if (auto given = WriterAccess::mode(sink)) mode = *given;
  // The old owner first (best effort): a change of owner clears set-id bits, which the mode puts
  // back.
  if (opts.keepOwner && existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    [[maybe_unused]] int ignored = ::fchown(tmp.fd, old.st_uid, old.st_gid);
  }
  if (!opts.masked && ::fchmod(tmp.fd, mode) != 0) return fail(sysError("chmod", target, errno));
  if (sync && ::fsync(tmp.fd) != 0) return fail(sysError("sync", target, errno));
  if (auto st = nameTemp(tmp, target, prefix); !st) return st;
  if (int err = putInPlace(tmp, name, opts, fault); err != 0) {
    if (opts.noReplace && err == EEXIST)
      return fail(Error("rename " + joinPath(dirPath, tmp.name) + " " + target + ": " + errnoText(EEXIST),
                        ErrorCode::Exists));
    return fail(sysError("rename", target, err));
  }
  // The lock was held until the temporary name was gone; the data is already written.
  tmp.release();
  // The folder may be held as a path only (O_PATH): it is opened for reading to be synced and
  // listed.
  if (int folder = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    // Make the rename itself durable.
    if (sync) ::fsync(folder);
    removeStaleTempSiblingsAt(folder, name);
    ::close(folder);
  }
  return ok();
}

Status atomicWriteAt(int dirFd, const std::string& dirPath, const std::string& name, std::string_view data,
                     std::optional<mode_t> mode, Durability durability) {
  ReplaceOptions opts;
  opts.mode = mode;
  opts.durability = durability;
  return replaceFileAt(dirFd, dirPath, name, [&](WriteSink& out) { return out.write(data); }, opts);
}

Status atomicWrite(const std::string& path, std::string_view data, std::optional<mode_t> mode) {
  auto dfd = openParentDir(path);
  if (!dfd) return fail(dfd.error());
  auto st = atomicWriteAt(*dfd, dirName(path), baseName(path), data, mode);
  ::close(*dfd);
  return st;
}

Status createAtomically(const std::string& path, std::string_view data, mode_t mode, bool masked) {
  auto dfd = openParentDir(path);
  if (!dfd) return fail(dfd.error());
  ReplaceOptions opts;
  opts.mode = mode;
  opts.masked = masked;
  opts.noReplace = true;
  auto st = replaceFileAt(*dfd, dirName(path), baseName(path), [&](WriteSink& out) { return out.write(data); }, opts);
  ::close(*dfd);
  return st;
}

// ---- Records ----

Result<RecordFile> RecordFile::openBelow(const std::string& root, std::string_view rel, mode_t mode, bool fixMode,
                                         bool ownOnly) {
  const std::string path = joinPath(root, rel);
  if (faultFor(dirName(path)) == WriteFault::ReadOnly) return fail(sysError("open", path, EROFS));
  auto opened = openProjectFile(root, rel, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, mode);
  if (!opened) return fail(opened.error());
  int fd = opened->release();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("open " + path + ": not a regular file", ErrorCode::InvalidArgument));
  }
  if (ownOnly && st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(Error("open " + path + ": owned by another user", ErrorCode::InvalidArgument));
  }
  if (fixMode && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysError("chmod", path, err));
  }
  // The file is waited on like any file from here on.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysError("open", path, err));
  }
  return RecordFile(fd, path);
}

RecordFile::RecordFile(RecordFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), cutTo_(std::exchange(o.cutTo_, std::nullopt)) {}

RecordFile& RecordFile::operator=(RecordFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    cutTo_ = std::exchange(o.cutTo_, std::nullopt);
  }
  return *this;
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status RecordFile::append(std::string_view record) {
  if (fd_ < 0) return fail(sysError("write", path_, EBADF));
  // One appender at a time, in this process and in others: the length read below is the end the
  // record is written at.
  if (::flock(fd_, LOCK_EX) != 0) return fail(sysError("lock", path_, errno));
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{fd_};
  if (cutTo_) {
    if (::ftruncate(fd_, *cutTo_) != 0) return fail(sysError("write", path_, errno));
    cutTo_.reset();
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(sysError("write", path_, errno));
  const off_t before = st.st_size;
  const WriteFault fault = faultFor(dirName(path_));
  int err = 0;
  if (fault == WriteFault::NoSpace) {
    // Part of the record lands, then the disk is full.
    [[maybe_unused]] bool part = writeAll(fd_, record.substr(0, record.size() / 2));
    err = ENOSPC;
  } else if (fault == WriteFault::ReadOnly) {
    err = EROFS;
  } else if (!writeAll(fd_, record)) {
    err = errno;
  }
  if (err == 0) return ok();
  // What landed of the record goes again, so the file ends at its last whole record.
  if (::ftruncate(fd_, before) != 0) cutTo_ = before;
  return fail(sysError("write", path_, err));
}

Status RecordFile::close() {
  if (fd_ < 0) return fail(Error("close " + path_ + ": file already closed"));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(sysError("close", path_, errno));
  return ok();
}

}  // namespace solvaren::util
