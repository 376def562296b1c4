/*
 * Turns SKILL.yaml text into a definition record, and that record into a skill with its defaults
 * filled in. Text passes through the bounded YAML reader, then a decoder that gathers field
 * errors, and only then the check for a name. Defaults are a separate step, so a definition still
 * shows what the document held. The rest answers questions about a finished skill and runs the
 * one-time load of its instructions.
 */
#include "skills/skill.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

#include "util/strings.h"
#include "util/yaml.h"

namespace solvaren::skills {
namespace {

using Decoder = util::YamlDecoder;

}  // namespace

util::Result<SkillDefinition> parseSkillDefinition(std::string_view text, std::string_view source) {
  // Bounded: a cyclic or alias-bomb document is refused before anything walks it.
  auto loaded = util::loadYaml(text);
  if (!loaded) {
    util::Error e = loaded.error();
    if (e.is(util::ErrorCode::InvalidArgument) && !source.empty()) e = util::wrap(source, e);
    return util::fail(util::wrap("SKILL.yaml inválido", e));
  }
  YAML::Node root = *loaded;
  SkillDefinition def;
  SkillDefinition* skill = &def;
  Decoder d;
  try {
    // An empty document is no type error: it skips the decoding and fails on the missing name
    // instead.
    if (root && !root.IsNull() && !root.IsMap()) {
      d.typeError(root, "a skill record");
    } else if (root && root.IsMap()) {
      d.str(root, "name", skill->Name);
      d.str(root, "version", skill->Version);
      d.str(root, "description", skill->Description);
      d.str(root, "type", skill->Type);
      d.str(root, "mode", skill->Mode);
      d.boolean(root, "requires_confirmation", skill->RequiresConfirmation);
      d.integer(root, "timeout", skill->Timeout);
      d.boolean(root, "interactive", skill->Interactive);
      d.boolean(root, "supports_dry_run", skill->SupportsDryRun);
      if (YAML::Node args = root["arguments"]; args && !args.IsNull()) {
        if (!args.IsSequence()) {
          d.typeError(args, "a list of arguments");
        } else {
          for (const auto& a : args) {
            if (!a.IsMap()) {
              d.typeError(a, "an argument");
              // A bad item is recorded and skipped, so later arguments are still checked in the
              // same pass.
              continue;
            }
            SkillArgument arg;
            d.str(a, "name", arg.Name);
            d.str(a, "type", arg.Type);
            d.boolean(a, "required", arg.Required);
            // An explicit null counts as no default. Inside this statement def is the YAML node
            // and hides the record, which is reached through skill.
            if (YAML::Node def = a["default"]; def && !def.IsNull()) arg.Default = util::yamlToJson(def);
            d.list(a, "choices", arg.Choices);
            d.str(a, "description", arg.Description);
            skill->Arguments.push_back(std::move(arg));
          }
        }
      }
      YAML::Node sub;
      if (d.mapping(root, "tools", sub)) {
        SkillTools t;
        d.list(sub, "allow", t.Allow);
        d.list(sub, "deny", t.Deny);
        skill->Tools = std::move(t);
      }
      if (d.mapping(root, "hooks", sub)) {
        SkillHooks h;
        d.str(sub, "pre", h.Pre);
        d.str(sub, "post", h.Post);
        d.str(sub, "on_error", h.OnError);
        d.str(sub, "on_cancel", h.OnCancel);
        skill->Hooks = std::move(h);
      }
      if (d.mapping(root, "firewall", sub)) {
        SkillFirewall f;
        d.list(sub, "allow", f.Allow);
        d.list(sub, "deny", f.Deny);
        d.list(sub, "confirm", f.Confirm);
        skill->Firewall = std::move(f);
      }
      if (d.mapping(root, "auto_invoke", sub)) {
        SkillAutoInvoke ai;
        d.boolean(sub, "enabled", ai.Enabled);
        d.integer(sub, "cooldown", ai.Cooldown);
        d.list(sub, "trigger_patterns", ai.TriggerPatterns);
        skill->AutoInvoke = std::move(ai);
      }
      if (d.mapping(root, "depends_on", sub)) {
        SkillDependencies dep;
        d.list(sub, "skills", dep.Skills);
        d.list(sub, "tools", dep.Tools);
        skill->DependsOn = std::move(dep);
      }
      d.str(root, "author", skill->Author);
      d.list(root, "tags", skill->Tags);
      d.str(root, "category", skill->Category);
      d.str(root, "created_at", skill->CreatedAt);
      d.str(root, "updated_at", skill->UpdatedAt);
    }
  } catch (const YAML::Exception& e) {
    d.errors.push_back(e.msg);
  }
  // Decoding errors win over a missing name, and those gathered are reported together, one per
  // line.
  if (!d.errors.empty())
    return util::fail("SKILL.yaml inválido: yaml: unmarshal errors:\n  " + util::join(d.errors, "\n  "));
  if (def.Name.empty()) return util::fail("campo 'name' obrigatório");
  return def;
}

util::Result<SkillPtr> parseSkillYaml(std::string_view text, std::string_view source) {
  auto def = parseSkillDefinition(text, source);
  if (!def) return util::fail(def.error());
  auto skill = std::make_shared<Skill>(*def);
  skill->ApplyDefaults();
  return skill;
}

std::string cutFrontMatter(const std::string& text) {
  // For "---\nname: a\n---\nText" the pieces are "", "\nname: a\n" and "\nText", and "Text" is
  // returned. The limit of 3 keeps later "---" rules in the body. Without a closing marker there
  // are two pieces and the text comes back untrimmed.
  if (text.size() > 2 && text.starts_with("---")) {
    auto parts = util::splitN(text, "---", 3);
    if (parts.size() == 3) return std::string(util::trimSpace(parts[2]));
  }
  return text;
}

// Zero and empty mean unset: a timeout of 0 becomes 300, while 45 stays. The cooldown default
// needs an auto_invoke section; none is created here. IsCore is only raised, so a true value set
// before the call survives.
void Skill::ApplyDefaults() {
  if (Mode.empty()) Mode = "routine";
  if (Timeout == 0) Timeout = kDefaultTimeoutSeconds;
  SupportsDryRun = true;
  if (AutoInvoke && AutoInvoke->Cooldown == 0) AutoInvoke->Cooldown = kDefaultAutoInvokeCooldown;
  if (IsCoreGo()) IsCore = true;
}

bool Skill::HasHook(std::string_view kind) const {
  if (!Hooks) return false;
  if (kind == "pre") return !Hooks->Pre.empty();
  if (kind == "post") return !Hooks->Post.empty();
  if (kind == "on_error") return !Hooks->OnError.empty();
  if (kind == "on_cancel") return !Hooks->OnCancel.empty();
  return false;
}

// The first match wins when names repeat. The pointer refers into Arguments and is valid only
// until that vector changes.
const SkillArgument* Skill::GetArgument(std::string_view name) const {
  for (const auto& a : Arguments)
    if (a.Name == name) return &a;
  return nullptr;
}

const std::string& Skill::GetInstructions() {
  // A returned error counts as a completed run and is not retried; an exception leaves the flag
  // unset, so the next call tries again. The action must not call GetInstructions on the same
  // skill, which would deadlock inside call_once.
  std::call_once(instructionsOnce, [this] {
    if (instructionsLoad) instructionsErr = instructionsLoad(*this);
  });
  return Instructions;
}

std::optional<util::Error> Skill::GetInstructionsError() {
  // The load has to run first: before it, an absent error would only mean that nothing was tried.
  GetInstructions();
  return instructionsErr;
}

}  // namespace solvaren::skills
