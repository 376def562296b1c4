// The skill manager: the sorted list, creating and deleting project skills, and the list and
// information texts the console prints.
#include <algorithm>
#include <array>

#include <yaml-cpp/yaml.h>

#include "skills/skill.h"
#include "util/entry_name.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/project_fs.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "util/yaml.h"

namespace solvaren::skills {
namespace {

// Left-aligned in a field of width characters (not bytes); longer text pushes the columns.
std::string pad(std::string_view s, size_t width) {
  // Counting bytes would misalign accented text: "não" has three characters but four bytes, so
  // with width 5 it must get two spaces, not one.
  std::string out(s);
  size_t n = util::runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// The first keep bytes (never splitting a character) and "..." when s is longer than limit.
std::string cutWithDots(const std::string& s, size_t limit, size_t keep) {
  // Both bounds are in bytes. Callers pass keep as limit minus 3, so the dots fit: with 30 and 27,
  // a 31-byte text ends up at 30 bytes or fewer.
  if (s.size() <= limit) return s;
  return std::string(util::cutBytes(s, keep)) + "...";
}

// A value in its plain printed form: text as it is, numbers in decimal, lists in brackets.
std::string plainValue(const util::Json& v) {
  // Lists and objects recurse, so nested values print inline: [1, true] becomes "[1 true]" and
  // {"a": [2]} becomes "map[a:[2]]". Signed and unsigned integers are read by their own type, so
  // large unsigned values keep their value.
  switch (v.type()) {
    case util::Json::value_t::string:
      return v.get<std::string>();
    case util::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case util::Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case util::Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case util::Json::value_t::number_float:
      return util::formatFloat(v.get<double>());
    case util::Json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& item : v) items.push_back(plainValue(item));
      return "[" + util::join(items, " ") + "]";
    }
    case util::Json::value_t::object: {
      std::vector<std::string> items;
      for (const auto& [k, item] : v.items()) items.push_back(k + ":" + plainValue(item));
      return "map[" + util::join(items, " ") + "]";
    }
    // Null ends up here, also as an item inside a list or an object.
    default:
      return "<nil>";
  }
}

// Whether "key: <written>" reads back as the text value (an empty value reads back from nothing).
bool readsBackAs(const std::string& written, const std::string& value) {
  // The value is tried in the position it will have in the file, since what YAML makes of it
  // depends on that: "a: b" is fine alone but not after "key: ", and "text # note" would lose
  // everything from the # on.
  auto doc = util::loadYaml("key: " + written + "\n");
  if (!doc) return false;
  try {
    const YAML::Node& root = *doc;
    // More than one key means the value broke out of its line, as "x\nmode: y" would by adding a
    // second entry.
    if (!root.IsMap() || root.size() != 1) return false;
    YAML::Node n = root["key"];
    if (!n) return false;
    // "~" and "null" read as null, not as text, so they fail here and get quoted; only the empty
    // value may read back as null.
    if (n.IsNull()) return value.empty();
    // The comparison is on the scalar's text, not its type, so "123" and "true" pass and stay
    // unquoted.
    return n.IsScalar() && n.Scalar() == value;
  } catch (const YAML::Exception&) {
    return false;
  }
}

// The value as written into SKILL.yaml: as it is where that reads back the same (so ordinary
// text gives exactly the template), else double-quoted with escapes.
std::string yamlValue(const std::string& value) {
  if (readsBackAs(value, value)) return value;
  // The JSON form serves as a YAML double-quoted scalar, with line breaks and quotes escaped, so
  // the value stays on one line.
  return util::jsonQuote(value);
}

// Builds the SKILL.yaml of a new skill: active settings first, then commented-out samples to
// enable by hand. Name, description and mode go through yamlValue where they are live values. The
// samples take the name as it is, which relies on Create having accepted it as a plain entry name.
std::string metadataTemplate(const std::string& name, const std::string& description, const std::string& mode,
                             bool requiresConfirmation) {
  // The array size must follow the list: an extra line does not compile, and a missing one leaves
  // an empty string that becomes a blank line at the end of the file.
  const std::array<std::string, 33> lines = {
      "name: " + yamlValue(name),
      "version: \"1.0\"",
      "description: " + yamlValue(description),
      "",
      "mode: " + yamlValue(mode),
      std::string("requires_confirmation: ") + (requiresConfirmation ? "true" : "false"),
      "timeout: 300",
      "supports_dry_run: true",
      "",
      "# Argumentos",
      "# arguments:",
      "#   - name: environment",
      "#     type: string",
      "#     required: true",
      "#     choices: [staging, production]",
      "#     description: Ambiente de execução",
      "",
      "# Ferramentas permitidas",
      "# tools:",
      "#   allow:",
      "#     - Read",
      "#     - Execute",
      "",
      "# Hooks",
      "# hooks:",
      "#   pre: \".solvaren/hooks/pre-" + name + ".sh\"",
      "#   post: \".solvaren/hooks/post-" + name + ".sh\"",
      "",
      "# Auto-invocação",
      "# auto_invoke:",
      "#   enabled: false",
      "#   trigger_patterns:",
      "#     - \"" + name + "\"",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The doubled braces are fmt's escape, so the file receives "${user}" and the like literally, to
// be filled when the skill runs. Name and description are inserted as they are.
std::string instructionTemplate(const std::string& name, const std::string& description) {
  return fmt::format(
      "# {}\n\n{}\n\n"
      "## Pré-requisitos\n\n"
      "- [Liste os pré-requisitos aqui]\n\n"
      "## Passos\n\n"
      "### 1. Primeiro Passo\n\n"
      "Descreva o que fazer...\n\n"
      "### 2. Segundo Passo\n\n"
      "Descreva o próximo passo...\n\n"
      "## Variáveis Disponíveis\n\n"
      "- ${{user}} - Usuário atual\n"
      "- ${{timestamp}} - Data/hora atual\n"
      "- ${{git.branch}} - Branch atual\n"
      "- ${{project.name}} - Nome do projeto\n\n"
      "## Notas\n\n"
      "[Adicione observações importantes]\n",
      name, description);
}

// The rule and the box lines are each 57 characters wide: the box lines have 55 inner characters
// plus two corners.
const std::string kRule = util::repeat("─", 57);
const std::string kBorder = "╔" + util::repeat("═", 55) + "╗\n";
const std::string kDivider = "╠" + util::repeat("═", 55) + "╣\n";
const std::string kBottom = "╚" + util::repeat("═", 55) + "╝\n";

// Callers choose width so that the label and the value field together make 53 characters ("SKILL:
// " 7 + 46, "Modo: " 6 + 47), which lines up the right edges of these rows. A new row must keep
// that sum; a longer value pushes its edge out.
std::string cardLine(std::string_view label, std::string_view value, size_t width) {
  return fmt::format("║  {}{} ║\n", label, pad(value, width));
}

}  // namespace

// loader_ is built from the member, as the parameter has been moved from by then; projectDir_ must
// therefore be declared before loader_.
Manager::Manager(std::string projectDir) : projectDir_(std::move(projectDir)), loader_(projectDir_) {
  loader_.LoadAll();
}

// A new Loader is needed because LoadAll only adds to its table and its error list: on the old
// one, a deleted skill would stay listed and errors would pile up. References into the old table
// end here.
void Manager::Reload() {
  loader_ = Loader(projectDir_);
  loader_.LoadAll();
}

// Returns shared pointers, so the skills in the list outlive a later Reload.
std::vector<SkillPtr> Manager::List() const {
  std::vector<SkillPtr> out;
  for (const auto& [name, s] : loader_.skills()) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const SkillPtr& a, const SkillPtr& b) { return a->Name < b->Name; });
  return out;
}

// Checks the name, makes the folder, writes the two files and reloads. A failure in any step
// before the reload returns early and leaves the loaded table unchanged.
util::Status Manager::Create(const std::string& name, const std::string& description, const std::string& mode,
                             bool requiresConfirmation) {
  if (name.empty()) return util::fail("nome é obrigatório");
  if (!util::isPlainEntryName(name)) return util::fail("nome não pode conter espaços ou barras");
  // The table holds project, personal and built-in skills together, so a name used by any of them
  // is refused, not only one used in this project.
  if (loader_.skills().contains(name)) return util::fail(fmt::format("skill '{}' já existe", name));
  // The folder is made new, below the project through no link: an existing folder (another
  // skill's, one that does not load, a link) is refused and left as it is.
  const std::string rel = ".solvaren/skills/" + name + "/";
  if (auto st = util::createProjectFolder(projectDir_, rel); !st)
    return util::fail(util::wrap("erro ao criar diretório", st.error()));
  // The folder is this creation's own: a file that cannot be written takes it back, so the
  // name stays free for the next try.
  auto undo = [&](const char* what, const util::Error& why) {
    // The folder is removed before the return, and the outcome of that removal is reported
    // together with the cause.
    return util::fail(util::withUndo(util::wrap(what, why), util::removeProjectEntry(projectDir_, rel)));
  };
  if (auto st = util::writeProjectFile(projectDir_, rel + "SKILL.yaml",
                                       metadataTemplate(name, description, mode, requiresConfirmation), util::kFileMode);
      !st)
    return undo("erro ao criar SKILL.yaml", st.error());
  if (auto st = util::writeProjectFile(projectDir_, rel + "SKILL.md", instructionTemplate(name, description),
                                       util::kFileMode);
      !st)
    return undo("erro ao criar SKILL.md", st.error());
  // Without this the new skill would be missing from the list and the name check until something
  // else reloaded the table.
  Reload();
  return util::ok();
}

// Removes the skill's whole folder, whatever else lies in it. Personal skills pass the checks as
// well, so their folder under the home goes the same way.
util::Status Manager::Delete(const std::string& name) {
  auto it = loader_.skills().find(name);
  if (it == loader_.skills().end()) return util::fail(fmt::format("skill '{}' não encontrada", name));
  // The reference points into the loaded table and must not be used after the Reload below.
  const Skill& s = *it->second;
  if (s.IsBuiltIn) return util::fail("não é possível deletar skill built-in");
  if (s.IsCore) return util::fail("não é possível deletar core skill (compilada no binário)");
  if (s.SourceDir.empty()) return util::fail("diretório da skill não encontrado");
  if (auto st = util::removeTree(s.SourceDir); !st) return util::fail(util::wrap("erro ao deletar", st.error()));
  // A skill that the deleted one stood in front of becomes visible now: LoadAll adds a built-in
  // only when no loaded skill has its name, and a project skill replaces a personal one of the
  // same name.
  Reload();
  return util::ok();
}

std::string Manager::FormatList() const {
  auto list = List();
  if (list.empty()) return "Nenhuma skill disponível.\nUse /skill create para criar uma nova skill.";
  std::string out = "\nSkills Disponíveis:\n" + kRule + "\n";
  int project = 0, personal = 0, builtIn = 0, core = 0;
  for (const auto& s : list) {
    std::string tag;
    // The first matching flag decides, so each skill is counted once and the four counters add up
    // to the list's size.
    if (s->IsCore) {
      tag = "[core]";
      ++core;
    } else if (s->IsBuiltIn) {
      tag = "[built-in]";
      ++builtIn;
    } else if (s->IsPersonal) {
      tag = "[pessoal]";
      ++personal;
    } else {
      ++project;
      // A project folder's skill standing where a built-in would be: whoever asks for the
      // built-in by its name gets the project's.
      if (replacesBuiltIn(*s)) tag = "[projeto, substitui built-in]";
    }
    // The description is cut by bytes but padded by characters, so an accented one may be cut a
    // little early while the columns still line up. An empty mode is shown as "routine".
    out += fmt::format("  {} {} [{}] {}\n", pad(s->Name, 20), pad(cutWithDots(s->Description, 30, 27), 30),
                       s->Mode.empty() ? "routine" : s->Mode, tag);
  }
  out += kRule + "\n";
  out += fmt::format("  {} skills ({} projeto, {} pessoal, {} built-in", list.size(), project, personal, builtIn);
  if (core > 0) out += fmt::format(", {} core", core);
  out += ")\n";
  out += "\nUse: /skill <nome> [args] para executar\n";
  out += "Use: /skill info <nome> para detalhes\n";
  return out;
}

// Reads only metadata, so the skill's instructions need not be loaded for this card. Unlike the
// list, it prints the mode as stored, even when empty.
std::string Manager::FormatInfo(const std::string& name) const {
  auto it = loader_.skills().find(name);
  if (it == loader_.skills().end()) return fmt::format("Skill '{}' não encontrada", name);
  const Skill& s = *it->second;
  std::string out = "\n" + kBorder;
  out += cardLine("SKILL: ", s.Name, 46);
  out += kDivider;
  out += cardLine("Descrição: ", cutWithDots(s.Description, 42, 39), 42);
  out += cardLine("Modo: ", s.Mode, 47);
  if (!s.Version.empty()) out += cardLine("Versão: ", s.Version, 45);
  out += cardLine("Tipo: ", s.IsCore ? "core_go" : "standard", 47);
  out += cardLine("Confirmação: ", s.RequiresConfirmation ? "sim" : "não", 40);
  out += cardLine("Timeout: ", fmt::format("{}s", s.Timeout), 44);
  out += cardLine("Dry-run: ", s.SupportsDryRun ? "sim" : "não", 44);
  if (!s.Arguments.empty()) {
    out += kDivider;
    out += "║  Argumentos:                                           ║\n";
    for (const auto& a : s.Arguments) {
      std::string choices = a.Choices.empty() ? "" : "[" + util::join(a.Choices, "|") + "]";
      // The limit covers the wrapping text too, which takes 12 bytes, so defaults of up to 8 bytes
      // show in full; "production" becomes " (default: produc...".
      std::string def = a.Default ? cutWithDots(" (default: " + plainValue(*a.Default) + ")", 20, 17) : "";
      // A star marks a required argument, as in "environment*  string[staging|production]". These
      // rows have no fixed width and no right edge.
      out += fmt::format("║    {}{}  {}{}{}\n", a.Name, a.Required ? "*" : "", a.Type, choices, def);
    }
  }
  if (s.Tools) {
    out += kDivider;
    if (!s.Tools->Allow.empty()) out += cardLine("Ferramentas: ", util::join(s.Tools->Allow, ", "), 40);
    if (!s.Tools->Deny.empty()) out += cardLine("Bloqueadas: ", util::join(s.Tools->Deny, ", "), 41);
  }
  if (s.Hooks) {
    // Only the names of the events that have a program are shown, not the programs; with none set
    // the row is left out.
    std::vector<std::string> set;
    if (!s.Hooks->Pre.empty()) set.push_back("pre");
    if (!s.Hooks->Post.empty()) set.push_back("post");
    if (!s.Hooks->OnError.empty()) set.push_back("on_error");
    if (!set.empty()) out += cardLine("Hooks: ", util::join(set, ", "), 46);
  }
  out += kDivider;
  // The order matters when several flags are set: a core skill defined in the personal folder
  // shows the personal origin here, while the type row above still says core_go.
  const char* origin = s.IsBuiltIn    ? "built-in (hardcoded)"
                       : s.IsPersonal ? "pessoal (~/.solvaren/skills/)"
                       : s.IsCore     ? "core_go (compiled in binary)"
                                      : "projeto";
  out += cardLine("Origem: ", origin, 45);
  // The instructions of a core skill come from its compiled provider, so the card says they cannot
  // be viewed and change only with a rebuild.
  if (s.IsCore) {
    out += kDivider;
    out += "║  Instruções: compiled (not viewable)                  ║\n";
    out += "║  Atualização: requer rebuild do binário Solvaren      ║\n";
  }
  out += kBottom;
  return out;
}

}  // namespace solvaren::skills
