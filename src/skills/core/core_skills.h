// The compiled-in ("core") skill providers of this build and their registration.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "skills/core_registry.h"

namespace solvaren::skills::core {

// Consulting frameworks for strategy questions: the guide as instructions and eight framework
// documents (CATALOG.md and the seven FRAMEWORKS_<CATEGORY>.md); no assets. Version "1.0".
class StrategyFrameworkProvider final : public CoreSkillProvider {
 public:
  std::optional<std::map<std::string, std::string>> Assets() const override;
  std::string Instructions() const override;
  std::optional<std::map<std::string, std::string>> Supplementary() const override;
  std::string Version() const override;
};

// The presentation skills' scripts are written with the absolute path of the program's zip
// package (third_party/pptx/node_modules/jszip, set by the build) filled in, beside
// "scripts/package.json" ({"type": "commonjs"}), and their guides' commands name the program's
// Node.js (third_party/node/bin/node) by absolute path: they run as installed, whatever the
// project, the working folder or the environment hold.

// Analysis of presentation templates: the digest guide as instructions and two Node.js scripts
// as assets, "scripts/digest.js" (a template's slots, roles and theme as JSON) and
// "scripts/catalog.js" (a catalogue of a folder of templates); no documents. Version "1.0.0".
class PptTemplateDigestProvider final : public CoreSkillProvider {
 public:
  std::optional<std::map<std::string, std::string>> Assets() const override;
  std::string Instructions() const override;
  std::optional<std::map<std::string, std::string>> Supplementary() const override;
  std::string Version() const override;
};

// Filling presentation templates: the fill guide as instructions and the Node.js script
// "scripts/fill.js" (chosen template slides with their texts replaced, as a new .pptx) as its
// asset; no documents. Version "1.0.0".
class PptFromTemplateProvider final : public CoreSkillProvider {
 public:
  std::optional<std::map<std::string, std::string>> Assets() const override;
  std::string Instructions() const override;
  std::optional<std::map<std::string, std::string>> Supplementary() const override;
  std::string Version() const override;
};

// Registers every provider of this build in the core skill registry ("ppt_template_digest",
// "ppt_from_template", "strategy_framework").
// Called by the program's start-up; later calls do nothing.
void RegisterCoreSkills();

}  // namespace solvaren::skills::core
