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
  // False when the command could not be parsed: no text check refused it, but nothing vouches
  // for it either (ok is false, id kNotAnalysed). Such a command runs only with the user's
  // approval; it is not a refusal and reports no security event.
  bool analysed = true;
};

inline constexpr std::string_view kNotAnalysed = "not_analysed";

// The analysis, reporting a refusal as one security event.
BashVerdict ValidateBashCommand(std::string_view command);
// The same analysis without the event, for a caller that only weighs the command (the firewall).
BashVerdict AnalyzeBashCommand(std::string_view command);

// True only when the command passes the analysis, parses, begins with a read-only command, and
// every simple command of its tree is read-only with the options it is given (so neither
// "cat x | rm y" nor "find . -delete" is).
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
