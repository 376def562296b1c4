// File operations inside a skill folder that never go through a symbolic link: skill folders
// come from archives and cloned projects, and a link planted in one ("scripts" pointing at some
// folder elsewhere) must neither receive our writes nor have its target deleted. Folders are
// opened one step at a time relative to their parent with O_NOFOLLOW, so a link swapped in
// between two steps is refused as well.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace solvaren::skills {

// The parts of a relative path with "/" separators; empty parts and "." dropped. None when the
// path is absolute, holds a ".." part or names nothing.
std::optional<std::vector<std::string>> relativeParts(std::string_view rel);

// An open folder descriptor, closed with the object.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the folder path itself (its last part must not be a link; the folders above it are
// followed as the system resolves them).
util::Result<DirFd> openFolderNoFollow(const std::string& path);

// Opens base/parts[0]/parts[1]/... below the open folder base, creating missing folders with
// mode when create is set. Any part that is a link or not a folder is an error naming
// displayBase joined with the parts so far: "<path> is a symbolic link" or "<path> is not a
// folder"; system errors read "<step> <path>: <reason>".
util::Result<DirFd> openParts(const DirFd& base, const std::vector<std::string>& parts, bool create, mode_t mode,
                              const std::string& displayBase);

// Removes path and everything in it. Links inside are removed themselves, never followed; when
// path itself is a link, only the link goes. A missing path is no error. Every entry that can
// be removed is; the first failure is returned ("remove <path>: <reason>").
util::Status removeTree(const std::string& path);

// The system's reason for errno err in lower case ("no such file or directory").
std::string errnoText(int err);

}  // namespace solvaren::skills
