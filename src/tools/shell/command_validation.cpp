/*
 * Screens a shell command string with fixed text and pattern tests, cheapest first, and turns the
 * first hit into an error that pairs the violation with advice. Later tests don't run after a hit,
 * so a command breaking several rules reports one violation.
 */
#include "tools/shell/command_validation.h"

#include <array>

#include <fmt/format.h>

#include "util/regex.h"
#include "util/strings.h"

namespace solvaren::tools::shell {

namespace {

struct Separator {
  std::string_view text;
  std::string_view label;
};

// Searched in this order, not by position in the command: "a && b; c" is reported for its
// semicolon.
constexpr std::array<Separator, 4> kBlockedSeparators = {{
    {";", "semicolon ';'"},
    {"&&", "chain operator '&&'"},
    {"||", "or-chain operator '||'"},
    {"\n", "newline"},
}};

constexpr size_t kMaxPipeSegments = 3;

struct Patterns {
  // Apart from foreach, a keyword counts only with its opening bracket: "echo if ready" passes,
  // "if (x)" does not.
  util::Regex controlFlow =
      util::Regex::must(R"((?i)\b(foreach\b|for\s*\(|while\s*\(|do\b\s*\{|if\s*\(|switch\s*\(|until\s*\())");
  util::Regex substitution = util::Regex::must(R"(`|\$\()");
  // The % alias counts only at the start or after a pipe, so "ls | % { $_ }" matches and "5 % 2"
  // does not.
  util::Regex psPipelineCmdlet = util::Regex::must(R"((?i)\b(ForEach-Object|Where-Object)\b|(?:^|\|)\s*%\s)");
};

const Patterns& patterns() {
  // Compiled once, on the first call, and shared afterwards.
  static const Patterns p;
  return p;
}

std::string recovery(platform::ShellKind kind) {
  return fmt::format(
      "Use program+args mode instead. Example:\n  {{\"program\": \"node\", \"args\": [\"-e\", \"your script here\"]}}\n"
      "Or use dedicated tools: Read (files), Grep (search), Edit (modify).\nTarget shell: {}",
      platform::shellKindName(kind));
}

}  // namespace

std::optional<CommandPolicyError> validateCommandString(std::string_view command, platform::ShellKind kind) {
  auto verdict = [&](std::string violation) { return CommandPolicyError{std::move(violation), recovery(kind)}; };
  for (auto& sep : kBlockedSeparators)
    if (command.find(sep.text) != std::string_view::npos)
      return verdict(fmt::format("command string contains {}", sep.label));
  if (patterns().controlFlow.matches(command)) return verdict("command string contains control flow statement");
  if (patterns().substitution.matches(command))
    return verdict("command string contains command substitution ($() or backtick)");
  // "||" was refused above, so "a | b | c" gives three pieces and passes, while one more pipe
  // gives four and is refused.
  size_t pieces = util::split(command, "|").size();
  if (pieces > kMaxPipeSegments) return verdict(fmt::format("too many pipe segments ({}, max {})", pieces, kMaxPipeSegments));
  if (kind == platform::ShellKind::PowerShell && patterns().psPipelineCmdlet.matches(command))
    return verdict("PowerShell pipeline cmdlet in command string (use program+args with pwsh -Command)");
  return std::nullopt;
}

std::string formatCommandPolicyError(const CommandPolicyError& e) {
  return fmt::format("BLOCKED: {}\n{}", e.Violation, e.Recovery);
}

}  // namespace solvaren::tools::shell
