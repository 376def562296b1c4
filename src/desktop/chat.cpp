/*
 * Recognises slash commands in chat text and turns them into values, keeping no state between
 * calls. For a strategy command the message is split into words, the command word is dropped, an
 * alias in the next word picks the framework, and the remaining words become the prompt. Phase
 * commands are matched against the whole message instead. Text that fits neither form gives
 * nullopt.
 */
#include "desktop/chat.h"

#include <array>
#include <utility>

#include "util/strings.h"

namespace solvaren::desktop {

namespace {

// The alias the user types → the framework key the gateway receives.
constexpr std::array<std::pair<const char*, const char*>, 27> kStrategyAliases{{
    {"swot", "swot"},
    {"porter", "porter_five_forces"},
    {"porter_five_forces", "porter_five_forces"},
    {"pestle", "pestle"},
    {"five_whys", "five_whys"},
    {"issue_tree", "issue_tree"},
    {"problem_statement", "problem_statement"},
    {"blue_ocean", "blue_ocean"},
    {"lean_canvas", "lean_canvas"},
    {"okr", "okr_strategy"},
    {"okr_strategy", "okr_strategy"},
    {"flywheel", "flywheel"},
    {"jtbd", "jobs_to_be_done"},
    {"jobs_to_be_done", "jobs_to_be_done"},
    {"tam_sam_som", "tam_sam_som"},
    {"moat", "moat_analysis"},
    {"moat_analysis", "moat_analysis"},
    {"value_prop", "value_proposition_canvas"},
    {"value_proposition_canvas", "value_proposition_canvas"},
    {"pmf", "product_market_fit"},
    {"product_market_fit", "product_market_fit"},
    {"decision_matrix", "decision_matrix"},
    {"cost_of_delay", "cost_of_delay"},
    {"second_order", "second_order_thinking"},
    {"second_order_thinking", "second_order_thinking"},
    {"pyramid", "pyramid_principle"},
    {"pyramid_principle", "pyramid_principle"},
}};

constexpr const char* kStrategyCommand = "/strategy";
constexpr const char* kAutoFramework = "auto";

}  // namespace

// The table's aliases are lower-case, so lowering the input is enough to ignore case: "Porter"
// gives "porter_five_forces".
std::optional<std::string> strategyFramework(const std::string& alias) {
  std::string key = util::toLower(alias);
  for (const auto& [a, framework] : kStrategyAliases)
    if (key == a) return std::string(framework);
  return std::nullopt;
}

// The first word is used up only when it is an alias. {"swot", "our", "shop"} gives framework
// "swot" and prompt "our shop", while {"grow", "sales"} keeps "auto" and both words. {"swot"}
// alone leaves no prompt and gives nullopt.
std::optional<SkillCommand> parseStrategySkill(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::string framework = kAutoFramework;
  std::vector<std::string> promptWords = words;
  if (auto f = strategyFramework(words.front())) {
    framework = *f;
    promptWords.erase(promptWords.begin());
  }
  std::string prompt = util::join(promptWords, " ");
  if (prompt.empty()) return std::nullopt;
  SkillCommand c;
  // The JSON must copy the prompt before the next statement moves it away.
  c.skill = util::Json{{"name", "strategy"}, {"framework", framework}, {"prompt", prompt}};
  c.prompt = std::move(prompt);
  return c;
}

std::optional<SkillCommand> parseSkillCommand(const std::string& text) {
  // Tested on the untrimmed text, so a leading space makes the message ordinary text.
  if (!text.starts_with("/")) return std::nullopt;
  auto words = util::fields(text);
  if (words.empty() || util::toLower(words.front()) != kStrategyCommand) return std::nullopt;
  words.erase(words.begin());
  return parseStrategySkill(words);
}

// The whole trimmed message must match: " /EXE " selects Execute, but "/plan the work" is no phase
// command.
std::optional<PhaseCommand> phaseCommand(const std::string& text) {
  std::string cmd = util::toLower(util::trimSpace(text));
  if (cmd == "/plan") return PhaseCommand{types::Phase::Plan, "Plan mode activated."};
  if (cmd == "/exe" || cmd == "/execute") return PhaseCommand{types::Phase::Execute, "Execute mode activated."};
  if (cmd == "/ask") return PhaseCommand{types::Phase::Ask, "Ask mode activated."};
  return std::nullopt;
}

}  // namespace solvaren::desktop
