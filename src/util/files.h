// Files and folders: the user's folders, path forms, whole-file reads and atomic writes.
// atomicWrite puts the bytes in a temporary sibling, syncs it and renames it over the target
// (util/writer.h, the one writer), so a crash or a failure leaves either the old or the new file,
// never a partial one; the target is never removed first. A sibling left behind by a crash (".<name>.tmp-<10 of [0-9a-z]>", a full copy
// that may hold a secret) is removed by the next atomicWrite of the same file: a writer holds an
// exclusive lock on its temporary file until the rename, so a sibling nobody holds is stale.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/writer.h"

namespace solvaren::util {

// $HOME, else the password database's entry; "" when neither names one (never "/" by default).
std::string homeDir();
// ~/.solvaren (engine state) and ~/.solvaren-desktop (window state); with no home folder these
// are the relative ".solvaren" and ".solvaren-desktop", so nothing lands under "/".
std::string solvarenDir();
std::string desktopStateDir();

constexpr mode_t kFileMode = 0644;
constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kDirMode = 0755;

// mode: the new file's permissions; without one an existing file keeps its mode and a new
// file gets 0644.
Status atomicWrite(const std::string& path, std::string_view data, std::optional<mode_t> mode = std::nullopt);
// atomicWrite of the entry name in the open folder dirFd, every step relative to that descriptor
// (nothing above it is looked up again; a link at name is replaced, never written through).
// dirPath is the folder's path for messages.
Status atomicWriteAt(int dirFd, const std::string& dirPath, const std::string& name, std::string_view data,
                     std::optional<mode_t> mode = std::nullopt, Durability durability = Durability::Synced);
// A new file at path with the bytes, written as atomicWrite writes (temporary sibling, synced)
// and then put in place without ever replacing anything: when something is already at path the
// answer is ErrorCode::Exists ("rename <temporary> <path>: file exists") and no file is left
// behind. masked: the file gets mode under the process's umask, as a newly created file would;
// else exactly mode.
Status createAtomically(const std::string& path, std::string_view data, mode_t mode, bool masked);
// rename(2) that never replaces: an existing entry at to gives "rename <from> <to>: file exists"
// (ErrorCode::Exists; a missing source NotFound). Where the file system lacks that flag, a file
// moves by a new link and the removal of the old name, and a folder after a look at the target.
Status renameNoReplace(const std::string& from, const std::string& to);
// Removes the stale temporary siblings of path that atomicWrite made (see above); files of any
// other name, links, other users' files and temporaries a live writer holds are left alone.
void removeStaleTempSiblings(const std::string& path);
// The same for the entry name in the open folder dirFd.
void removeStaleTempSiblingsAt(int dirFd, const std::string& name);

// Where a write of a settings file (one a user may keep as a link into their dotfiles) must go:
// path itself when nothing is there, the final target when path is a symbolic link to a regular
// file, path when it is a regular file. Errors: a dangling link ("<path>: symbolic link to
// missing <target>", NotFound) and anything that is not a regular file ("<path>: not a regular
// file", InvalidArgument); such a path is never replaced.
Result<std::string> settingsWriteTarget(const std::string& path);
// atomicWrite to settingsWriteTarget(path).
Status atomicWriteSettings(const std::string& path, std::string_view data, mode_t mode);

// The whole file; NotFound when missing. Opened without blocking (a FIFO or a device at the
// path never stalls the caller) and refused when not a regular file ("read <path>: not a
// regular file", InvalidArgument). Links are followed, except for a path inside the folder of a
// util::ConfinementScope set on the thread (a judged place a service hands a reader): that is
// opened as util::openPlace opens it (beneath the folder, no link, never one of the program's
// secrets). The same holds for readFilePrefix and openRegularForRead; the program's own files
// elsewhere are read as usual meanwhile.
Result<std::string> readFile(const std::string& path);
// Why openRegularForRead refused a path: the system's error (err holds its number), a folder,
// or an entry that is neither (a device, a FIFO, a socket).
struct OpenRefusal {
  enum class Kind { System, Directory, NotRegular };
  Kind kind = Kind::System;
  int err = 0;
};
// Opens a regular file (links followed) for reading without ever blocking on what is not one:
// the entry's type is checked before the open, so a device is never opened, and again on the
// descriptor, which is opened non-blocking, so a FIFO put there in between cannot stall the
// call. The flag stays on the descriptor: it changes nothing for a file on disk, and a kernel
// file that would wait for data answers EAGAIN instead. The caller closes the descriptor.
Expected<int, OpenRefusal> openRegularForRead(const std::string& path);
// The system's text for an error number, first letter in lower case ("no such file or directory").
std::string errnoText(int err);
// "<what> <path>: <the system's text>" for a failed call on a file, coded NotFound or Exists
// where the error number says so.
Error fileCallError(std::string_view what, const std::string& path, int err);
// The same as readFile (kept for callers that name the rule).
Result<std::string> readRegularFile(const std::string& path);
// At most max bytes from the start; the same rule on non-regular files as readFile.
Result<std::string> readFilePrefix(const std::string& path, size_t max);
Status mkdirAll(const std::string& path, mode_t mode = kDirMode);
// Writes all of data to fd, again after a signal; false with errno set on failure.
bool writeAll(int fd, std::string_view data);
bool fileExists(const std::string& path);
bool isDir(const std::string& path);
bool isRegularFile(const std::string& path);

// Lexical path forms (no file system access), as filepath.Clean/Join/Dir/Base/Ext define them.
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
template <class... R>
std::string joinPath(std::string_view a, std::string_view b, R&&... rest) {
  return joinPath(joinPath(a, b), std::forward<R>(rest)...);
}
std::string dirName(std::string_view p);
std::string baseName(std::string_view p);
std::string extName(std::string_view p);  // ".txt", or "" when none
bool isAbsPath(std::string_view p);
std::string absPath(std::string_view p);  // against the current folder, cleaned
// The file:// URL of an absolute path, every byte outside the unreserved set and '/'
// percent-encoded ("/a b" -> "file:///a%20b"), as a program that takes a URL reads it back.
std::string fileUrl(std::string_view path);
// target relative to base; fails when one is absolute and the other not.
Result<std::string> relPath(std::string_view base, std::string_view target);
std::string currentDir();

}  // namespace solvaren::util
