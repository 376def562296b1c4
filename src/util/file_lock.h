// A lock shared by every process that opens the same lock file: for stores kept in files that
// several processes of one user read, change and write back (two consoles in one project).
//
// The lock is flock(2) on a private lock file (created 0600 when missing, never through a link,
// only a regular file), held while the FileLock lives. Separate opens conflict even inside one
// process, so two objects of one process that each lock exclude each other as two processes do.
// The system drops the lock when the holder ends, however it ends: a killed process leaves no
// stale lock behind. The lock file is left in place (removing it would let a later process lock
// a new file while an earlier one still holds the old).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::util {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Waits for the lock for up to `wait` (a holder keeps it only for a read and a write; one that
  // never lets go is an error, not a hang). Errors: "lock <path>: <reason>"; a wait that runs out
  // is "lock <path>: held by another process" (ErrorCode::Timeout).
  static Result<FileLock> acquire(const std::string& path, Mode mode,
                                  std::chrono::milliseconds wait = std::chrono::seconds(30));
  // The same for the lock file root/rel, reached through util's walk: root is followed as the
  // system resolves it, no link below it (a link in a folder part of rel is refused, as at the
  // last part); missing folders below root are made. The form above is this one with the path's
  // folder as root.
  static Result<FileLock> acquire(const std::string& root, std::string_view rel, Mode mode,
                                  std::chrono::milliseconds wait = std::chrono::seconds(30));

  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace solvaren::util
