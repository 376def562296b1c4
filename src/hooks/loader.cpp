/*
 * Turns hooks.yaml and the hooks/ script folders into one list of hooks per event type, and holds
 * the table that ties event names to script file names. Load works on the user's folder first and
 * the project's second, and both append to the same configuration, so within a type the user's
 * hooks come first. Problems are collected as text while loading goes on. Because Load appends, a
 * fresh read needs a fresh Loader, which is how Manager::Reload does it.
 */
#include <algorithm>
#include <filesystem>

#include "hooks/hooks.h"
#include "util/files.h"
#include "util/walk.h"
#include "util/yaml.h"

namespace solvaren::hooks {

namespace {

// One event type with the script base names that stand for it; both point at string literals, so
// the views stay valid.
struct TypeNames {
  const char* type;
  std::vector<std::string_view> scriptBases;
};

// The order of the rows is the order AllHookTypes reports. A row with an empty list can't be
// reached from the script folder, so its hooks come from hooks.yaml.
const std::vector<TypeNames>& typeTable() {
  static const std::vector<TypeNames> t = {
      {"on_session_start", {"on_session_start", "session_start"}},
      {"on_session_end", {"on_session_end", "session_end"}},
      {"pre_command", {"pre_command"}},
      {"post_command", {"post_command"}},
      {"pre_skill", {"pre_skill"}},
      {"post_skill", {"post_skill"}},
      {"pre_agent", {"pre_agent"}},
      {"post_agent", {"post_agent"}},
      {"pre_edit", {"pre_edit"}},
      {"post_edit", {"post_edit"}},
      {"on_error", {"on_error"}},
      {"on_cancel", {"on_cancel"}},
      {"pre_tool_use", {}},
      {"post_tool_use", {}},
      {"post_tool_failure", {}},
      {"stop", {}},
      {"task_completed", {}},
      {"user_prompt_submit", {}},
  };
  return t;
}

// Lenient reader for lists: anything but an array gives an empty list and non-string items are
// dropped, so ["a", 3] gives {"a"}. An empty result in an only_* list means no filter.
std::vector<std::string> stringList(const util::Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

const std::vector<HookType>& AllHookTypes() {
  static const std::vector<HookType> all = [] {
    std::vector<HookType> v;
    for (const auto& t : typeTable()) v.emplace_back(t.type);
    return v;
  }();
  return all;
}

// Written out separately from typeTable, so a new event that comes before an action has to be
// added here too. readScripts derives CanAbort from it.
bool IsPreHook(std::string_view type) {
  return type == "pre_command" || type == "pre_skill" || type == "pre_agent" || type == "pre_edit" ||
         type == "pre_tool_use" || type == "user_prompt_submit";
}

HookType TypeForScriptName(std::string_view name) {
  std::string_view base = name;
  // At most one suffix is removed: "session_start.py" becomes "session_start" and maps to
  // on_session_start, while "pre_edit.sh.py" leaves "pre_edit.sh" and matches nothing. A name
  // without a suffix, such as "pre_edit", is compared whole.
  for (std::string_view suffix : {".sh", ".py", ".js", ".rb", ".pl"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      base = name.substr(0, name.size() - suffix.size());
      break;
    }
  }
  for (const auto& t : typeTable())
    for (auto b : t.scriptBases)
      if (b == base) return t.type;
  return {};
}

void Hook::ApplyDefaults() {
  // Zero means no time-out was given. Validate lets zero pass and rejects only negative values, so
  // readYaml can call it before this.
  if (Timeout == 0) Timeout = 60;
}

std::vector<std::string> Hook::Validate() const {
  std::vector<std::string> out;
  if (Script.empty() && Inline.empty()) out.emplace_back("script ou inline é obrigatório");
  if (!Script.empty() && !Inline.empty()) out.emplace_back("use script OU inline, não ambos");
  if (Timeout < 0) out.emplace_back("timeout deve ser positivo");
  return out;
}

// A filter counts only when the event carries the matching value: a hook with OnlySkills still
// runs for an event whose SkillName is empty. Filters combine, so each one that applies must
// accept. Comparison is by exact text; "*" in OnlyFiles is the one wildcard and accepts any path.
bool Hook::ShouldRun(const HookContext& ctx) const {
  if (!Enabled) return false;
  auto in = [](const std::vector<std::string>& l, const std::string& v) {
    return std::find(l.begin(), l.end(), v) != l.end();
  };
  if (!OnlySkills.empty() && !ctx.SkillName.empty() && !in(OnlySkills, ctx.SkillName)) return false;
  if (!OnlyAgents.empty() && !ctx.AgentType.empty() && !in(OnlyAgents, ctx.AgentType)) return false;
  if (!OnlyFiles.empty() && !ctx.FilePath.empty() && !in(OnlyFiles, "*") && !in(OnlyFiles, ctx.FilePath))
    return false;
  return true;
}

// With no known home folder the global part is "", which makes Load skip the user's folder instead
// of reading a path relative to nowhere.
Loader::Loader(std::string projectDir)
    : Loader(projectDir, util::homeDir().empty() ? std::string() : util::joinPath(util::homeDir(), ".solvaren")) {}

Loader::Loader(std::string projectDir, std::string globalDir)
    : projectDir_(std::move(projectDir)), globalDir_(std::move(globalDir)), config_(std::make_shared<HooksConfig>()) {}

ConfigPtr Loader::Load() {
  if (!globalDir_.empty()) {
    readYaml(globalDir_, "global");
    readScripts(util::joinPath(globalDir_, "hooks"), "global");
  }
  std::string local = util::joinPath(projectDir_, ".solvaren");
  readYaml(local, "project");
  readScripts(util::joinPath(local, "hooks"), "project");
  // The returned pointer shares the object this Loader keeps, so an Executor given it sees the
  // same hooks as GetHooks.
  return config_;
}

// Checks the shape of the whole document before storing anything, so a file with a malformed
// section adds no hooks and changes no settings. A single hook that fails Validate is dropped
// alone.
void Loader::readYaml(const std::string& dir, const std::string& source) {
  auto text = util::readRegularFile(util::joinPath(dir, "hooks.yaml"));
  // An unreadable or absent file leaves the settings as they were, without an error entry.
  if (!text) return;
  auto node = util::loadYaml(*text);
  if (!node) {
    errors_.push_back("erro ao parsear hooks.yaml: " + node.error().message);
    return;
  }
  util::Json doc = util::yamlToJson(*node);
  // An empty document counts as an empty mapping. For the project this still reaches the settings
  // below.
  if (doc.is_null()) doc = util::Json::object();
  auto shapeError = [&](const std::string& what) { errors_.push_back("erro ao parsear hooks.yaml: " + what); };
  if (!doc.is_object()) return shapeError("yaml: the document is not a mapping");
  util::Json hooksJ = doc.contains("hooks") ? doc["hooks"] : util::Json::object();
  if (hooksJ.is_null()) hooksJ = util::Json::object();
  if (!hooksJ.is_object()) return shapeError("yaml: hooks is not a mapping");
  for (const auto& [type, items] : hooksJ.items()) {
    if (items.is_null()) continue;
    if (!items.is_array()) return shapeError("yaml: hooks." + type + " is not a sequence");
    for (const auto& item : items)
      if (!item.is_object() && !item.is_null()) return shapeError("yaml: an item of hooks." + type + " is not a mapping");
  }
  util::Json cfg = doc.contains("config") ? doc["config"] : util::Json();
  if (!cfg.is_null() && !cfg.is_object()) return shapeError("yaml: config is not a mapping");

  // Settings come from the project's file alone and replace the whole record. A key left out there
  // becomes false, 0 or empty, not the default in HooksSettings, which holds only when the project
  // has no usable hooks.yaml.
  if (source == "project") {
    HooksSettings s;
    s.InheritGlobal = cfg.is_object() && util::jsonBool(cfg, "inherit_global").value_or(false);
    s.ParallelPostHooks = cfg.is_object() && util::jsonBool(cfg, "parallel_post_hooks").value_or(false);
    s.TimeoutDefault = 0;
    if (cfg.is_object() && cfg.contains("timeout_default") && cfg["timeout_default"].is_number_integer())
      s.TimeoutDefault = cfg["timeout_default"].get<int64_t>();
    s.EnvPassthrough = cfg.is_object() && cfg.contains("env_passthrough") ? stringList(cfg["env_passthrough"])
                                                                           : std::vector<std::string>{};
    config_->Config = s;
  }

  for (const auto& [type, items] : hooksJ.items()) {
    if (items.is_null()) continue;
    for (const auto& item : items) {
      auto h = std::make_shared<Hook>();
      h->Type = type;
      h->Source = source;
      if (item.is_object()) {
        h->Name = util::jsonStringOr(item, "name", "");
        h->Script = util::jsonStringOr(item, "script", "");
        h->Inline = util::jsonStringOr(item, "inline", "");
        // A value that isn't an integer, such as "30" in quotes or 2.5, is ignored and leaves 0,
        // which ApplyDefaults turns into 60.
        if (item.contains("timeout") && item["timeout"].is_number_integer()) h->Timeout = item["timeout"].get<int64_t>();
        h->CanAbort = util::jsonBool(item, "can_abort").value_or(false);
        h->Async = util::jsonBool(item, "async").value_or(false);
        h->Enabled = util::jsonBool(item, "enabled").value_or(true);
        h->Description = util::jsonStringOr(item, "description", "");
        if (item.contains("only_skills")) h->OnlySkills = stringList(item["only_skills"]);
        if (item.contains("only_agents")) h->OnlyAgents = stringList(item["only_agents"]);
        if (item.contains("only_files")) h->OnlyFiles = stringList(item["only_files"]);
        if (item.contains("env") && item["env"].is_object())
          for (const auto& [k, v] : item["env"].items())
            if (v.is_string()) h->Env[k] = v.get<std::string>();
      }
      // A null list item arrives here as a hook with neither script nor inline text, so it is
      // reported and skipped.
      auto problems = h->Validate();
      if (!problems.empty()) {
        for (const auto& p : problems) errors_.push_back("hook " + type + ": " + p);
        continue;
      }
      h->ApplyDefaults();
      config_->Hooks[type].push_back(std::move(h));
    }
  }
}

// Makes a hook from each regular file whose name TypeForScriptName knows; other files and
// subfolders are passed over silently. These hooks are appended after those of the same folder's
// hooks.yaml.
void Loader::readScripts(const std::string& dir, const std::string& source) {
  std::vector<std::string> names;
  for (const auto& e : util::listDir(dir).entries) names.push_back(e.name);
  for (const auto& name : names) {
    std::string path = util::joinPath(dir, name);
    if (!util::isRegularFile(path)) continue;
    HookType type = TypeForScriptName(name);
    if (type.empty()) continue;
    auto h = std::make_shared<Hook>();
    h->Name = name;
    h->Type = type;
    // The path includes the folder, so a script from the user's folder is not looked up relative
    // to the project when dir is absolute.
    h->Script = path;
    h->Source = source;
    h->Timeout = 60;
    // A script file has no place to declare can_abort, so the event decides: pre_edit.sh may
    // abort, post_edit.sh may not.
    h->CanAbort = IsPreHook(type);
    config_->Hooks[type].push_back(std::move(h));
  }
}

std::vector<HookPtr> Loader::GetHooks(const HookType& type) const {
  auto it = config_->Hooks.find(type);
  return it == config_->Hooks.end() ? std::vector<HookPtr>{} : it->second;
}

// Checks files on disk at call time, so the result can change without a reload. The index is the
// position among the loaded hooks of the type, with the user's hooks counted first and rejected
// entries not counted.
std::vector<std::string> Loader::ValidateHooks() const {
  std::vector<std::string> out;
  for (const auto& [type, list] : config_->Hooks) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Hook& h = *list[i];
      std::string prefix = type + "[" + std::to_string(i) + "]: ";
      if (!h.Script.empty()) {
        // A relative script is resolved against the project folder, for the user's hooks as well.
        std::string p = util::isAbsPath(h.Script) ? h.Script : util::joinPath(projectDir_, h.Script);
        if (!util::fileExists(p)) out.push_back(prefix + "script não encontrado: " + h.Script);
      }
      for (const auto& m : h.Validate()) out.push_back(prefix + m);
    }
  }
  return out;
}

}  // namespace solvaren::hooks
