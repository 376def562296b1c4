#include "skills/core/core_skills.h"

#include <memory>
#include <mutex>

#include "skills/core/embedded_texts.h"
#include "util/shell_words.h"
#include "util/strings.h"

#ifndef SOLVAREN_JSZIP
#error "SOLVAREN_JSZIP comes from the build (the skills library defines it)"
#endif
#ifndef SOLVAREN_NODE
#error "SOLVAREN_NODE comes from the build (the skills library defines it)"
#endif

namespace solvaren::skills::core {
namespace {

// The guide is the skill's instructions; every other text is one of its documents.
constexpr std::string_view kGuide = "GUIDE.md";

// A skill's guide, or "" when the build carries none.
std::string guideOf(const std::map<std::string_view, std::string_view>& files) {
  auto it = files.find(kGuide);
  return it == files.end() ? std::string() : std::string(it->second);
}

// The markers the presentation scripts and guides carry for the program's own zip package and
// Node.js.
constexpr std::string_view kJszipMarker = "'@SOLVAREN_JSZIP@'";
constexpr std::string_view kNodeMarker = "@SOLVAREN_NODE@";

// s as a JavaScript string literal in single quotes.
std::string jsString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Every file of a script-carrying skill but its guide, and the scripts the presentation skills
// share, written under "scripts/" with the absolute path of the program's zip package in place of
// its marker, and a package.json that keeps the scripts CommonJS whatever package.json the project
// holds above them.
std::map<std::string, std::string> scriptsOf(const std::map<std::string_view, std::string_view>& files) {
  std::map<std::string, std::string> assets;
  for (const auto* set : {&files, &presentation_common_texts()})
    for (const auto& [name, bytes] : *set)
      if (name != kGuide)
        assets.emplace("scripts/" + std::string(name), util::replaceAll(bytes, kJszipMarker, jsString(SOLVAREN_JSZIP)));
  assets.emplace("scripts/package.json", "{\"type\": \"commonjs\"}\n");
  return assets;
}

// The guide of a script-carrying skill, its commands naming the program's own Node.js.
std::string scriptGuideOf(const std::map<std::string_view, std::string_view>& files) {
  return util::replaceAll(guideOf(files), kNodeMarker, util::shellQuote(SOLVAREN_NODE));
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
std::string PptTemplateDigestProvider::Instructions() const { return scriptGuideOf(ppt_template_digest_texts()); }
std::optional<std::map<std::string, std::string>> PptTemplateDigestProvider::Supplementary() const {
  return std::nullopt;
}
std::string PptTemplateDigestProvider::Version() const { return "1.0.0"; }

std::optional<std::map<std::string, std::string>> PptFromTemplateProvider::Assets() const {
  return scriptsOf(ppt_from_template_texts());
}
std::string PptFromTemplateProvider::Instructions() const { return scriptGuideOf(ppt_from_template_texts()); }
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
