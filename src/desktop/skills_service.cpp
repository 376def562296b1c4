/*
 * Builds the two skill lists of the page and installs or removes skills in the active project.
 * LoadSkills merges the built-in skills with rows parsed from the engine's text, while
 * LoadSkillsCatalog puts the fetched registry after the built-ins and marks what is installed.
 * Each catalogue operation makes its own repository client from a root folder and the current
 * catalogue base, so a base changed through setCatalogBase applies from the next call on.
 */
#include "desktop/skills_service.h"

#include <algorithm>

#include "config/site.h"
#include "platform/window/binding.h"
#include "skills/repo_client.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::desktop {

util::OrderedJson toJson(const SkillInfo& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["location"] = s.Location;
  j["category"] = s.Category;
  j["installed"] = s.Installed;
  return j;
}

// The names also act as a filter: LoadSkills drops an engine skill that has one of them.
std::vector<SkillInfo> builtinSkills() {
  return {{"ppt-auto", "Generate presentations from 300+ templates", "core", "generation", true},
          {"strategy", "Strategic analysis using consulting frameworks", "core", "analysis", true}};
}

// A line "• foo (local) - Does x" gives the name "foo", the location "local" and the description
// "Does x". Lines without the bullet, such as headings, are passed over.
std::vector<SkillInfo> parseSkillsList(std::string_view text) {
  std::vector<SkillInfo> out;
  for (const auto& raw : util::split(text, "\n")) {
    std::string_view line = util::trimSpace(raw);
    if (!line.starts_with("•")) continue;
    // The bullet takes more than one byte in UTF-8, so its length comes from the literal and not
    // from a count of characters.
    line = util::trimSpace(line.substr(std::string_view("•").size()));
    size_t open = line.find('(');
    if (open == std::string_view::npos) continue;
    size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos) continue;
    SkillInfo s;
    s.Name = std::string(util::trimSpace(line.substr(0, open)));
    s.Location = std::string(util::trimSpace(line.substr(open + 1, close - open - 1)));
    std::string_view after = line.substr(close + 1);
    // The search starts after the closing parenthesis, so the hyphen in a name like "ppt-auto" is
    // not taken for the separator. Later hyphens stay in the description, and without one the
    // description is empty.
    if (size_t dash = after.find('-'); dash != std::string_view::npos)
      s.Description = std::string(util::trimSpace(after.substr(dash + 1)));
    s.Category = "workspace";
    s.Installed = true;
    out.push_back(std::move(s));
  }
  return out;
}

SkillsService::SkillsService(AppCore& c, std::shared_ptr<ProjectManager> pm)
    : core(c), paths(std::move(pm)), catalogBase(config::DefaultSkillCatalogBase()) {}

void SkillsService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("InstallSkill", this, &SkillsService::InstallSkill));
  methods.push_back(bindMethod("LoadSkills", this, &SkillsService::LoadSkills));
  methods.push_back(bindMethod("LoadSkillsCatalog", this, &SkillsService::LoadSkillsCatalog));
  methods.push_back(bindMethod("UninstallSkill", this, &SkillsService::UninstallSkill));
}

void SkillsService::setCatalogBase(std::string base) {
  std::lock_guard lk(mu);
  catalogBase = std::move(base);
}

// Returns a copy, so the lock is released before the caller's client starts to fetch.
std::string SkillsService::catalog() {
  std::lock_guard lk(mu);
  return catalogBase;
}

std::vector<SkillInfo> SkillsService::LoadSkills() {
  std::vector<std::string> disabled;
  if (core.store) {
    // A list that cannot be read leaves disabled empty, and then no skill is hidden.
    if (auto l = core.store->LoadDisabledSkills()) disabled = std::move(*l);
  }
  auto isDisabled = [&](const std::string& name) { return std::ranges::find(disabled, name) != disabled.end(); };
  const auto builtins = builtinSkills();
  auto isBuiltin = [&](const std::string& name) {
    return std::ranges::any_of(builtins, [&](const SkillInfo& b) { return b.Name == name; });
  };

  std::vector<SkillInfo> out;
  for (const auto& b : builtins)
    if (!isDisabled(b.Name)) out.push_back(b);
  if (!core.engine) return out;
  // Engine skills with a built-in name are dropped even when that built-in is disabled; otherwise
  // the engine's row would show again what the user had switched off, or list it twice.
  for (auto& s : parseSkillsList(core.engine->GetSkillsList()))
    if (!isBuiltin(s.Name) && !isDisabled(s.Name)) out.push_back(std::move(s));
  return out;
}

std::vector<SkillInfo> SkillsService::LoadSkillsCatalog() {
  std::vector<SkillInfo> out = builtinSkills();
  // The active project's skills; without one the user's own (~/.solvaren/skills).
  std::string root;
  if (auto active = paths.activeRoot()) {
    root = *active;
  } else {
    std::string home = util::homeDir();
    if (home.empty()) return out;
    util::ignoreResult(util::mkdirAll(util::solvarenDir(), util::kDirMode),
                       "the listing only reads; an install makes the folders it needs and says its own failure");
    root = home;
  }
  auto client = skills::NewRepoClient(root, catalog());
  auto registry = client.FetchRegistry();
  // The result type has no room for an error, so the log is the only place where a failed fetch
  // shows.
  if (!registry) {
    util::logf("[skills] failed to fetch registry: {}", registry.error().message);
    return out;
  }
  auto installed = client.ListInstalled();
  for (const auto& s : registry->Skills)
    out.push_back({s.Name, s.Description, "", s.Category, installed.contains(s.Name)});
  return out;
}

util::Status SkillsService::InstallSkill(const std::string& name) {
  auto root = paths.activeRoot();
  if (!root) return util::ok();
  auto client = skills::NewRepoClient(*root, catalog());
  // The client installs a registry entry, not a name, so the registry is fetched for each install.
  // Unlike in LoadSkillsCatalog, a failed fetch is returned to the page.
  auto registry = client.FetchRegistry();
  if (!registry) return util::fail(registry.error());
  // The first entry with the name is installed, and its result is the result of the call.
  for (const auto& s : registry->Skills)
    if (s.Name == name) return client.Install(s);
  return util::ok();
}

util::Status SkillsService::UninstallSkill(const std::string& name) {
  auto root = paths.activeRoot();
  if (!root) return util::ok();
  // Removal needs only the name, so no registry is fetched here and a skill the catalogue no
  // longer lists can still be passed on for removal.
  return skills::NewRepoClient(*root, catalog()).Remove(name);
}

}  // namespace solvaren::desktop
