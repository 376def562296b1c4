// Path preparation and file replacement shared by the file, edit and notebook tools.
// A tool path is never resolved against the project folder: a relative path stays relative to
// the process's working folder. Every replacement of a file's content goes through a temporary
// sibling and a rename, so a failure or a crash leaves the old content whole.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors.h"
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

// SHA-256 of the file's bytes as 64 lower-case hex digits, streamed.
util::Result<std::string> calculateFileHash(const std::string& path);

// The system's text for an error number, first letter in lower case ("no such file or directory").
std::string errnoText(int err);
// A file-system failure with its operating-system error number, texts in the lower-case form
// the tools report ("open a.txt: no such file or directory").
FsError fsError(std::string_view op, std::string_view path, int err);
// Recovers the error number of a toolkit file error from its text (0 when unknown) and
// lower-cases the system part of the text.
FsError fsErrorFrom(const util::Error& err);

// Replaces the file's content through a temporary sibling and rename(2) (util::atomicWrite):
// the target is never removed first, an existing file keeps its permission bits (and, where the
// process may set it, its owner), a new one gets 0644; a symbolic link is written through to its
// target. A rename refused for a reason that may
// pass (permission, sharing) is tried again, 6 attempts in all, with pauses of
// 30, 60, 120, 250 and 500 ms. The parent folder must exist.
std::optional<FsError> atomicWriteWithRetry(const std::string& path, std::string_view data);

// Copies one file's bytes and permission bits.
std::optional<FsError> copyFile(const std::string& src, const std::string& dst);

// Creates the folder and its parents (mode before the process's umask).
std::optional<FsError> mkdirAll(const std::string& path, mode_t mode = 0755);

// True when path lies in root (or is root) at most `depth` separators below it. Lexical.
bool isSubPath(std::string_view path, std::string_view root, int depth);

// The system folders Delete refuses to remove, together with anything at most kProtectedDepth
// separators below them; the user's home folder itself is refused as well.
const std::vector<std::string>& protectedRoots();
inline constexpr int kProtectedDepth = 2;
// path is judged by its absolute, cleaned form (".." resolved against the working folder).
bool isProtectedPath(std::string_view path);

}  // namespace solvaren::tools::files
