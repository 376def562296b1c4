// The subagent definitions that can be spawned: the built-ins, then the user's personal
// definitions (~/.solvaren/subagents/<folder>/SUBAGENT.yaml), then the project's
// (<project>/.solvaren/subagents/<folder>/SUBAGENT.yaml), each kept under its type so a later
// source replaces an earlier one. Loading never fails as a whole: a folder that cannot be read
// is recorded in GetErrors() and the others load. SUBAGENT.yaml goes through the bounded YAML
// reader, so an alias bomb is that folder's error.
//
// The loader has no lock of its own: its owner serialises reloads (the spawner under its lock;
// the manager fills its loader before handing it out).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "subagents/subagent.h"
#include "util/error.h"

namespace solvaren::subagents {

// Reads one definition from SUBAGENT.yaml text: only definition keys, unknown keys ignored, a
// value of the wrong kind an error ("SUBAGENT.yaml inválido: ..."). No defaults applied.
util::Result<SubagentPtr> parseSubagentYaml(std::string_view text);

class Loader {
 public:
  // An empty loader; the personal folder is <home>/.solvaren (none without a home folder).
  explicit Loader(std::string projectDir);

  // Built-ins, personal, project, in that order; never empties the table.
  void LoadAll();
  // The definition of that type, or nullptr.
  SubagentPtr Get(const std::string& type) const;
  // Every definition, in no fixed order.
  std::vector<SubagentPtr> List() const;
  const std::vector<std::string>& GetErrors() const { return errors_; }
  const std::string& projectDir() const { return projectDir_; }

  // Problems of one definition folder, empty when it is valid: its file missing, a read or
  // validation failure, include_files that do not exist, tools.allow names that are unknown.
  std::vector<std::string> ValidateSubagent(const std::string& folder) const;

  // Writes <project>/.solvaren/subagents/<name>/SUBAGENT.yaml from the template, into a new
  // folder reached through no link. Refuses an empty name, one that is not a plain folder name
  // ("nome não pode conter espaços ou barras", util::isPlainEntryName), one the table already
  // holds, and a folder already there ("erro ao criar diretório: <path> already exists" or
  // "… is a symbolic link", left as it is). A file that cannot be written takes the new folder
  // back. The table is not reloaded.
  util::Status CreateSubagent(const std::string& name, const std::string& description, const std::string& mode);

 private:
  void loadFolder(const std::string& root, bool personal);

  std::string projectDir_;
  std::string globalDir_;
  std::map<std::string, SubagentPtr> subagents_;
  std::vector<std::string> errors_;
};

// The largest SUBAGENT.yaml read; a larger one is that folder's error ("SUBAGENT.yaml inválido:
// read <path>: larger than N bytes"), refused from its size without being read.
inline constexpr size_t kMaxDefinitionBytes = 256u << 10;
// The longest timeout a definition keeps (ten years, in seconds); a larger one is taken as this.
inline constexpr int64_t kMaxTimeoutSeconds = 10LL * 365 * 24 * 3600;

// One definition folder read as the loader reads it: its SUBAGENT.yaml parsed, the type from
// the folder's name when absent, validated, defaults applied, the timeout bounded. The file is
// read and parsed again only when it changed since the last read (the same path, device,
// inode, size and times); each call returns a new record.
util::Result<SubagentPtr> loadSubagentFolder(const std::string& folder);

// The text CreateSubagent writes.
std::string subagentTemplate(const std::string& name, const std::string& description, const std::string& mode);

}  // namespace solvaren::subagents
