// The last check a foreground command string passes before it reaches the shell: no chaining,
// control flow or command substitution, at most three pipe segments, and under PowerShell no
// pipeline cmdlets. Plain text tests; quoting is not considered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace solvaren::tools::shell {

struct CommandPolicyError {
  std::string Violation;
  std::string Recovery;  // advice naming the target shell
};

std::optional<CommandPolicyError> validateCommandString(std::string_view command, platform::ShellKind kind);

// "BLOCKED: <Violation>\n<Recovery>", the failed result's error text.
std::string formatCommandPolicyError(const CommandPolicyError& e);

}  // namespace solvaren::tools::shell
