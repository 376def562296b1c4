// Stores a successful tool output of more than 30000 characters in a file named by its content
// hash and gives back a preview wrapped in <persisted-output>. On every failure the output comes
// back unchanged with the error, so the caller can go on with it. The file goes to
// <workspace>/.solvaren/tool-results through the project walk (util/project_fs.h): a link on the
// way is refused, so a cloned project cannot have outputs written elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::tools {

struct PersistedResult {
  std::string Path;
  size_t OriginalSize = 0;  // characters
  size_t PreviewSize = 0;   // characters
};

struct PersistOutcome {
  std::string text;  // the replacement, or the output itself when nothing was stored
  std::optional<PersistedResult> persisted;
  std::optional<util::Error> error;  // "tool-results dir: …", "write tmp: …", "rename: …"
};

// <root>/.solvaren/tool-results with a workspace root, else <tmp>/solvaren-tool-results.
std::string resolveResultStoreDir(std::string_view workspaceRoot);
PersistOutcome PersistIfLarge(std::string_view output, std::string_view toolName,
                              std::string_view workspaceRoot);

}  // namespace solvaren::tools
