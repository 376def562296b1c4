// SkillsService: the page methods of the skills screen: the skills the engine can use (the
// window's two built-in skills and the engine's own list, without those the user disabled) and
// the skill catalogue with installed marks, and installing or removing a catalogue skill in the
// active project through the catalogue client (skills/repo_client.h).
// Lock: `mu` guards catalogBase only; the catalogue calls block the caller and hold no lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/project_paths.h"
#include "desktop/service.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

class ProjectManager;

// One row of the skills screen.
struct SkillInfo {
  std::string Name;         // name
  std::string Description;  // description
  std::string Location;     // location: "core", the engine's source word, or "" (catalogue)
  std::string Category;     // category
  bool Installed = false;   // installed
};
util::OrderedJson toJson(const SkillInfo& s);

// The window's built-in skills, always listed first.
std::vector<SkillInfo> builtinSkills();
// The engine's skill list text ("  • name (source) - description" lines) as rows of the
// "workspace" category; lines without "(" and a later ")" are skipped.
std::vector<SkillInfo> parseSkillsList(std::string_view text);

class SkillsService : public Service {
 public:
  SkillsService(AppCore& core, std::shared_ptr<ProjectManager> pm);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // The catalogue's base address (the download site's skill catalogue by default).
  void setCatalogBase(std::string base);

  // ---- page methods ----
  // The built-in skills and the engine's skills, without the disabled ones; never fails.
  std::vector<SkillInfo> LoadSkills();
  // The built-in skills (disabled ones too), then every catalogue skill marked installed when
  // the active project (else the per-user folder) holds it; the built-ins alone when the
  // catalogue cannot be fetched.
  std::vector<SkillInfo> LoadSkillsCatalog();
  // Installs the catalogue skill of that name into the active project; nothing without an
  // active project or for a name the catalogue does not hold.
  util::Status InstallSkill(const std::string& name);
  // Removes the skill from the active project; nothing without an active project.
  util::Status UninstallSkill(const std::string& name);

 private:
  std::string catalog();

  AppCore& core;
  ProjectPaths paths;
  std::mutex mu;  // guards catalogBase
  std::string catalogBase;
};

}  // namespace solvaren::desktop
