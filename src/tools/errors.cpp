/*
 * Sorts file-system failures into coded errors, renders them as text and reads on/off switches
 * from the environment. ClassifyError builds its records through make, and FormatToolError looks
 * the code up in suggestedAction, so a code has to be spelled the same in both places or its
 * suggestion line drops out.
 */
#include "tools/errors.h"

#include <cerrno>
#include <cstdlib>

#include "util/strings.h"

namespace solvaren::tools {

namespace {

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// The original text survives in the wrapped error; the error number is not kept.
ToolError make(std::string code, std::string message, std::string_view path, const FsError& err) {
  return ToolError{std::move(code), std::move(message), std::string(path), util::Error(err.text)};
}

std::string_view suggestedAction(std::string_view code) {
  if (code == "ERR_PATH_NOT_FOUND") return "Use Mkdir to create the parent directory first";
  if (code == "ERR_PERMISSION_DENIED") return "Check file permissions or try a different path";
  if (code == "ERR_FILE_EXISTS") return "Use Write with expected_hash to update, or Delete first";
  if (code == "ERR_DIR_NOT_EMPTY") return "Use Delete with confirm=true to remove directory";
  if (code == "ERR_INVALID_PARAMS") return "Check the tool documentation for required parameters";
  if (code == "ERR_POLICY_VIOLATION") return "Use the appropriate fs.* tool instead of shell commands";
  return {};
}

}  // namespace

std::optional<ToolError> ClassifyError(const std::optional<FsError>& err, std::string_view path) {
  if (!err) return std::nullopt;
  const FsError& e = *err;
  switch (e.sysErrno) {
    case ENOENT:
      return make("ERR_PATH_NOT_FOUND", "Path does not exist", path, e);
    case EACCES:
    case EPERM:
      return make("ERR_PERMISSION_DENIED", "Permission denied", path, e);
    case EEXIST:
      return make("ERR_FILE_EXISTS", "File already exists", path, e);
    default:
      // Zero and error numbers not listed above go on to the text rules.
      break;
  }
  // The first matching rule wins and case counts: "invalid timeout" becomes ERR_TIMEOUT, not
  // ERR_INVALID_PARAMS.
  const std::string& t = e.text;
  if (contains(t, "not a directory")) return make("ERR_NOT_A_DIR", "Path is not a directory", path, e);
  if (contains(t, "is a directory")) return make("ERR_NOT_A_FILE", "Path is a directory, not a file", path, e);
  if (contains(t, "directory not empty")) return make("ERR_DIR_NOT_EMPTY", "Directory is not empty", path, e);
  if (contains(t, "timeout") || contains(t, "deadline exceeded")) {
    // The empty path keeps the Path line out of the formatted text.
    return make("ERR_TIMEOUT", "Operation timed out", "", e);
  }
  if (contains(t, "invalid") || contains(t, "required")) return make("ERR_INVALID_PARAMS", t, "", e);
  return make("ERR_UNKNOWN", t, path, e);
}

// An error that already has a code passes through unchanged, keeping its own path.
std::optional<ToolError> ClassifyError(const ToolError& err, std::string_view /*path*/) { return err; }

std::string FormatToolError(const ToolError& e) {
  std::string out = "Error [" + e.Code + "]: " + e.Message;
  if (!e.Path.empty()) out += "\nPath: " + e.Path;
  // Empty for a code without advice, such as ERR_TIMEOUT; the text then ends without a suggestion.
  auto action = suggestedAction(e.Code);
  if (!action.empty()) {
    out += "\nSuggested action: ";
    out += action;
  }
  return out;
}

bool EnvTruthy(const char* variable) {
  const char* v = std::getenv(variable);
  if (v == nullptr) return false;
  // " Yes " counts as true; "0", "2" and an empty value do not.
  std::string s = util::toLower(util::trimSpace(v));
  return s == "1" || s == "y" || s == "on" || s == "yes" || s == "true";
}

bool FeatureEnabled(std::string_view feature) {
  std::string name = "SOLVAREN_FEATURE_" + util::toUpper(feature);
  return EnvTruthy(name.c_str());
}

}  // namespace solvaren::tools
