#include <mutex>
#include <set>

#include "skills/assets.h"
#include "skills/core_registry.h"
#include "skills/skill.h"
#include "util/file_cache.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/walk.h"

namespace solvaren::skills {
namespace {

// A document of the skill's folder: its text, or none when it cannot be read or is larger than
// the bound (a missing or oversized document is left out, as an unreadable one always was).
std::optional<std::string> readDocument(const std::string& path) {
  auto text = util::readFilePrefix(path, kMaxSkillDocumentBytes + 1);
  if (!text || text->size() > kMaxSkillDocumentBytes) return std::nullopt;
  return std::move(*text);
}

std::optional<util::Error> loadStandard(Skill& s, const std::string& folder) {
  if (auto md = readDocument(util::joinPath(folder, "SKILL.md"))) s.Instructions = cutFrontMatter(*md);
  s.SupplementaryFiles.clear();
  for (const auto& e : util::listDir(folder).entries) {
    if (e.isDir) continue;
    std::string lower = util::toLower(e.name);
    if (!lower.ends_with(".md") || lower == "skill.md") continue;
    if (auto text = readDocument(util::joinPath(folder, e.name))) s.SupplementaryFiles[e.name] = cutFrontMatter(*text);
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

// What each metadata file held when it was last read: a skill folder is parsed again only
// when its file changed, however often the table is rebuilt. The outer result is the reading,
// the inner one the parse.
using ParsedMetadata = util::Result<SkillDefinition>;
util::ParsedFileCache<ParsedMetadata>& metadataCache() {
  static util::ParsedFileCache<ParsedMetadata> cache(kMaxSkillFileBytes);
  return cache;
}

util::Result<SkillPtr> loadSkillFolder(const std::string& folder) {
  std::string path = util::joinPath(folder, "SKILL.yaml");
  auto parse = [&path](std::string_view text) -> util::Result<ParsedMetadata> {
    return util::Result<ParsedMetadata>(std::in_place, parseSkillDefinition(text, path));
  };
  auto read = metadataCache().get(path, parse);
  if (!read && read.error().is(util::ErrorCode::NotFound)) {
    path = util::joinPath(folder, "skill.yaml");
    read = metadataCache().get(path, parse);
    if (!read && read.error().is(util::ErrorCode::NotFound))
      return util::fail(util::wrap("SKILL.yaml não encontrado", read.error()));
  }
  // A file too large or not a file is refused as a document that does not load.
  ParsedMetadata def = read ? *read : ParsedMetadata(util::fail(util::wrap("SKILL.yaml inválido", read.error())));
  if (!def) {
    if (def.error().is(util::ErrorCode::InvalidArgument)) logRefusedOnce(path, def.error());
    return util::fail(def.error());
  }
  auto s = std::make_shared<Skill>(*def);
  s->ApplyDefaults();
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
