// Skills: a folder with SKILL.yaml (metadata) and SKILL.md (instructions), collected from the
// user's personal folder, the project's folder and the built-in set into one table by name.
// Loading reads only the metadata; instructions are read once, on first request. Nothing here
// fails loudly: a folder that cannot be loaded is left out and its reason kept in errors().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::skills {

struct HistoryEntry;  // skills/executor.h

struct SkillArgument {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::optional<util::Json> Default;  // kept with its YAML type (a number stays a number)
  std::vector<std::string> Choices;
  std::string Description;
};

struct SkillTools {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
};

struct SkillHooks {
  std::string Pre;
  std::string Post;
  std::string OnError;
  std::string OnCancel;
};

struct SkillFirewall {
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  std::vector<std::string> Confirm;
};

struct SkillAutoInvoke {
  bool Enabled = false;
  int Cooldown = 0;
  std::vector<std::string> TriggerPatterns;
};

struct SkillDependencies {
  std::vector<std::string> Skills;
  std::vector<std::string> Tools;
};

constexpr int kDefaultTimeoutSeconds = 300;
constexpr int kDefaultAutoInvokeCooldown = 60;

// The keys of SKILL.yaml, as read (no defaults applied). Copyable: the loader keeps what it
// read from each file and gives every load a fresh Skill made from it.
struct SkillDefinition {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Type;
  std::string Mode;
  bool RequiresConfirmation = false;
  int Timeout = 0;
  bool Interactive = false;
  bool SupportsDryRun = false;
  std::vector<SkillArgument> Arguments;
  std::optional<SkillTools> Tools;
  std::optional<SkillHooks> Hooks;
  std::optional<SkillFirewall> Firewall;
  std::optional<SkillAutoInvoke> AutoInvoke;
  std::optional<SkillDependencies> DependsOn;
  std::string Author;
  std::vector<std::string> Tags;
  std::string Category;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// One skill. Held by shared_ptr: the once-only instruction load makes it non-copyable.
class Skill : public SkillDefinition {
 public:
  Skill() = default;
  explicit Skill(const SkillDefinition& def) : SkillDefinition(def) {}
  Skill(const Skill&) = delete;
  Skill& operator=(const Skill&) = delete;

  // Filled by the loader.
  std::string Instructions;
  std::map<std::string, std::string> SupplementaryFiles;
  std::string SourceDir;  // empty for built-ins
  bool IsBuiltIn = false;
  bool IsPersonal = false;
  bool IsCore = false;

  // Runs the load action once (concurrent callers wait for it), then returns Instructions.
  const std::string& GetInstructions();
  std::optional<util::Error> GetInstructionsError();

  bool IsCoreGo() const { return Type == "core_go"; }
  bool IsStandard() const { return Type.empty() || Type == "standard"; }
  void ApplyDefaults();
  bool HasHook(std::string_view kind) const;
  const SkillArgument* GetArgument(std::string_view name) const;
  // Messages for missing required arguments and text values outside their choices ("" when
  // valid); adds the defaults of absent arguments to args (an object).
  std::vector<std::string> ValidateArguments(util::Json& args) const;

  // The action GetInstructions runs once; absent for built-ins (instructions already set).
  void setLoadAction(std::function<std::optional<util::Error>(Skill&)> action) {
    instructionsLoad = std::move(action);
  }

 private:
  std::once_flag instructionsOnce;
  std::function<std::optional<util::Error>(Skill&)> instructionsLoad;
  std::optional<util::Error> instructionsErr;
};

using SkillPtr = std::shared_ptr<Skill>;
using SkillTable = std::map<std::string, SkillPtr>;

// The largest SKILL.yaml read, and the largest instruction or supplementary document; a larger
// metadata file leaves its skill out, a larger document is not read.
inline constexpr size_t kMaxSkillFileBytes = 256u << 10;
inline constexpr size_t kMaxSkillDocumentBytes = 1u << 20;

// The keys of a SKILL.yaml text, with the errors of parseSkillYaml; no defaults applied.
util::Result<SkillDefinition> parseSkillDefinition(std::string_view text, std::string_view source = "");
// Decodes a SKILL.yaml text and applies the defaults. Errors: "SKILL.yaml inválido: ...",
// "campo 'name' obrigatório". A document over the reader's bounds (nesting, or size once its
// aliases are expanded) is refused as "SKILL.yaml inválido: <source>: yaml: ..." with code
// InvalidArgument; source names the file (the text alone when empty).
util::Result<SkillPtr> parseSkillYaml(std::string_view text, std::string_view source = "");

// Leading "---" front-matter block removed (and the rest trimmed); any other text unchanged.
std::string cutFrontMatter(const std::string& text);

// The three skills that live in the program (explore, plan, review), new records each call.
std::vector<SkillPtr> GetBuiltInSkills();
// A skill from the project folder (not personal, not compiled in) under a built-in's name.
bool replacesBuiltIn(const Skill& skill);

class Loader {
 public:
  // projectDir: the project root; the personal folder is ~/.solvaren (none without a home).
  explicit Loader(std::string projectDir);

  // Personal skills, then the project's (replacing personal ones of the same name), then the
  // built-ins under names still free.
  const SkillTable& LoadAll();
  const SkillTable& skills() const { return skills_; }
  const std::vector<std::string>& GetErrors() const { return errors_; }

 private:
  void loadRoot(const std::string& root, bool personal);

  std::string projectDir_;
  std::string globalDir_;
  SkillTable skills_;
  std::vector<std::string> errors_;
};

inline Loader NewLoader(std::string projectDir) { return Loader(std::move(projectDir)); }

// The skill table of one project folder, made per use, with the operations of the console's
// skill commands. The texts are Portuguese and ready to print. Not shared between threads.
class Manager {
 public:
  explicit Manager(std::string projectDir);
  // A new loader for the same folder, loaded again.
  void Reload();
  // Every skill, sorted by Name in byte order.
  std::vector<SkillPtr> List() const;
  const std::vector<std::string>& GetErrors() const { return loader_.GetErrors(); }

  // A new project skill <projectDir>/.solvaren/skills/<name> with SKILL.yaml and SKILL.md from
  // the templates, then Reload. Errors, checked in this order: "nome é obrigatório", "nome não
  // pode conter espaços ou barras" (also for "." and ".."), "skill '<name>' já existe",
  // "erro ao criar diretório: …", "erro ao criar SKILL.yaml: …", "erro ao criar SKILL.md: …"; a
  // file that cannot be written takes the new folder back.
  // A value whose plain YAML form would read back differently is written quoted.
  util::Status Create(const std::string& name, const std::string& description, const std::string& mode,
                      bool requiresConfirmation);
  // Removes the skill's folder (links inside are removed, never followed), then Reload. Errors:
  // "skill '<name>' não encontrada", "não é possível deletar skill built-in", "não é possível
  // deletar core skill (compilada no binário)", "diretório da skill não encontrado",
  // "erro ao deletar: …".
  util::Status Delete(const std::string& name);

  // The skill list and one skill's information card, as printed by the console.
  std::string FormatList() const;
  std::string FormatInfo(const std::string& name) const;

  // The project's run history (skills/executor.h): limit applied first, then only the named
  // skill's entries when name is not empty; and its table as printed by the console.
  std::vector<HistoryEntry> GetHistory(const std::string& name, int limit) const;
  std::string FormatHistory(const std::string& name, int limit) const;

 private:
  std::string projectDir_;
  Loader loader_;
};

inline std::unique_ptr<Manager> NewManager(std::string projectDir) {
  return std::make_unique<Manager>(std::move(projectDir));
}

}  // namespace solvaren::skills
