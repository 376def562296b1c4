// Path preparation and file replacement shared by the file, edit and notebook tools.
// A tool opens exactly the place it is given: the engine resolves every declared path once
// (util::resolvePlace, relative paths from the workspace folder), judges it and hands the tool
// that place, and every open here goes through util/place.h, which follows no link at all (a
// link in the way fails the open with "too many levels of symbolic links") and stays beneath the
// thread's confinement folder. Every replacement of a file's content, a copy's included, goes
// through util's writer (a temporary sibling created in the opened parent folder and a renameat
// there), so a failure, a stop or a crash leaves the old content whole.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::tools::files {

// "~/rest" → home joined with rest (cleaned); anything else unchanged ("~" alone included).
std::string expandHome(std::string_view path);
// As expandHome, and also "~\rest" (the rest's backslashes read as separators).
std::string expandHomeEither(std::string_view path);
// expandHomeEither, then the user-folder mapping ("Documents/x" → ~/Documents/x), then a lexical
// clean. Never fails; the result may still be relative.
std::string ResolvePath(std::string_view path);
// "path cannot be empty", or the Windows naming rules (reserved characters, stray colons).
util::Status ValidatePath(std::string_view path);

// SHA-256 of the file's bytes as 64 lower-case hex digits, streamed; only a regular file is read
// (openRegularForRead), and the reading stops with the context's error when ctx ends.
util::Result<std::string> calculateFileHash(const std::string& path,
                                            const util::Context& ctx = util::Context::background());

// "Not a regular file: <path>": what the tools answer for a device, a FIFO or a socket.
FsError notRegularFile(std::string_view path);
// Opens a regular file (no link followed) for reading without ever blocking on what is not one:
// the entry's type is checked before the open, so a device is never opened, and again on the
// descriptor, which is opened non-blocking, so a FIFO put there in between cannot stall the
// call. A folder gives "read <path>: is a directory", any other kind notRegularFile, a failed
// open "open <path>: <reason>". The caller closes the descriptor.
util::Expected<int, FsError> openRegularForRead(const std::string& path);
// An existing entry at path (links followed) that is neither a regular file nor a folder gives
// notRegularFile; anything else (missing, a file, a folder) passes, for the caller to handle.
std::optional<FsError> refuseSpecialFile(const std::string& path);
// The whole content of a regular file (openRegularForRead), read in pieces; ends with
// "read <path>: <the context's error>" when ctx ends. A file of more than `limit` bytes (by its
// size when opened, or by what reading it finds) is not held: tooLargeToRead(path, limit, reader).
util::Expected<std::string, FsError> readRegularFile(const std::string& path, size_t limit, std::string_view reader,
                                                    const util::Context& ctx = util::Context::background());
// "<path> is larger than the <limit> bytes <reader> can read whole" (EFBIG).
FsError tooLargeToRead(std::string_view path, size_t limit, std::string_view reader);
// At most max bytes from the start of a regular file (openRegularForRead).
util::Expected<std::string, FsError> readRegularPrefix(const std::string& path, size_t max);

// The system's text for an error number, first letter in lower case ("no such file or directory").
std::string errnoText(int err);
// A file-system failure with its operating-system error number, texts in the lower-case form
// the tools report ("open a.txt: no such file or directory").
FsError fsError(std::string_view op, std::string_view path, int err);
// Recovers the error number of a toolkit file error from its text (0 when unknown) and
// lower-cases the system part of the text.
FsError fsErrorFrom(const util::Error& err);

// Replaces the file's content through util's writer (util/writer.h: a temporary sibling in the
// opened parent folder, synced, renamed over the target): the target is never removed first, and
// a failure part-way (a full disk, a refused rename) leaves it as it was. An existing file keeps
// its permission bits (and, where the process may set it, its owner), a new one gets 0644; a
// symbolic link at the target is refused (the place was resolved before, so a link there was
// swapped in). A target that is a device, a FIFO or a socket is refused (notRegularFile) and left
// as it is. A rename refused for a reason that may pass (permission, sharing) is tried again, 6
// attempts in all, with pauses of 30, 60, 120, 250 and 500 ms. The parent folder must exist.
std::optional<FsError> atomicWriteWithRetry(const std::string& path, std::string_view data);

// Adds data to the end of the file as atomicWriteWithRetry replaces it (same modes, owner, links,
// refusals and rename attempts; a missing file is created), streaming the old content into the
// temporary sibling in bounded pieces, so memory stays flat whatever the file's size. Ends with
// "read <path>: <the context's error>" when ctx ends, leaving the file as it was.
std::optional<FsError> appendAtomically(const std::string& path, std::string_view data,
                                        const util::Context& ctx = util::Context::background());

// Copies one regular file's bytes and permission bits (as the source has them once the copy is
// whole) through util's writer, as atomicWriteWithRetry writes: an existing destination changes
// only when the copy is whole, so a full disk or the call's end part-way ("read <src>: <the
// context's error>") leaves it as it was. The source must be a regular file, the destination a
// regular file or absent (anything else is refused with notRegularFile before anything is written).
std::optional<FsError> copyFile(const std::string& src, const std::string& dst,
                                const util::Context& ctx = util::Context::background());

// Creates the folder and its parents (mode before the process's umask), one mkdirat at a time,
// never through a link (util::makeFolders).
std::optional<FsError> mkdirAll(const std::string& path, mode_t mode = 0755);

// True when path lies in root (or is root) at most `depth` separators below it. Lexical.
bool isSubPath(std::string_view path, std::string_view root, int depth);

// The system folders Delete refuses to remove, together with anything at most kProtectedDepth
// separators below them; the user's home folder itself is refused as well.
const std::vector<std::string>& protectedRoots();
inline constexpr int kProtectedDepth = 2;
// path is judged twice: by its absolute, cleaned form (".." resolved against the working folder)
// and by the entry it names on disk (the links of its parent folders resolved, so neither
// /proc/self/root nor a linked parent gets around the rule; a final link is the entry itself).
bool isProtectedPath(std::string_view path);

// The absolute form of path with every link resolved in the part that exists; the missing rest
// is joined on lexically. Two paths naming the same place give the same text.
std::string resolveExisting(std::string_view path);
// The absolute form of the entry path names, without following a final link: its parent folder
// resolved (resolveExisting) joined with its last element. Trailing separators are ignored, so
// "link/" names the link itself.
std::string resolveEntry(std::string_view path);

}  // namespace solvaren::tools::files
