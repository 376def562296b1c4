// Compiled-in ("core") skill providers, looked up by skill name. A folder whose SKILL.yaml says
// `type: core_go` takes its instructions from the provider registered under its name; with no
// provider the folder does not load. Providers are registered once at start-up.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace solvaren::skills {

class CoreSkillProvider {
 public:
  virtual ~CoreSkillProvider() = default;
  // Relative path with "/" separators → file bytes; none when the skill carries no assets.
  virtual std::optional<std::map<std::string, std::string>> Assets() const = 0;
  virtual std::string Instructions() const = 0;
  virtual std::optional<std::map<std::string, std::string>> Supplementary() const = 0;
  virtual std::string Version() const = 0;
};

void RegisterCoreProvider(const std::string& name, std::shared_ptr<const CoreSkillProvider> provider);
std::shared_ptr<const CoreSkillProvider> LookupCoreProvider(const std::string& name);

util::Error ErrProviderNotFound(const std::string& name);

}  // namespace solvaren::skills
