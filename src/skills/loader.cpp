#include <mutex>
#include <set>

#include "skills/assets.h"
#include "skills/core_registry.h"
#include "skills/skill.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/walk.h"

namespace solvaren::skills {
namespace {

std::optional<util::Error> loadStandard(Skill& s, const std::string& folder) {
  if (auto md = util::readFile(util::joinPath(folder, "SKILL.md"))) s.Instructions = cutFrontMatter(*md);
  s.SupplementaryFiles.clear();
  for (const auto& e : util::listDir(folder).entries) {
    if (e.isDir) continue;
    std::string lower = util::toLower(e.name);
    if (!lower.ends_with(".md") || lower == "skill.md") continue;
    if (auto text = util::readFile(util::joinPath(folder, e.name))) s.SupplementaryFiles[e.name] = cutFrontMatter(*text);
  }
  return std::nullopt;
}

std::optional<util::Error> loadCore(Skill& s) {
  auto provider = LookupCoreProvider(s.Name);
  if (!provider) return ErrProviderNotFound(s.Name);
  std::string version = provider->Version();
  if (!s.Version.empty() && s.Version != version)
    util::logf("[WARN] core_go skill '{}': provider version {} != yaml version {}", s.Name, util::quote(version),
               util::quote(s.Version));
  s.Instructions = provider->Instructions();
  s.SupplementaryFiles = provider->Supplementary().value_or(std::map<std::string, std::string>{});
  if (auto assets = provider->Assets(); assets && !s.SourceDir.empty()) {
    if (auto st = materializeAssets(s.SourceDir, *assets); !st) {
      util::logf("[WARN] materializeAssets failed for '{}': {}", s.Name, st.error().message);
      return util::wrap(fmt::format("materializeAssets for {}", s.Name), st.error());
    }
  }
  return std::nullopt;
}

// A refused definition is logged once per file and process: the skill list is rebuilt on every
// turn, and one line tells the user why a skill is missing without repeating it each time.
void logRefusedOnce(const std::string& path, const util::Error& e) {
  static std::mutex mu;
  static std::set<std::string> logged;
  std::lock_guard lk(mu);
  if (logged.insert(path).second) util::logf("[skills] refused {}", e.message);
}

util::Result<SkillPtr> loadSkillFolder(const std::string& folder) {
  std::string path = util::joinPath(folder, "SKILL.yaml");
  auto text = util::readFile(path);
  if (!text) {
    path = util::joinPath(folder, "skill.yaml");
    text = util::readFile(path);
    if (!text) return util::fail(util::wrap("SKILL.yaml não encontrado", text.error()));
  }
  auto skill = parseSkillYaml(*text, path);
  if (!skill) {
    if (skill.error().is(util::ErrorCode::InvalidArgument)) logRefusedOnce(path, skill.error());
    return skill;
  }
  SkillPtr s = *skill;
  if (s->IsCoreGo()) {
    if (!LookupCoreProvider(s->Name)) return util::fail(ErrProviderNotFound(s->Name));
    s->setLoadAction([](Skill& sk) { return loadCore(sk); });
  } else {
    s->setLoadAction([folder](Skill& sk) { return loadStandard(sk, folder); });
  }
  return s;
}

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<const CoreSkillProvider>>& registry() {
  static std::map<std::string, std::shared_ptr<const CoreSkillProvider>> r;
  return r;
}

}  // namespace

void RegisterCoreProvider(const std::string& name, std::shared_ptr<const CoreSkillProvider> provider) {
  std::lock_guard lk(registryMu());
  registry()[name] = std::move(provider);
}

std::shared_ptr<const CoreSkillProvider> LookupCoreProvider(const std::string& name) {
  std::lock_guard lk(registryMu());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

util::Error ErrProviderNotFound(const std::string& name) {
  return util::Error(
      fmt::format("core_go skill '{}' declared in metadata but not compiled into this Solvaren build", name));
}

Loader::Loader(std::string projectDir) : projectDir_(std::move(projectDir)) {
  std::string home = util::homeDir();
  if (!home.empty()) globalDir_ = util::joinPath(home, ".solvaren");
}

void Loader::loadRoot(const std::string& root, bool personal) {
  for (const auto& e : util::listDir(root).entries) {
    if (!e.isDir) continue;
    std::string folder = util::joinPath(root, e.name);
    auto skill = loadSkillFolder(folder);
    if (!skill) {
      errors_.push_back(fmt::format("skill {}: {}", e.name, skill.error().message));
      continue;
    }
    SkillPtr s = *skill;
    s->IsPersonal = personal;
    s->SourceDir = folder;
    skills_[s->Name] = s;
  }
}

const SkillTable& Loader::LoadAll() {
  if (!globalDir_.empty()) loadRoot(util::joinPath(globalDir_, "skills"), true);
  loadRoot(util::joinPath(projectDir_, ".solvaren", "skills"), false);
  for (auto& b : GetBuiltInSkills())
    if (!skills_.contains(b->Name)) skills_[b->Name] = b;
  return skills_;
}

}  // namespace solvaren::skills
