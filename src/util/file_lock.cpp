/*
 * Takes a flock lock on a file and hands it out as an object that owns the open descriptor. The
 * path form of acquire splits the path and calls the root form, which opens or creates the file,
 * checks its type and then polls for the lock until a deadline. A move carries the descriptor
 * along, and the object that ends up with it closes it, which ends the lock.
 */
#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "util/files.h"
#include "util/project_fs.h"

namespace solvaren::util {

namespace {

Error lockError(const std::string& path, std::string_view reason, ErrorCode code = ErrorCode::None) {
  return Error(fmt::format("lock {}: {}", path, reason), code);
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::string& path, Mode mode, std::chrono::milliseconds wait) {
  return acquire(dirName(path), baseName(path), mode, wait);
}

Result<FileLock> FileLock::acquire(const std::string& root, std::string_view rel, Mode mode,
                                   std::chrono::milliseconds wait) {
  const std::string path = joinPath(root, std::string(rel));
  // Non-blocking open: a FIFO put at the path fails the type check below instead of stalling.
  auto opened = openProjectFile(root, rel, O_RDWR | O_CREAT | O_NONBLOCK, kSecretFileMode);
  if (!opened) return fail(lockError(path, opened.error().message, opened.error().code));
  const int fd = opened->release();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(lockError(path, "not a regular file"));
  }
  // From here held owns fd, so the error returns below need no close of their own: the destructor
  // does it.
  FileLock held(fd);
  const int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, op) == 0) return held;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(lockError(path, errnoText(errno)));
    // Checked after a failed try, so a wait of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(lockError(path, "held by another process", ErrorCode::Timeout));
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the open file releases the lock
}

}  // namespace solvaren::util
