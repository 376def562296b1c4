// The shell command policy: plain text tests that keep the model from writing or creating files
// through the shell (the Write and Create tools are the way). Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvaren::tools {

struct PolicyViolation {
  std::string Rule;     // "NO_FILE_OPS_VIA_SHELL" or "NO_FILE_CREATION_VIA_SHELL"
  std::string Command;  // cut for display: over 50 bytes → first 47 bytes + "..."
  std::string Reason;
};

// "Policy violation [<Rule>]: <Reason>. <Command>" as Execute shows it.
std::string formatPolicyViolation(const PolicyViolation& v);

std::optional<PolicyViolation> ValidateExecuteCommand(std::string_view command);
std::optional<PolicyViolation> ValidateFileCreationViaShell(std::string_view command);

}  // namespace solvaren::tools
