/*
 * Tests a shell command's text against fixed lists and answers with the first rule it meets, or
 * nullopt when none applies. The two checks are independent and share only the shortening of the
 * command for display. Nothing is parsed as shell syntax or run.
 */
#include "tools/policy.h"

#include <array>
#include <vector>

#include "util/regex.h"
#include "util/strings.h"

namespace solvaren::tools {

namespace {

constexpr size_t kShownCommandMax = 50;
// 47 bytes plus the three dots make 50, so a shortened command is as long as the longest one shown
// whole.
constexpr size_t kShownCommandCut = 47;

constexpr std::array<std::string_view, 8> kReadOnlyCommandPrefixes = {
    "git log", "git diff", "git show", "docker logs", "kubectl logs", "invoke-webrequest", "curl", "wget"};

// The list is built on the first call and then only read; the language makes that first build
// thread-safe. A redirect needs a letter, "/", "~" or "." as its target's start: "ls > out.txt"
// fits, "make 2>&1" does not.
const std::vector<util::Regex>& shellFileWritePatterns() {
  static const std::vector<util::Regex> patterns = {
      util::Regex::must(R"(\s>\s*[a-zA-Z/~.])"),
      util::Regex::must(R"(\s>>\s*[a-zA-Z/~.])"),
      util::Regex::must(R"(\|\s*tee\s)"),
      util::Regex::must(R"(\bcat\s+[^|]+>\s*[a-zA-Z/~.])"),
      util::Regex::must(R"((?i)\|\s*Out-File)"),
      util::Regex::must(R"((?i)\|\s*Set-Content)"),
      util::Regex::must(R"((?i)\|\s*Add-Content)"),
      util::Regex::must(R"((?i)^\s*Set-Content\s)"),
      util::Regex::must(R"((?i)^\s*Add-Content\s)"),
      util::Regex::must(R"((?i)^\s*Out-File\s)"),
      util::Regex::must(R"((?i)\[System\.IO\.File\]::Write)"),
      util::Regex::must(R"((?i)^\s*echo\s.*>\s*[a-zA-Z/~.])"),
  };
  return patterns;
}

struct CreationRule {
  std::string_view text;
  std::string_view reason;
};

// Texts must be lower case, because the command is lowered before the search. Order decides the
// reason: "touch a.bat" meets "touch " first.
constexpr std::array<CreationRule, 6> kFileCreationRules = {{
    {"touch ", "Use Create tool to create empty files"},
    {"mkdir && echo", "Use Create tool with Mkdir"},
    {"new-item", "Use Create tool instead of New-Item"},
    {".bat", "Use Create tool to create batch files"},
    {".ps1", "Use Create tool to create PowerShell scripts"},
    {".sh && chmod", "Use Create tool to create shell scripts"},
}};

std::string shownCommand(std::string_view command) {
  if (command.size() > kShownCommandMax) return std::string(command.substr(0, kShownCommandCut)) + "...";
  return std::string(command);
}

}  // namespace

// Adds the period after the reason itself, so the reasons in the table end without one.
std::string formatPolicyViolation(const PolicyViolation& v) {
  return "Policy violation [" + v.Rule + "]: " + v.Reason + ". " + v.Command;
}

std::optional<PolicyViolation> ValidateExecuteCommand(std::string_view command) {
  std::string_view trimmed = util::trimSpace(command);
  std::string lower = util::toLower(trimmed);
  for (auto prefix : kReadOnlyCommandPrefixes) {
    if (lower.starts_with(prefix)) return std::nullopt;
  }
  // These run on the text in its original case, so patterns for PowerShell names carry their own
  // (?i).
  for (const auto& re : shellFileWritePatterns()) {
    if (re.matches(trimmed)) {
      return PolicyViolation{
          "NO_FILE_OPS_VIA_SHELL", shownCommand(trimmed),
          "Shell file operations blocked. Use the Write tool instead. Example: {\"tool\": \"Write\", \"params\": "
          "{\"path\": \"file.txt\", \"content\": \"...\"}}"};
    }
  }
  return std::nullopt;
}

// Unlike ValidateExecuteCommand, this does not trim, so leading spaces count toward the 50 bytes
// shown.
std::optional<PolicyViolation> ValidateFileCreationViaShell(std::string_view command) {
  std::string lower = util::toLower(command);
  for (const auto& rule : kFileCreationRules) {
    if (lower.find(rule.text) != std::string::npos) {
      return PolicyViolation{"NO_FILE_CREATION_VIA_SHELL", shownCommand(command), std::string(rule.reason)};
    }
  }
  return std::nullopt;
}

}  // namespace solvaren::tools
