// Turns a file-system error into a coded record with a fixed text for the model, so the same kind
// of failure always reads the same; and the SOLVAREN_FEATURE_* switches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::tools {

using ErrorCode = std::string;

// An error as the tools see it: its text, and the operating-system error number when the error
// is a path or system-call error that carries one directly (0 otherwise).
struct FsError {
  std::string text;
  int sysErrno = 0;
};

struct ToolError {
  ErrorCode Code;
  std::string Message;
  std::string Path;
  util::Error Wrapped;
};

// No error → none. errno ENOENT/EACCES,EPERM/EEXIST classify first, then the text rules.
std::optional<ToolError> ClassifyError(const std::optional<FsError>& err, std::string_view path);
std::optional<ToolError> ClassifyError(const ToolError& err, std::string_view path);
// "Error [CODE]: message[\nPath: p][\nSuggested action: a]"
std::string FormatToolError(const ToolError& e);

bool EnvTruthy(const char* variable);
// SOLVAREN_FEATURE_<FEATURE>, read at every call.
bool FeatureEnabled(std::string_view feature);

}  // namespace solvaren::tools
