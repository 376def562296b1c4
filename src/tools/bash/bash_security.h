// The shell-command safety analysis: whether a command string may run at all. The syntax-tree
// checks come first; then the 22 text validators in a fixed order (those the tree already covers
// are passed over when the command parsed). Every refusal is reported as exactly one security
// event; a passing command reports none. Stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace solvaren::tools::bash {

struct BashVerdict {
  bool ok = true;
  std::string reason;  // "" when ok
  std::string id;      // the refusing check's name, "" when ok
};

BashVerdict ValidateBashCommand(std::string_view command);

// True only when the command passes the analysis, parses, begins with a read-only command, and
// every simple command of its tree is read-only (so "cat x | rm y" is not).
bool IsCommandReadOnly(std::string_view command);

// One text validator: (passes, reason).
struct ValidatorVerdict {
  bool passes = true;
  std::string reason;
};
using ValidatorFn = ValidatorVerdict (*)(std::string_view command);

struct BashValidator {
  std::string_view id;
  ValidatorFn fn;
};

// The 22 validators in the order they run.
const std::vector<BashValidator>& bashValidators();
// Ids of the validators that the syntax-tree walk makes redundant when the command parsed.
bool isAstCoveredValidator(std::string_view id);

// Keeps only text outside single quotes (backslashes protect nothing).
std::string stripSingleQuotes(std::string_view text);
// Keeps only unquoted text, honouring backslash escapes outside single quotes.
std::string stripQuotes(std::string_view text);

// True when name is one of the zsh module and builtin commands the analysis refuses.
bool isZshDangerousCommand(std::string_view name);

}  // namespace solvaren::tools::bash
