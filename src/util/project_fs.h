// The one way the program itself reads and writes files inside a folder it does not own: a
// project folder (its `.solvaren` state, caches, logs, memory, notes and manifests) or a skill
// folder that came from an archive. Such folders are cloned from strangers, and a symbolic link
// planted in one (".solvaren/cache" pointing at some folder elsewhere, "MEMORY.md" at a key file)
// must neither receive our writes, nor have its target deleted, nor have its target's bytes read.
//
// Every step is taken below an open descriptor of the folder, one part at a time with
// O_NOFOLLOW (the kernel's RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where one call does it), so a
// link swapped in between two steps is refused as well. A link anywhere in the way is an error
// "<path> is a symbolic link", whatever it points at. The folder itself, and the folders above
// it, are followed as the system resolves them: the user named that place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/files.h"

namespace solvaren::util {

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
  // The descriptor, no longer closed with the object.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Opens the folder path itself (its last part must not be a link; the folders above it are
// followed as the system resolves them).
Result<DirFd> openFolderNoFollow(const std::string& path);

// Opens base/parts[0]/parts[1]/... below the open folder base, creating missing folders with
// mode when create is set. Any part that is a link or not a folder is an error naming
// displayBase joined with the parts so far: "<path> is a symbolic link" or "<path> is not a
// folder"; system errors read "<step> <path>: <reason>" (NotFound for a missing part).
Result<DirFd> openParts(const DirFd& base, const std::vector<std::string>& parts, bool create, mode_t mode,
                        const std::string& displayBase);

// The deepest tree removeTree takes apart: folders nested more than this below the removed one.
inline constexpr int kMaxTreeDepth = 200;

// Removes path and everything in it. Links inside are removed themselves, never followed; when
// path itself is a link, only the link goes. A missing path is no error. The whole tree is
// examined first: when it nests deeper than kMaxTreeDepth ("remove <path>: nested deeper than
// 200 folders") or a folder in it cannot be opened, listed or changed, nothing is removed.
// Otherwise every entry that can be removed is; the first failure is returned ("remove <path>:
// <reason>").
Status removeTree(const std::string& path);

// ---- Files below a folder (root: the project or skill folder; rel: a path relative to it) ----
// rel must be relative and free of ".." parts, else "<root>/<rel>: not a path inside <root>"
// (InvalidArgument).

// The folder root/rel, created (with kDirMode folders) as the walk goes when create is set; rel
// "" or "." is root itself.
Result<DirFd> openProjectFolder(const std::string& root, std::string_view rel, bool create);

// A new folder root/rel (its missing parents created through the walk): whatever is already at
// root/rel is left as it is and refused, "<path> already exists" (Exists) or "<path> is a
// symbolic link".
Status createProjectFolder(const std::string& root, std::string_view rel);

// The whole of the regular file root/rel, at most maxBytes of it: no link is followed, not even
// at the last part. Errors: NotFound when missing ("open <path>: no such file or directory"), a
// link in the way, "read <path>: not a regular file" (InvalidArgument; a FIFO or device is
// never opened blocking), "<path> is larger than <maxBytes> bytes".
Result<std::string> readProjectFile(const std::string& root, std::string_view rel, size_t maxBytes);

// Writes root/rel atomically (util::atomicWriteAt in the walked folder: temporary sibling, sync,
// rename; stale temporaries of the same file removed), creating missing folders on the way. A
// link at the last part is replaced by the file, never written through.
Status writeProjectFile(const std::string& root, std::string_view rel, std::string_view data, mode_t mode,
                        Durability durability = Durability::Synced);

// Opens root/rel with flags (O_CLOEXEC and O_NOFOLLOW added) through the walk: root followed as
// the system resolves it, no link below it, missing folders made (kDirMode) when O_CREAT is
// given. The program's own files in its own folders (a log, a record appended to) are opened so.
// Errors as readProjectFile's ("open <path>: <reason>", a link in the way).
Result<DirFd> openProjectFile(const std::string& root, std::string_view rel, int flags, mode_t mode = 0);

// A new folder root/rel with the given mode (its missing parents made with kDirMode); errors as
// createProjectFolder's.
Status createProjectFolder(const std::string& root, std::string_view rel, mode_t mode);

// Appends data to root/rel (created with mode when missing) through the walk, whole or not at all
// (util::RecordFile); a link at the last part, or anything but a regular file there, is refused.
Status appendProjectFile(const std::string& root, std::string_view rel, std::string_view data, mode_t mode);

// Removes the entry root/rel (a file, or a link itself; a folder with everything in it, as
// removeTree does) through the walk. A missing entry is no error.
Status removeProjectEntry(const std::string& root, std::string_view rel);

}  // namespace solvaren::util
