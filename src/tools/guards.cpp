/*
 * Recognises paths that the tools should not open or that Windows would not accept, and replaces
 * files by rename. The recognisers only look at the text of a path and touch no file; atomicRename
 * is the one function here that changes the disk. isRetryableRenameError reads the message that a
 * failed rename left, so the wording of that message matters to it.
 */
#include "tools/guards.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"
#include "util/regex.h"
#include "util/place.h"
#include "util/strings.h"

namespace solvaren::tools {

namespace {

const std::vector<util::Regex>& uncPathPatterns() {
  static const std::vector<util::Regex> patterns = {
      util::Regex::must(R"(\\\\[^\s\\/]+(?:@(?:\d+|ssl))?(?:[\\/]|$|\s))"),
      util::Regex::must(R"((?:^|[^:])//[^\s\\/]+(?:@(?:\d+|ssl))?(?:[\\/]|$|\s))"),
      util::Regex::must(R"(/\\{2,}[^\s\\/])"),
      util::Regex::must(R"(\\{2,}/[^\s\\/])"),
      util::Regex::must(R"(^\\\\(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})[\\/])"),
      util::Regex::must(R"(^//(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})[\\/])"),
      util::Regex::must(R"(^\\\\(\[[\da-fA-F:]+\])[\\/])"),
      util::Regex::must(R"(^//(\[[\da-fA-F:]+\])[\\/])"),
  };
  return patterns;
}

// Written in capitals because they are searched for in the upper-cased text; a lower-case marker
// would never be found.
constexpr std::string_view kUncMarkers[] = {"@SSL@", "DAVWWWROOT"};

constexpr std::string_view kBlockedDevicePaths[] = {
    "/dev/zero",   "/dev/random", "/dev/urandom", "/dev/full",  "/dev/stdin", "/dev/tty",
    "/dev/console", "/dev/stdout", "/dev/stderr", "/dev/fd/0", "/dev/fd/1",  "/dev/fd/2",
};

constexpr std::string_view kUserFolders[] = {"Downloads", "Documents", "Desktop", "Pictures", "Videos", "Music"};

constexpr std::string_view kReservedChars[] = {"<", ">", "\"", "|", "?", "*"};

}  // namespace

const std::string& GetPlatform() {
#if defined(_WIN32)
  static const std::string platform = "windows";
#elif defined(__APPLE__)
  static const std::string platform = "darwin";
#else
  static const std::string platform = "linux";
#endif
  return platform;
}

bool ContainsVulnerableUNCPath(std::string_view text) {
  // Checked on every platform: a project folder may be shared with Windows machines, where
  // such a path would send the user's credentials to another host.
  for (const auto& re : uncPathPatterns()) {
    if (re.matches(text)) return true;
  }
  std::string upper = util::toUpper(text);
  for (auto marker : kUncMarkers) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool IsBlockedDevicePath(std::string_view path) {
  for (auto p : kBlockedDevicePaths) {
    if (path == p) return true;
  }
  // These name the standard streams of a process by its id or "self", so "/proc/self/fd/0" is
  // blocked just as "/dev/stdin" is.
  if (path.starts_with("/proc/")) {
    return path.ends_with("/fd/0") || path.ends_with("/fd/1") || path.ends_with("/fd/2");
  }
  return false;
}

util::Status atomicRename(const std::string& from, const std::string& to) {
  // rename(2) replaces the target in one step; removing it first would lose it whenever the
  // rename then failed.
  // Both folders are opened as places (no link on the way), and the entry moves between them.
  auto failed = [&](int err) { return util::fail(fmt::format("rename {} {}: {}", from, to, std::strerror(err))); };
  std::string fromLeaf, toLeaf;
  auto fromDir = util::openParent(from, fromLeaf);
  if (!fromDir) return failed(fromDir.error());
  util::DirFd heldFrom(*fromDir);
  // Both parent folders are opened before the rename, so a missing target folder fails while the
  // source is still in place.
  auto toDir = util::openParent(to, toLeaf);
  if (!toDir) return failed(toDir.error());
  util::DirFd heldTo(*toDir);
  if (auto moved = util::renameEntryAt(heldFrom.get(), fromLeaf, heldTo.get(), toLeaf); !moved) return failed(moved.error());
  return util::ok();
}

// Compares lower-cased text, so "Permission denied" from strerror counts as retryable, while "No
// such file or directory" does not.
bool isRetryableRenameError(const util::Error& err) {
  std::string lower = util::toLower(err.message);
  for (std::string_view s : {"sharing violation", "being used by another process", "access is denied",
                             "permission denied"}) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string resolvePlatformPath(std::string_view path) {
  if (util::isAbsPath(path)) return std::string(path);
  for (auto name : kUserFolders) {
    // The character after the name must be a separator: "Downloads/x" moves under the home folder,
    // "Downloads2/x" stays as it is. The size test comes first so that the index is within the
    // path.
    if (path == name || (path.starts_with(name) && path.size() > name.size() &&
                         (path[name.size()] == '/' || path[name.size()] == '\\'))) {
      // Backslashes separate names here as they would on Windows.
      return util::joinPath(util::homeDir(), util::replaceAll(path, "\\", "/"));
    }
  }
  return std::string(path);
}

util::Status validatePlatformPath(std::string_view path) {
  for (auto c : kReservedChars) {
    if (path.find(c) != std::string_view::npos) {
      return util::fail(fmt::format("invalid character '{}' in path (Windows)", c));
    }
  }
  // One colon is accepted as the second character, as in "C:/x". "ab:c" fails because its colon
  // stands elsewhere, and "C:/a:b" because it has two.
  size_t colons = 0;
  for (char c : path) colons += c == ':';
  if (colons > 1 || (colons == 1 && path.size() > 1 && path[1] != ':')) {
    return util::fail("invalid ':' in path (Windows)");
  }
  return util::ok();
}

}  // namespace solvaren::tools
