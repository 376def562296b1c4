#include "skills/core/core_skills.h"

#include <memory>
#include <mutex>

#include "skills/core/embedded_texts.h"

namespace solvaren::skills::core {
namespace {

// The guide is the skill's instructions; every other text is one of its documents.
constexpr std::string_view kStrategyGuide = "GUIDE.md";

}  // namespace

std::optional<std::map<std::string, std::string>> StrategyFrameworkProvider::Assets() const { return std::nullopt; }

std::string StrategyFrameworkProvider::Instructions() const {
  const auto& texts = strategy_framework_texts();
  auto it = texts.find(kStrategyGuide);
  return it == texts.end() ? std::string() : std::string(it->second);
}

std::optional<std::map<std::string, std::string>> StrategyFrameworkProvider::Supplementary() const {
  std::map<std::string, std::string> docs;
  for (const auto& [name, text] : strategy_framework_texts())
    if (name != kStrategyGuide) docs.emplace(name, text);
  return docs;
}

std::string StrategyFrameworkProvider::Version() const { return "1.0"; }

void RegisterCoreSkills() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCoreProvider("strategy_framework", std::make_shared<StrategyFrameworkProvider>()); });
}

}  // namespace solvaren::skills::core
