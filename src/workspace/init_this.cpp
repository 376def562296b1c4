// The three-phase project analysis ("init this"): scan, analyze, generate, one phase per call,
// with its progress in .init-state.json and a running log in .init-log.txt. A missing or corrupt
// state file starts a fresh analysis; only a failure to save the state is an error of the call.
// Every file here is read and written through the project walk (util/project_fs.h): a cloned
// project whose .solvaren, state, log or key files are links leading elsewhere has nothing
// appended, written or read there.
#include "workspace/init_this.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "util/files.h"
#include "util/gofmt.h"
#include "util/project_fs.h"
#include "util/strings.h"
#include "util/walk.h"
#include "workspace/file_ext.h"

namespace solvaren::workspace {
namespace {

constexpr int kTotalPhases = 3;
// 1 MiB. It bounds both the files counted by the scan and the key files read by the analysis.
constexpr int64_t kMaxScannedFileSize = 1 << 20;

// Folder names compared exactly, case included, at any depth of the tree.
constexpr std::array<std::string_view, 8> kScanSkipped = {".git", "node_modules", "vendor", "__pycache__",
                                                          ".solvaren", "dist", "build", "target"};

// Extensions in lower case, as lowerExt delivers them. Several may share a language, and their
// files are then counted together: one ".js" and one ".jsx" make two for JavaScript.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kLanguageByExt = {{
    {".go", "Go"},          {".py", "Python"},      {".js", "JavaScript"}, {".jsx", "JavaScript"},
    {".ts", "TypeScript"},  {".tsx", "TypeScript"}, {".java", "Java"},     {".rs", "Rust"},
    {".rb", "Ruby"},        {".php", "PHP"},        {".c", "C"},           {".cpp", "C++"},
    {".cc", "C++"},         {".cxx", "C++"},        {".cs", "C#"},
}};

// Each file name appears once, so the order of the rows has no effect; the order of the scanned
// files decides which manager is reported.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPackageManagers = {{
    {"go.mod", "go mod"},
    {"Gemfile", "bundler"},
    {"pom.xml", "maven"},
    {"Cargo.toml", "cargo"},
    {"build.gradle", "gradle"},
    {"package.json", "npm/yarn"},
    {"composer.json", "composer"},
    {"pyproject.toml", "pip"},
    {"requirements.txt", "pip"},
}};

// Keys must be lower case, because mapStructure lowers the folder's name before comparing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kFolderRoles = {{
    {"cmd", "Entrypoints"},
    {"internal", "Código privado"},
    {"pkg", "Código público"},
    {"api", "API definitions"},
    {"src", "Source code"},
    {"lib", "Libraries"},
    {"app", "Application code"},
    {"config", "Configurações"},
    {"scripts", "Scripts"},
    {"test", "Testes"},
    {"tests", "Testes"},
    {"docs", "Documentação"},
    {"migrations", "Migrations de DB"},
    {"static", "Arquivos estáticos"},
    {"public", "Arquivos públicos"},
    {"assets", "Assets"},
    {"components", "Componentes"},
    {"pages", "Páginas"},
    {"views", "Views"},
    {"controllers", "Controllers"},
    {"models", "Models"},
    {"services", "Services"},
    {"handlers", "Handlers"},
    {"middleware", "Middlewares"},
    {"utils", "Utilitários"},
    {"helpers", "Helpers"},
}};

// Read in this order from the project's root, and a later file may replace what an earlier one
// found. The environment samples come after the compose files, so their database wins; likewise
// the description from "readme.md" replaces that from "README.md" where both exist.
constexpr std::array<std::string_view, 19> kKeyFiles = {
    "go.mod",        "go.sum",       "package.json",      "package-lock.json",   "requirements.txt",
    "pyproject.toml", "setup.py",    "Cargo.toml",        "pom.xml",             "build.gradle",
    "composer.json", "Gemfile",      "docker-compose.yml", "docker-compose.yaml", "Dockerfile",
    ".env.example",  ".env.sample",  "README.md",         "readme.md"};

std::string_view lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "Unknown" is what detectLanguage answers when nothing matched. It is stored in the state but
// kept out of the generated documents.
bool languageKnown(const Discoveries& d) { return !d.Language.empty() && d.Language != "Unknown"; }

std::string stateTime(util::WallTime t) { return util::rfc3339Nano(t); }

// The state file came from the project; only the statuses of our own go into the log.
std::string_view knownStatus(std::string_view status) {
  // Returns the literal from this list and not the argument, so the view stays valid after the
  // state is gone.
  for (std::string_view known : {"scanning", "analyzing", "generating", "done", "error"})
    if (status == known) return known;
  return "unknown";
}

// A path relative to the project's root, which the project file functions take as a separate
// argument.
std::string inDotDir(std::string_view name) { return util::joinPath(std::string(kProjectDirName), name); }

// A state file is a few KiB; far larger is not ours.
constexpr size_t kMaxStateBytes = 1 << 20;

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

}  // namespace

// Status and phase number start out as a pair, "scanning" and 1. Both times are the same instant
// until the first call ends and sets the update time.
InitState newInitState(util::WallTime now) {
  InitState s;
  s.Status = "scanning";
  s.Phase = 1;
  s.TotalPhases = kTotalPhases;
  s.StartedAt = now;
  s.UpdatedAt = now;
  s.Discoveries_ = Discoveries{};
  return s;
}

// Counts files per language and picks the largest count. Files with other extensions are ignored,
// and without a single match the answer is "Unknown".
std::string detectLanguage(const std::vector<std::string>& files) {
  std::map<std::string_view, int> counts;
  for (const auto& f : files) {
    std::string ext = lowerExt(lastElement(f));
    for (const auto& [e, lang] : kLanguageByExt)
      if (ext == e) counts[lang]++;
  }
  std::string best = "Unknown";
  int bestCount = 0;
  for (const auto& [lang, n] : counts) {
    // The map is sorted by language name and only a larger count replaces the best, so a tie goes
    // to the first name: three Go and three Python files give "Go".
    if (n > bestCount) {
      best = std::string(lang);
      bestCount = n;
    }
  }
  return best;
}

// The first listed file with a known name decides, whatever folder it lies in; an empty string
// means none was found.
std::string detectPackageManager(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    auto name = lastElement(f);
    for (const auto& [file, pm] : kPackageManagers)
      if (name == file) return std::string(pm);
  }
  return {};
}

// Guesses the framework from file names alone, without opening any file, and only among those of
// the given language. An empty string means no guess.
std::string detectFramework(const std::vector<std::string>& files, std::string_view language) {
  std::set<std::string, std::less<>> present;
  // Both the bare name and the full path are stored, so has("manage.py") also finds
  // "backend/manage.py".
  for (const auto& f : files) {
    present.insert(std::string(lastElement(f)));
    present.insert(f);
  }
  auto has = [&](std::string_view n) { return present.contains(n); };
  if (language == "Go") {
    if (!has("go.mod")) return {};
    for (const auto& f : files) {
      if (contains(f, "gin")) return "Gin";
      if (contains(f, "echo")) return "Echo";
      if (contains(f, "fiber")) return "Fiber";
    }
    return {};
  }
  if (language == "PHP") return has("artisan") ? "Laravel" : "";
  if (language == "Java") return has("pom.xml") ? "Spring" : "";
  if (language == "Ruby") return has("config.ru") || has("Rakefile") ? "Rails" : "";
  if (language == "Python") {
    // Tested before the Flask names, so a project with both "manage.py" and "app.py" is reported
    // as Django.
    if (has("manage.py")) return "Django";
    if (has("app.py") || has("wsgi.py")) return "Flask";
    return {};
  }
  if (language == "JavaScript" || language == "TypeScript") {
    // The first match wins: a project with both a Next.js and a Vite configuration is reported as
    // Next.js.
    if (has("next.config.js") || has("next.config.mjs")) return "Next.js";
    if (has("nuxt.config.js") || has("nuxt.config.ts")) return "Nuxt";
    if (has("angular.json")) return "Angular";
    if (has("vite.config.js") || has("vite.config.ts")) return "Vite";
  }
  return {};
}

// Derives the top-level folders from the file paths and keeps those with a known role. "src/a.cpp"
// and "src/b.cpp" yield "src" once. A folder without any listed file below it doesn't appear,
// since the list holds no folders.
std::map<std::string, std::string> mapStructure(const std::vector<std::string>& files) {
  std::set<std::string> top;
  for (const auto& f : files) {
    auto slash = f.find('/');
    if (slash == std::string::npos) continue;  // directly in the root
    top.insert(f.substr(0, slash));
  }
  std::map<std::string, std::string> out;
  for (const auto& name : top) {
    // Only the comparison uses the lowered name; the result keeps the spelling on disk, so "Docs"
    // is listed as "Docs".
    std::string lower = util::toLower(name);
    for (const auto& [folder, role] : kFolderRoles)
      if (lower == folder) out[name] = std::string(role);
  }
  return out;
}

// Adds what one key file reveals to the findings; name must be the bare name from kKeyFiles. Files
// other than the README, compose and environment samples change nothing here, though the caller
// still counts them as analyzed.
void analyzeFile(std::string_view name, std::string_view content, Discoveries& d) {
  if (name == "README.md" || name == "readme.md") {
    std::vector<std::string> picked;
    for (const auto& raw : util::split(content, "\n")) {
      std::string line(util::trimSpace(raw));
      // Blank lines and headings are passed over, and the next three lines are joined with spaces
      // into the description. A README with nothing else leaves the description as it was.
      if (line.empty() || line.starts_with("#")) continue;
      picked.push_back(line);
      if (picked.size() == 3) break;
    }
    if (!picked.empty()) d.Description = util::join(picked, " ");
  } else if (name == "docker-compose.yml" || name == "docker-compose.yaml") {
    std::string lower = util::toLower(content);
    // One database is recorded, in this order of preference: a compose file naming both Postgres
    // and Redis gives PostgreSQL. Redis is the only one that gives way to a database found
    // earlier.
    if (contains(lower, "postgres")) d.Database = "PostgreSQL";
    else if (contains(lower, "mysql")) d.Database = "MySQL";
    else if (contains(lower, "mongo")) d.Database = "MongoDB";
    else if (contains(lower, "redis") && d.Database.empty()) d.Database = "Redis";
  } else if (name == ".env.example" || name == ".env.sample") {
    // Replaces the compose file's finding only on a match: with PostgreSQL from there and "mysql"
    // here the result is MySQL, and without any of these words PostgreSQL stays.
    std::string lower = util::toLower(content);
    if (contains(lower, "postgres") || contains(lower, "pg_")) d.Database = "PostgreSQL";
    else if (contains(lower, "mysql")) d.Database = "MySQL";
    else if (contains(lower, "mongo")) d.Database = "MongoDB";
  }
}

// Builds the text of PROJECT.md. Facts that weren't found leave out their line, and an empty
// structure its whole section, while the headings for description, stack and conventions are
// always there, with a placeholder when there is no description.
std::string generateProjectMD(const Discoveries& d) {
  std::string out = "# Projeto\n\n";
  if (!d.Description.empty()) out += "## Descrição\n\n" + d.Description + "\n\n";
  else out += "## Descrição\n\n[Gerado por /init this - edite conforme necessário]\n\n";
  out += "## Stack\n\n";
  if (languageKnown(d)) out += fmt::format("- **Linguagem:** {}\n", d.Language);
  if (!d.Framework.empty()) out += fmt::format("- **Framework:** {}\n", d.Framework);
  if (!d.Database.empty()) out += fmt::format("- **Database:** {}\n", d.Database);
  if (!d.PackageManager.empty()) out += fmt::format("- **Package Manager:** {}\n", d.PackageManager);
  out += "\n";
  if (!d.Structure.empty()) {
    out += "## Estrutura\n\n";
    for (const auto& [folder, role] : d.Structure) out += fmt::format("- `{}/` - {}\n", folder, role);
    out += "\n";
  }
  out += "## Convenções\n\n- [Adicione convenções do projeto]\n\n";
  return out;
}

// Builds RULES.yaml by joining strings, so the indentation inside the literals is part of the YAML
// structure and must be kept when editing. The language adds its own rules for Python, JavaScript,
// TypeScript and Go; the firewall section is the same for every project and has no allow list.
std::string generateRulesYAML(const Discoveries& d) {
  std::string out = "# Regras do Projeto\n# Gerado por /init this\n\n";
  out += "project:\n  name: \"Projeto\"\n";
  if (languageKnown(d)) out += fmt::format("  language: \"{}\"\n", d.Language);
  out += "\n";
  out += "rules:\n  - Seguir convenções do projeto\n";
  if (d.Language == "Python") out += "  - Usar black/ruff para formatação\n  - Seguir PEP 8\n";
  else if (d.Language == "JavaScript" || d.Language == "TypeScript")
    out += "  - Usar ESLint/Prettier\n  - Preferir const sobre let\n";
  else if (d.Language == "Go") out += "  - Usar go fmt antes de commits\n  - Documentar funções exportadas\n";
  out += "\nfirewall:\n  deny:\n    - \"rm -rf /\"\n  confirm:\n    - \"git push\"\n    - \"deploy\"\n";
  return out;
}

// The date comes from the caller, so the text depends on the arguments alone.
std::string generateMemoryMD(const Discoveries& d, std::string_view date) {
  std::string out = "# Memória do Projeto\n\n";
  out += fmt::format("Gerado por `/init this` em {}\n\n", date);
  out += "## Contexto Inicial\n\n";
  if (languageKnown(d)) {
    // The framework shares the language's line, so it is mentioned only when the language is
    // known, as in "- Projeto em Go com Gin".
    out += fmt::format("- Projeto em {}", d.Language);
    if (!d.Framework.empty()) out += fmt::format(" com {}", d.Framework);
    out += "\n";
  }
  if (!d.Database.empty()) out += fmt::format("- Banco de dados: {}\n", d.Database);
  out += "\n## Decisões\n\n## Referências\n\n";
  return out;
}

// The findings are not used: every project gets the same list.
std::string generateTodoMD(const Discoveries&) {
  return "# TODO\n\n## Backlog\n\n"
         "- [ ] Revisar PROJECT.md gerado\n"
         "- [ ] Completar RULES.yaml\n"
         "- [ ] Adicionar convenções do projeto\n"
         "\n## Em Progresso\n\n## Concluído\n\n";
}

// Writes the state in the form initStateFromJson reads; a key renamed here must be renamed there
// too, or its value silently falls back to the default on the next call.
util::OrderedJson initStateToJson(const InitState& s) {
  util::OrderedJson j;
  j["status"] = s.Status;
  j["phase"] = s.Phase;
  j["total_phases"] = s.TotalPhases;
  j["started_at"] = stateTime(s.StartedAt);
  j["updated_at"] = stateTime(s.UpdatedAt);
  j["scanned_files"] = s.ScannedFiles;
  j["analyzed_files"] = s.AnalyzedFiles;
  j["last_file"] = s.LastFile;
  // Present only after a failure. The reader takes a missing key as no error.
  if (!s.Error.empty()) j["error"] = s.Error;
  j["resumed_count"] = s.ResumedCount;
  if (!s.Discoveries_) {
    j["discoveries"] = nullptr;
    return j;
  }
  const Discoveries& d = *s.Discoveries_;
  util::OrderedJson dj;
  dj["language"] = d.Language;
  dj["framework"] = d.Framework;
  dj["database"] = d.Database;
  dj["package_manager"] = d.PackageManager;
  // Set before the loop so that a project without known folders still gets an object here.
  dj["structure"] = util::OrderedJson::object();
  for (const auto& [k, v] : d.Structure) dj["structure"][k] = v;
  dj["dependencies"] = d.Dependencies;
  dj["conventions"] = d.Conventions;
  dj["description"] = d.Description;
  j["discoveries"] = std::move(dj);
  return j;
}

// Reads a saved state leniently about what is missing and strictly about types. An absent or null
// field keeps its default, while a field of the wrong type makes the whole state fail, which
// InitThis answers with a fresh analysis.
util::Result<InitState> initStateFromJson(std::string_view text) {
  auto parsed = util::parseJson(text);
  if (!parsed) return util::fail(parsed.error());
  const util::Json& j = *parsed;
  if (!j.is_object()) return util::fail("init state: not an object");
  // Cleared by any of the readers below on a wrong type. They go on reading, and the flag is
  // checked once at the end, so a partly filled state is never returned.
  bool ok = true;
  auto str = [&](const util::Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_string()) ok = false;
    else out = it->get<std::string>();
  };
  auto num = [&](const util::Json& o, const char* key, int& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    // A fraction such as 1.5 or a number in quotes fails; it is not converted.
    if (!it->is_number_integer()) ok = false;
    else out = it->get<int>();
  };
  auto time = [&](const util::Json& o, const char* key, util::WallTime& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    // A string that isn't a valid RFC 3339 time counts as a wrong type.
    if (!it->is_string() || !util::parseRfc3339(it->get<std::string>(), out)) ok = false;
  };
  auto list = [&](const util::Json& o, const char* key, std::vector<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (!it->is_array()) {
      ok = false;
      return;
    }
    for (const auto& v : *it) {
      // One element that isn't a string spoils the whole state, not just that element.
      if (!v.is_string()) ok = false;
      else out.push_back(v.get<std::string>());
    }
  };
  InitState s;
  str(j, "status", s.Status);
  num(j, "phase", s.Phase);
  num(j, "total_phases", s.TotalPhases);
  time(j, "started_at", s.StartedAt);
  time(j, "updated_at", s.UpdatedAt);
  num(j, "scanned_files", s.ScannedFiles);
  num(j, "analyzed_files", s.AnalyzedFiles);
  str(j, "last_file", s.LastFile);
  str(j, "error", s.Error);
  num(j, "resumed_count", s.ResumedCount);
  // A state without findings gets an empty record: the phases write into it.
  Discoveries d;
  // Missing or null findings are accepted and leave the empty record; any other value that isn't
  // an object fails at once, because the readers below look up keys in it.
  if (auto it = j.find("discoveries"); it != j.end() && !it->is_null()) {
    const util::Json& dj = *it;
    if (!dj.is_object()) return util::fail("init state: discoveries is not an object");
    str(dj, "language", d.Language);
    str(dj, "framework", d.Framework);
    str(dj, "database", d.Database);
    str(dj, "package_manager", d.PackageManager);
    if (auto st = dj.find("structure"); st != dj.end() && !st->is_null()) {
      if (!st->is_object()) ok = false;
      else
        for (auto& [k, v] : st->items()) {
          if (!v.is_string()) ok = false;
          else d.Structure[k] = v.get<std::string>();
        }
    }
    list(dj, "dependencies", d.Dependencies);
    list(dj, "conventions", d.Conventions);
    str(dj, "description", d.Description);
  }
  if (!ok) return util::fail("init state: a field has the wrong type");
  s.Discoveries_ = std::move(d);
  return s;
}

// A file that can't be read and one that can't be parsed both come back as an error, and InitThis
// treats the two alike.
util::Result<InitState> Workspace::loadInitState() const {
  auto text = util::readProjectFile(Path, inDotDir(".init-state.json"), kMaxStateBytes);
  if (!text) return util::fail(text.error());
  return initStateFromJson(*text);
}

// Reads the saved state without running a phase or counting a resume.
util::Result<InitState> Workspace::InitThisStatus() const { return loadInitState(); }

// Replaces the stored progress with the given state. InitThis calls it once per call, after the
// phase, so work cut short in between is repeated from the previous state.
util::Status Workspace::saveInitState(const InitState& state) const {
  return util::writeProjectFile(Path, inDotDir(".init-state.json"), util::dumpJsonIndented(initStateToJson(state)),
                                util::kFileMode);
}

// Each message becomes one line with the local time in front. Nothing is returned, so a phase goes
// on whether or not its line was written.
void Workspace::logInit(std::string_view message) const {
  std::string line = fmt::format("[{}] {}\n", util::formatLocal(clock_->now(), "%Y-%m-%d %H:%M:%S"), message);
  // The first lines of a fresh analysis come before any save: the walk makes the folder.
  util::ignoreResult(util::appendProjectFile(Path, inDotDir(".init-log.txt"), line, util::kFileMode),
                     "the analysis log is for reading: a line that cannot be added is left out whole, and the "
                     "state file, whose save is reported, is what resumes the analysis");
}

// The state goes first because it alone decides where InitThis continues: if removing the log then
// fails, the next call still starts afresh. If the state can't be removed, the log is kept as
// well.
util::Status Workspace::InitThisReset() {
  if (auto st = util::removeProjectEntry(Path, inDotDir(".init-state.json")); !st) return st;
  return util::removeProjectEntry(Path, inDotDir(".init-log.txt"));
}

// Lists the project's files, derives language, package manager, framework and folder roles from
// their names, and moves the state on to the analysis. No file is opened; only its size is looked
// up.
void Workspace::runScanPhase(InitState& state) const {
  logInit("Phase 1: Scan started");
  std::vector<std::string> files;
  auto skipped = [](std::string_view name) {
    for (auto s : kScanSkipped)
      if (name == s) return true;
    return false;
  };
  // The project's own folder is held to the same names: in a project folder called "build" nothing
  // is walked, so it ends with 0 files and the language "Unknown".
  if (!skipped(util::baseName(Path))) {
    util::walkEach(Path, [&](const util::WalkEntry& e) {
      // Depth 0 is the project folder itself, already checked above.
      if (e.depth == 0) return util::WalkAction::Continue;
      // Skipping prunes everything below the folder. Folders that are entered aren't listed
      // themselves, so the list holds no folder names.
      if (e.isDir) return skipped(e.name) ? util::WalkAction::SkipDir : util::WalkAction::Continue;
      auto st = util::statEntry(e);
      // A file of exactly 1 MiB is listed; a larger one, or one whose size can't be read, is left
      // out and the walk goes on. The path is stored relative to the project, as mapStructure
      // needs it.
      if (st && st->st_size <= kMaxScannedFileSize) files.emplace_back(e.rel);
      return util::WalkAction::Continue;
    });
  }
  state.ScannedFiles = static_cast<int>(files.size());
  logInit(fmt::format("Found {} files", files.size()));
  // The phases write through this record, so it must exist before the reference below is taken.
  if (!state.Discoveries_) state.Discoveries_ = Discoveries{};
  Discoveries& d = *state.Discoveries_;
  // The language has to come first, because detectFramework looks only at the frameworks of that
  // language.
  d.Language = detectLanguage(files);
  d.PackageManager = detectPackageManager(files);
  d.Framework = detectFramework(files, d.Language);
  logInit(fmt::format("Detected: {}, {}, {}", d.Language, d.Framework, d.PackageManager));
  d.Structure = mapStructure(files);
  // Only the state in memory advances here; InitThis saves it after the phase returns.
  state.Phase = 2;
  state.Status = "analyzing";
  logInit("Phase 1: Scan completed");
}

// Reads the key files in the project's root and adds a description and a database to what the scan
// found. Language, framework and structure are left as they are.
void Workspace::runAnalyzePhase(InitState& state) const {
  logInit("Phase 2: Analyze started");
  if (!state.Discoveries_) state.Discoveries_ = Discoveries{};
  for (auto name : kKeyFiles) {
    auto content = util::readProjectFile(Path, name, static_cast<size_t>(kMaxScannedFileSize));
    // Most projects have only a few of these files, so one that can't be read is simply passed
    // over and is not counted.
    if (!content) continue;
    state.AnalyzedFiles++;
    state.LastFile = std::string(name);
    analyzeFile(name, *content, *state.Discoveries_);
  }
  logInit(fmt::format("Analyzed {} key files", state.AnalyzedFiles));
  state.Phase = 3;
  state.Status = "generating";
  logInit("Phase 2: Analyze completed");
}

// Creates the folders for skills and hooks, then writes the four documents into the project's dot
// folder. The first failure ends the phase; what was written before it stays in place.
util::Status Workspace::runGeneratePhase(InitState& state) const {
  logInit("Phase 3: Generate started");
  if (!state.Discoveries_) state.Discoveries_ = Discoveries{};
  const Discoveries& d = *state.Discoveries_;
  for (const char* folder : {"skills", "hooks"})
    if (auto made = util::openProjectFolder(Path, inDotDir(folder), true); !made) return util::fail(made.error());
  // All texts are built before the first write, from the same findings. The array holds its own
  // strings, so nothing in it depends on the state any more.
  const std::pair<const char*, std::string> files[] = {
      {"PROJECT.md", generateProjectMD(d)},
      {"RULES.yaml", generateRulesYAML(d)},
      {"MEMORY.md", generateMemoryMD(d, util::formatLocal(clock_->now(), "%Y-%m-%d"))},
      {".todo.md", generateTodoMD(d)},
  };
  for (const auto& [name, text] : files)
    if (auto st = util::writeProjectFile(Path, inDotDir(name), text, util::kFileMode); !st) return st;
  // Set only after every file is written, so "done" means that the whole set was produced. The
  // phase number stays 3.
  state.Status = "done";
  logInit("Phase 3: Generate completed");
  logInit("Init this completed successfully");
  return util::ok();
}

// Runs at most one phase per call, chosen by the saved status and not by the phase number. On a
// new project the first call scans and saves "analyzing", the second analyzes and saves
// "generating", the third writes the documents and saves "done"; further calls just return that
// state.
util::Result<InitState> Workspace::InitThis() {
  InitState state;
  if (auto loaded = loadInitState()) {
    state = std::move(*loaded);
    state.ResumedCount++;
    logInit(fmt::format("Resuming from phase {}, status: {}", state.Phase, knownStatus(state.Status)));
  } else {
    state = newInitState(clock_->now());
  }
  // Returns before the save, so the raised resume count reaches the caller but not the file.
  // Another analysis needs InitThisReset first.
  if (state.Status == "done") return state;
  // After a failure the analysis starts again from the scan and not from the phase that failed,
  // and the old message is cleared so that it isn't saved again.
  if (state.Status == "error") {
    state.Error.clear();
    state.Status = "scanning";
  }
  // An empty status, as from a state file without that key, also means the beginning.
  if (state.Status == "scanning" || state.Status.empty()) {
    state.Status = "scanning";
    runScanPhase(state);
  } else if (state.Status == "analyzing") {
    runAnalyzePhase(state);
  } else if (state.Status == "generating") {
    // A failed phase still gives a successful result: the caller has to look at Status and Error.
    // Both are saved below, so the next call sees "error" and starts over.
    if (auto st = runGeneratePhase(state); !st) {
      state.Status = "error";
      state.Error = st.error().message;
    }
  }
  state.UpdatedAt = clock_->now();
  // Without a saved state the next call would repeat this phase, so here the call itself fails,
  // even though the phase has run.
  if (auto st = saveInitState(state); !st) return util::fail(st.error());
  return state;
}

}  // namespace solvaren::workspace
