// Path guards and platform path rules shared by the tools: network-path (UNC/WebDAV) and device
// recognisers, Windows path resolution and validation, and file replacement by rename. The
// Windows path rules stay active on every platform, since a project folder may be shared with
// Windows machines.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::tools {

// The platform name, fixed on first use ("linux", "windows", "darwin").
const std::string& GetPlatform();
bool ContainsVulnerableUNCPath(std::string_view text);
bool IsBlockedDevicePath(std::string_view path);
// Replaces `to` by `from` with one rename; the target is never removed first, so a failed
// rename leaves it intact.
util::Status atomicRename(const std::string& from, const std::string& to);
bool isRetryableRenameError(const util::Error& err);
// "Downloads/x" and the other user folders resolve under the home folder; anything else as is.
std::string resolvePlatformPath(std::string_view path);
// Reserved characters and stray colons: "invalid character '%s' in path (Windows)",
// "invalid ':' in path (Windows)".
util::Status validatePlatformPath(std::string_view path);

}  // namespace solvaren::tools
