/*
 * Turns SUBAGENT.yaml files into Subagent records and keeps one record per type. Text passes
 * through parseSubagentYaml, then readDefinition settles type, validity, defaults and timeout;
 * loadSubagentFolder keeps that outcome in a process-wide cache and hands out copies, which
 * loadFolder marks with their origin and puts in the table. Creation runs the other way:
 * CreateSubagent makes a folder and fills it from subagentTemplate, whose inserted values are
 * quoted where plain YAML would not give them back. The template writes no type key, so the
 * folder's name becomes the type once the file is loaded.
 */
#include "subagents/loader.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "subagents/builtin.h"
#include "util/entry_name.h"
#include "util/file_cache.h"
#include "util/files.h"
#include "util/project_fs.h"
#include "util/gofmt.h"
#include "util/strings.h"
#include "util/walk.h"
#include "util/yaml.h"

namespace solvaren::subagents {

namespace {

constexpr const char* kFileName = "SUBAGENT.yaml";

using Decoder = util::YamlDecoder;

// Errors gather in d.errors, so the caller must look there before it uses s. An absent section
// leaves its pointer null, which is why ValidateSubagent tests Context and Tools first;
// Capabilities is a plain member filled in place.
void decodeDefinition(Decoder& d, const YAML::Node& root, Subagent& s) {
  d.str(root, "id", s.ID);
  d.str(root, "type", s.Type);
  d.str(root, "name", s.Name);
  d.str(root, "description", s.Description);
  d.str(root, "version", s.Version);
  d.str(root, "mode", s.Mode);
  d.str(root, "model", s.Model);
  d.str(root, "model_tier", s.ModelTier);
  d.integer(root, "max_tokens", s.MaxTokens);
  d.integer(root, "timeout", s.Timeout);
  d.integer(root, "max_depth", s.MaxDepth);
  YAML::Node sub;
  if (d.mapping(root, "capabilities", sub)) {
    auto& c = s.Capabilities;
    d.boolean(sub, "read_files", c.ReadFiles);
    d.boolean(sub, "write_files", c.WriteFiles);
    d.boolean(sub, "execute_commands", c.ExecuteCommands);
    d.boolean(sub, "web_search", c.WebSearch);
    d.boolean(sub, "spawn_subagents", c.SpawnSubagents);
    d.boolean(sub, "execute_skills", c.ExecuteSkills);
  }
  if (d.mapping(root, "tools", sub)) {
    SubagentTools t;
    d.list(sub, "allow", t.Allow);
    d.list(sub, "deny", t.Deny);
    // Filled as a local, then frozen behind a pointer to const, so records sharing the section
    // cannot change it for one another.
    s.Tools = std::make_shared<const SubagentTools>(std::move(t));
  }
  if (d.mapping(root, "context", sub)) {
    SubagentContext c;
    d.str(sub, "system_prompt", c.SystemPrompt);
    d.list(sub, "include_files", c.IncludeFiles);
    s.Context = std::make_shared<const SubagentContext>(std::move(c));
  }
  if (d.mapping(root, "communication", sub)) {
    SubagentCommunication c;
    d.boolean(sub, "report_progress", c.ReportProgress);
    d.integer(sub, "report_interval", c.ReportInterval);
    d.boolean(sub, "can_request_help", c.CanRequestHelp);
    s.Communication = std::make_shared<const SubagentCommunication>(c);
  }
  if (d.mapping(root, "competition", sub)) {
    SubagentCompetition c;
    d.boolean(sub, "eligible", c.Eligible);
    d.list(sub, "strengths", c.Strengths);
    s.Competition = std::make_shared<const SubagentCompetition>(std::move(c));
  }
}

// Exact, case-sensitive match: "Read" is known, "read" is not. Loading does not call this;
// ValidateSubagent does.
bool isKnownTool(const std::string& name) {
  for (const char* t : {"Read", "Create", "Edit", "Execute", "LS", "Grep", "Glob"})
    if (name == t) return true;
  return false;
}

}  // namespace

util::Result<SubagentPtr> parseSubagentYaml(std::string_view text) {
  // Bounded: a cyclic or alias-bomb document is refused before anything walks it.
  auto loaded = util::loadYaml(text);
  if (!loaded) return util::fail(util::wrap("SUBAGENT.yaml inválido", loaded.error()));
  const YAML::Node& root = *loaded;
  auto s = std::make_shared<Subagent>();
  Decoder d;
  try {
    // A missing or absent root takes neither branch and yields a blank record without error;
    // readDefinition then names it after its folder. A list or scalar root is a type error.
    if (root && root.IsMap()) decodeDefinition(d, root, *s);
    else if (root && !Decoder::absent(root)) d.typeError(root, "a subagent definition");
  } catch (const YAML::Exception& e) {
    // An exception from the YAML library ends the decode, but joins the errors already gathered,
    // so both are reported together.
    d.errors.push_back(e.msg);
  }
  if (!d.errors.empty())
    return util::fail("SUBAGENT.yaml inválido: yaml: unmarshal errors:\n  " + util::join(d.errors, "\n  "));
  return s;
}

namespace {

// What each definition file held when it was last read: the table is rebuilt before every
// spawn, and a file is read and parsed again only when it changed. The outer result is the
// reading, the inner one the definition (parsed, typed, validated, defaults applied, timeout
// bounded), copied for each load.
using ReadDefinition = util::Result<std::shared_ptr<const Subagent>>;
// A function-local static: built on the first call, with thread-safe initialisation, and shared by
// every Loader in the process.
util::ParsedFileCache<ReadDefinition>& definitionCache() {
  static util::ParsedFileCache<ReadDefinition> cache(kMaxDefinitionBytes);
  return cache;
}

// The folder may shape the result although the cache looks entries up by file path, because
// loadSubagentFolder derives that path from the same folder.
ReadDefinition readDefinition(std::string_view text, const std::string& folder) {
  auto parsed = parseSubagentYaml(text);
  if (!parsed) return util::fail(parsed.error());
  SubagentPtr s = *parsed;
  // Must come before Validate, so a file without a type is judged under its folder's name:
  // ".solvaren/subagents/reviewer" gives "reviewer".
  if (s->Type.empty()) s->Type = util::baseName(folder);
  if (auto problems = s->Validate(); !problems.empty())
    return util::fail("validação falhou: " + util::formatList(problems));
  // After Validate, which therefore sees the values as the file gave them, not the defaults.
  s->ApplyDefaults();
  // Bounded once, here, for every way a run starts: a deadline further away would not fit the
  // clock's nanoseconds, and ten years is as good as none.
  s->Timeout = std::min(s->Timeout, kMaxTimeoutSeconds);
  // Const from here on: this record stays in the cache and is the source of every later copy.
  return std::shared_ptr<const Subagent>(std::move(s));
}

}  // namespace

util::Result<SubagentPtr> loadSubagentFolder(const std::string& folder) {
  const std::string path = util::joinPath(folder, kFileName);
  auto read = definitionCache().get(path, [&folder](std::string_view text) -> util::Result<ReadDefinition> {
    // std::in_place makes the inner Result the value of the outer one. A refused definition is
    // thus still a successful reading, and its error comes out at the second check below.
    return util::Result<ReadDefinition>(std::in_place, readDefinition(text, folder));
  });
  if (!read) {
    // InvalidArgument, which covers an oversized file, is worded as an invalid file; other read
    // errors are worded as a file not found. Both keep the cause in the wrapped text.
    if (read.error().is(util::ErrorCode::InvalidArgument))
      return util::fail(util::wrap("SUBAGENT.yaml inválido", read.error()));
    return util::fail(util::wrap("SUBAGENT.yaml não encontrado", read.error()));
  }
  if (!*read) return util::fail(read->error());
  // The three stars go through the reading, the definition and the shared pointer. A copy is
  // needed because loadFolder writes to the record it gets.
  return copyDefinition(***read);
}

// Without a home folder globalDir_ stays empty, and LoadAll takes that as the sign to skip the
// personal definitions.
Loader::Loader(std::string projectDir) : projectDir_(std::move(projectDir)) {
  const std::string home = util::homeDir();
  if (!home.empty()) globalDir_ = util::joinPath(home, ".solvaren");
}

// A folder that fails adds one line to errors_ and leaves the table alone, so a broken project
// definition does not hide a working personal or built-in one of the same type.
void Loader::loadFolder(const std::string& root, bool personal) {
  for (const auto& e : util::listDir(root).entries) {
    if (!e.isDir) continue;
    const std::string folder = util::joinPath(root, e.name);
    auto loaded = loadSubagentFolder(folder);
    if (!loaded) {
      errors_.push_back(fmt::format("subagent {}: {}", e.name, loaded.error().message));
      continue;
    }
    SubagentPtr s = *loaded;
    // Origin is set here, on the copy, since the cached record does not know which root it was
    // reached from.
    s->IsPersonal = personal;
    s->IsBuiltIn = false;
    s->SourceDir = folder;
    // The key is the declared type, not the folder name, so of two folders declaring the same type
    // the later one listed wins. std::move is just a cast here: s->Type is read before the
    // assignment empties s.
    subagents_[s->Type] = std::move(s);
  }
}

// The order is the precedence, as each step overwrites equal types. Types whose folders have since
// gone stay in the table; a fresh Loader is needed to drop them.
void Loader::LoadAll() {
  for (auto& b : GetBuiltInSubagents()) subagents_[b->Type] = b;
  if (!globalDir_.empty()) loadFolder(util::joinPath(globalDir_, "subagents"), true);
  loadFolder(util::joinPath(projectDir_, ".solvaren", "subagents"), false);
}

// Hands out the table's own record, not a copy, so a change made through it shows in later
// lookups.
SubagentPtr Loader::Get(const std::string& type) const {
  auto it = subagents_.find(type);
  return it == subagents_.end() ? nullptr : it->second;
}

std::vector<SubagentPtr> Loader::List() const {
  std::vector<SubagentPtr> out;
  out.reserve(subagents_.size());
  for (const auto& [type, s] : subagents_) out.push_back(s);
  return out;
}

std::vector<std::string> Loader::ValidateSubagent(const std::string& folder) const {
  // Checked first so that a missing file gives this short message instead of a wrapped read error.
  if (!util::fileExists(util::joinPath(folder, kFileName))) return {"SUBAGENT.yaml não encontrado"};
  auto loaded = loadSubagentFolder(folder);
  if (!loaded) return {loaded.error().message};
  const Subagent& s = **loaded;
  // Loading has already validated the file's own values; this second pass sees them with defaults
  // applied and the timeout capped.
  std::vector<std::string> problems = s.Validate();
  if (s.Context) {
    for (const auto& f : s.Context->IncludeFiles) {
      // Relative paths start from the project, not from the definition's folder, for personal
      // definitions too: "docs/a.md" means <project>/docs/a.md.
      const std::string path = util::isAbsPath(f) ? f : util::joinPath(projectDir_, f);
      if (!util::fileExists(path)) problems.push_back("include_file não encontrado: " + f);
    }
  }
  if (s.Tools) {
    for (const auto& t : s.Tools->Allow)
      if (!isKnownTool(t)) problems.push_back("ferramenta desconhecida: " + t);
  }
  return problems;
}

util::Status Loader::CreateSubagent(const std::string& name, const std::string& description,
                                    const std::string& mode) {
  if (name.empty()) return util::fail("nome é obrigatório");
  if (!util::isPlainEntryName(name)) return util::fail("nome não pode conter espaços ou barras");
  // Compares with loaded types, since the new folder's name will be its type. A folder "a" that
  // declares type "b" passes here and is refused by createProjectFolder.
  if (subagents_.contains(name)) return util::failf("subagent '{}' já existe", name);
  // A new folder of the project's own, reached through no link: an existing folder (another
  // definition's, a link a cloned project planted) is refused and left as it is.
  const std::string rel = ".solvaren/subagents/" + name;
  if (auto st = util::createProjectFolder(projectDir_, rel); !st)
    return util::fail(util::wrap("erro ao criar diretório", st.error()));
  // The folder is this creation's own: when its file cannot be written it goes again, so the
  // name stays free for the next try.
  if (auto st = util::writeProjectFile(projectDir_, rel + "/" + kFileName, subagentTemplate(name, description, mode),
                                       util::kFileMode);
      !st)
    return util::fail(
        util::withUndo(util::wrap("erro ao criar SUBAGENT.yaml", st.error()), util::removeProjectEntry(projectDir_, rel)));
  return util::ok();
}

}  // namespace solvaren::subagents

namespace solvaren::subagents {

namespace {

// True when `line` (holding `value` where the template puts it) reads back as exactly that text
// at `key` of the document, or as the first item of its list.
bool readsBack(const std::string& doc, const std::string& value, bool listItem) {
  // The probe is a one-key document, so the text is judged by the same reader that will later load
  // the file.
  auto loaded = util::loadYaml(doc);
  if (!loaded) return false;
  try {
    YAML::Node n = (*loaded)["k"];
    if (listItem) {
      // Any size but one means the text did not stay a single item.
      if (!n || !n.IsSequence() || n.size() != 1) return false;
      n = n[0];
    }
    if (!n) return false;
    // An empty value reads back as an absent node and may stay unquoted; other text that turns
    // into nothing must be quoted.
    if (Decoder::absent(n)) return value.empty();
    // Compares text, not kind: 42 stays bare. "a # b" reads back as "a" and " x" as "x", so both
    // get quotes.
    return n.IsScalar() && n.Scalar() == value;
  } catch (const YAML::Exception&) {
    return false;
  }
}

// The value as the template writes it: as it is when YAML reads that back unchanged, else
// double-quoted with escapes.
std::string yamlValue(const std::string& value, bool listItem = false) {
  // List items need their own probe because the position changes the meaning: "a: b" after a dash
  // becomes a mapping, not a scalar.
  const std::string doc = listItem ? "k:\n  - " + value + "\n" : "k: " + value + "\n";
  // Line breaks are ruled out up front because each value has to stay on its template line.
  if (value.find('\n') == std::string::npos && value.find('\r') == std::string::npos &&
      readsBack(doc, value, listItem))
    return value;
  // Works because a JSON string is also a valid double-quoted YAML scalar, with line breaks
  // escaped.
  return util::jsonQuote(value);
}

}  // namespace

std::string subagentTemplate(const std::string& name, const std::string& description, const std::string& mode) {
  const std::string n = yamlValue(name);
  std::string t;
  // Uses the quoted form even in the comment, so a line break in the name cannot end the comment
  // and spill into the document.
  t += "# Subagent: " + n + "\n";
  t += "name: " + n + "\n";
  t += "version: \"1.0\"\n";
  t += "description: " + yamlValue(description) + "\n";
  t += "\n";
  t += "# Comportamento\n";
  t += "mode: " + yamlValue(mode) + "\n";
  t += "model: inherit\n";
  t += "model_tier: standard\n";
  t += "max_tokens: 4000\n";
  t += "timeout: 300\n";
  t += "max_depth: 1\n";
  t += "\n";
  t += "# Capacidades\n";
  t += "capabilities:\n";
  t += "  read_files: true\n";
  t += "  write_files: false\n";
  t += "  execute_commands: false\n";
  t += "  web_search: false\n";
  t += "  spawn_subagents: false\n";
  t += "  execute_skills: true\n";
  t += "\n";
  t += "# Ferramentas permitidas\n";
  t += "tools:\n";
  t += "  allow:\n";
  t += "    - Read\n";
  t += "    - Grep\n";
  t += "    - Glob\n";
  // Indented as a sibling of allow, so removing "# " from both lines gives valid YAML.
  t += "  # deny:\n";
  t += "  #   - Execute\n";
  t += "\n";
  t += "# Contexto inicial\n";
  t += "context:\n";
  // The block scalar ends at the first less-indented text, so prompt lines must keep their four
  // spaces.
  t += "  system_prompt: |\n";
  t += "    Você é um assistente especializado.\n";
  t += "    [Descreva as responsabilidades aqui]\n";
  t += "  # include_files:\n";
  t += "  #   - \".solvaren/SOLVAREN.md\"\n";
  t += "\n";
  t += "# Comunicação\n";
  t += "communication:\n";
  t += "  report_progress: true\n";
  t += "  report_interval: 30\n";
  t += "  can_request_help: true\n";
  t += "\n";
  t += "# Competição\n";
  t += "competition:\n";
  t += "  eligible: true\n";
  t += "  strengths:\n";
  t += "    - " + yamlValue(name, true) + "\n";
  return t;
}

}  // namespace solvaren::subagents
