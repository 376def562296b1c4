// Files and folders: the user's folders, path forms, whole-file reads and atomic writes.
// atomicWrite puts the bytes in a temporary sibling, syncs it and renames it over the target,
// so a crash leaves either the old or the new file, never a partial one; the target is never
// removed first.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::util {

std::string homeDir();           // $HOME, else the password database
std::string solvarenDir();       // ~/.solvaren (engine state)
std::string desktopStateDir();   // ~/.solvaren-desktop (window state)

constexpr mode_t kFileMode = 0644;
constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kDirMode = 0755;

// mode: the new file's permissions; without one an existing file keeps its mode and a new
// file gets 0644.
Status atomicWrite(const std::string& path, std::string_view data, std::optional<mode_t> mode = std::nullopt);
Result<std::string> readFile(const std::string& path);  // NotFound when missing
// At most max bytes from the start.
Result<std::string> readFilePrefix(const std::string& path, size_t max);
Status mkdirAll(const std::string& path, mode_t mode = kDirMode);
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
// target relative to base; fails when one is absolute and the other not.
Result<std::string> relPath(std::string_view base, std::string_view target);
std::string currentDir();

}  // namespace solvaren::util
