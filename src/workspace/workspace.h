// One project on disk: the project root and its hidden project folder ".solvaren" (description,
// rules, memory notes, task list, snapshot, project-analysis state). The engine holds one at a
// time and replaces it when the project changes. Unreadable or malformed project files are
// never errors: they only leave the loaded records as they were. Project files are replaced
// by a rename, never removed first. Every file of the project is read and written through the
// project walk (util/project_fs.h), so a cloned project whose .solvaren (or a file in it) is a
// link leading elsewhere gives nothing from there and has nothing written there.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/gofmt.h"

namespace solvaren::workspace {

inline constexpr std::string_view kProjectDirName = ".solvaren";
// The largest project file the program itself reads (a file of .solvaren, a manifest): a larger
// one is left out, so a planted huge file neither stalls a start nor fills a request.
inline constexpr size_t kMaxProjectFileBytes = 1 << 20;

// What Load took from PROJECT.md.
struct ProjectConfig {
  std::string Name;
  std::string Description;
  std::vector<std::string> Stack;
  std::vector<std::string> Conventions;
  std::string Raw;
};

struct RulesProject {
  std::string Name;
  std::string Language;
};

struct FirewallRules {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  std::vector<std::string> Confirm;
};

struct AutoClearConfig {
  bool Enabled = false;
  int MaxTurns = 0;
  int MaxTokensPct = 0;
  bool Notify = false;
};

// The parsed RULES.yaml.
struct RulesConfig {
  RulesProject Project;
  std::vector<std::string> Rules;
  FirewallRules Firewall;
  std::map<std::string, std::string> Context;
  AutoClearConfig AutoClear;
};

// Declared for memory notes; nothing fills it.
struct MemoryEntry {
  util::WallTime Timestamp{};
  std::string Type;
  std::string Content;
};

// Findings of the project analysis.
struct Discoveries {
  std::string Language;
  std::string Framework;
  std::string Database;
  std::string PackageManager;
  std::map<std::string, std::string> Structure;
  std::vector<std::string> Dependencies;
  std::vector<std::string> Conventions;
  std::string Description;
};

// Progress of the project analysis, saved as .init-state.json.
struct InitState {
  std::string Status;  // "scanning", "analyzing", "generating", "done", "error"
  int Phase = 0;
  int TotalPhases = 0;
  util::WallTime StartedAt{};
  util::WallTime UpdatedAt{};
  int ScannedFiles = 0;
  int AnalyzedFiles = 0;
  std::string LastFile;
  std::string Error;
  int ResumedCount = 0;
  std::optional<Discoveries> Discoveries_;  // a member cannot share its type's name
};

class Workspace {
 public:
  Workspace(std::string path, std::string id);

  std::string Path;  // absolute, cleaned project root
  std::string ID;    // 16 hex digits of SHA-256(Path)
  std::optional<ProjectConfig> Project;
  std::optional<RulesConfig> Rules;
  std::vector<MemoryEntry> Memory;

  // Whether anything named .solvaren exists in the project root.
  bool Exists() const;
  // Path joined with .solvaren.
  std::string Dir() const;
  // The file name of .solvaren through the project walk: no link followed, at most
  // kMaxProjectFileBytes ("<path> is larger than 1048576 bytes").
  util::Result<std::string> ReadDotFile(std::string_view name) const;
  // Writes the file name of .solvaren (mode 0644, folders made) through the project walk.
  util::Status WriteDotFile(std::string_view name, std::string_view text) const;
  bool Initialized() const { return initialized_; }

  // (Re)reads PROJECT.md and RULES.yaml; keeps a record when its file cannot be read.
  util::Status Load();
  // The default project folder; "workspace already exists" when it is there. A failure part-way
  // takes back the folder it made.
  util::Status InitDefault();
  // The smaller project folder named after `name`, made as InitDefault's.
  util::Status Init(std::string_view name);
  // A dated entry in MEMORY.md under the section of its kind.
  util::Status AddMemory(std::string_view kind, std::string_view content);
  std::string GetGlobalMemoryPath() const;

  // The workspace context for the system prompt, at most about 8,000 bytes; empty when the
  // workspace is not loaded or its project folder is gone.
  std::string GetContext() const;

  // The project snapshot: regenerated when missing or stale, else the stored text.
  util::Result<std::string> EnsureSnapshot();
  std::string GetSnapshot() const;
  bool IsSnapshotValid() const;
  util::Result<std::string> GenerateSnapshot();

  // One step of the three-phase project analysis. Fails only when the state cannot be saved.
  util::Result<InitState> InitThis();
  // The saved state; an error when there is no readable state file.
  util::Result<InitState> InitThisStatus() const;
  // Removes the analysis state and log; always succeeds.
  util::Status InitThisReset();

  // Time source for dates written into project files (tests use a fake clock).
  void setClock(std::shared_ptr<util::Clock> clock) { clock_ = std::move(clock); }
  const util::Clock& clock() const { return *clock_; }

 private:
  // Removes the .solvaren a failed initialisation made (nothing when none is there).
  util::Status takeBack() const;
  util::Result<InitState> loadInitState() const;
  util::Status saveInitState(const InitState& state) const;
  void logInit(std::string_view message) const;
  void runScanPhase(InitState& state) const;
  void runAnalyzePhase(InitState& state) const;
  util::Status runGeneratePhase(InitState& state) const;
  std::string getSkillsSummary() const;

  bool initialized_ = false;
  std::shared_ptr<util::Clock> clock_;
};

using WorkspacePtr = std::shared_ptr<Workspace>;

// Opens the workspace of a folder (empty: the current folder) and loads its project folder
// when there is one. Errors: "getting current directory: ...", "getting absolute path: ...".
util::Result<WorkspacePtr> New(std::string_view dir);

// A fresh analysis state.
InitState newInitState(util::WallTime now);

// Building blocks, exposed for tests.
void parseProjectMD(const std::string& text, ProjectConfig& out);
RulesConfig parseRulesYaml(const std::string& text);
std::string insertAfterSection(const std::string& text, std::string_view heading, std::string_view entry);
std::vector<std::string> extractUsageLines(std::string_view instructions);
std::string resolveSkillPaths(std::string_view line, std::string_view skillDir);

}  // namespace solvaren::workspace
