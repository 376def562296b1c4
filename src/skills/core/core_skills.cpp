#include "skills/core/core_skills.h"

#include <memory>
#include <mutex>

#include "skills/core/embedded_texts.h"

namespace solvaren::skills::core {
namespace {

// The guide is the skill's instructions; every other text is one of its documents.
constexpr std::string_view kGuide = "GUIDE.md";

// A skill's guide, or "" when the build carries none.
std::string guideOf(const std::map<std::string_view, std::string_view>& files) {
  auto it = files.find(kGuide);
  return it == files.end() ? std::string() : std::string(it->second);
}

// Every file of a script-carrying skill but its guide, written under "scripts/".
std::map<std::string, std::string> scriptsOf(const std::map<std::string_view, std::string_view>& files) {
  std::map<std::string, std::string> assets;
  for (const auto& [name, bytes] : files)
    if (name != kGuide) assets.emplace("scripts/" + std::string(name), bytes);
  return assets;
}

}  // namespace

std::optional<std::map<std::string, std::string>> StrategyFrameworkProvider::Assets() const { return std::nullopt; }

std::string StrategyFrameworkProvider::Instructions() const { return guideOf(strategy_framework_texts()); }

std::optional<std::map<std::string, std::string>> StrategyFrameworkProvider::Supplementary() const {
  std::map<std::string, std::string> docs;
  for (const auto& [name, text] : strategy_framework_texts())
    if (name != kGuide) docs.emplace(name, text);
  return docs;
}

std::string StrategyFrameworkProvider::Version() const { return "1.0"; }

std::optional<std::map<std::string, std::string>> PptTemplateDigestProvider::Assets() const {
  return scriptsOf(ppt_template_digest_texts());
}
std::string PptTemplateDigestProvider::Instructions() const { return guideOf(ppt_template_digest_texts()); }
std::optional<std::map<std::string, std::string>> PptTemplateDigestProvider::Supplementary() const {
  return std::nullopt;
}
std::string PptTemplateDigestProvider::Version() const { return "1.0.0"; }

std::optional<std::map<std::string, std::string>> PptFromTemplateProvider::Assets() const {
  return scriptsOf(ppt_from_template_texts());
}
std::string PptFromTemplateProvider::Instructions() const { return guideOf(ppt_from_template_texts()); }
std::optional<std::map<std::string, std::string>> PptFromTemplateProvider::Supplementary() const {
  return std::nullopt;
}
std::string PptFromTemplateProvider::Version() const { return "1.0.0"; }

void RegisterCoreSkills() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCoreProvider("ppt_template_digest", std::make_shared<PptTemplateDigestProvider>());
    RegisterCoreProvider("ppt_from_template", std::make_shared<PptFromTemplateProvider>());
    RegisterCoreProvider("strategy_framework", std::make_shared<StrategyFrameworkProvider>());
  });
}

}  // namespace solvaren::skills::core
