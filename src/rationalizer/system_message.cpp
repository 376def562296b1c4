// The engine's system message: built from the prompt's parts over the engine's settings when a
// conversation starts, and rewritten in place when the phase, the model or the level changes.
#include "rationalizer/prompt/system_prompt.h"
#include "rationalizer/rationalizer.h"
#include "workspace/workspace.h"
#include "util/log.h"

namespace solvaren::rationalizer {

Session::SystemPromptBuilder Rationalizer::promptBuilder(std::string skillsHint, std::string context) {
  return [this, hint = std::move(skillsHint), ctx = std::move(context)](types::Phase phase,
                                                                       const std::vector<types::Message>& ms) {
    PromptFacts facts{phase, GetLevel(), services_.modelName(), services_.workspacePath(), services_.registry()};
    return assembleSystemPrompt(facts, ms, hint) + ctx;
  };
}

std::string Rationalizer::buildSystemPrompt() {
  const std::string hint = getInstalledSkillsHint(services_.workspacePath(), services_.clock());
  return session_.systemText(promptBuilder(hint, ""));
}

void Rationalizer::rebuildSystemPrompt() {
  PromptPrefetch pf = prefetchPrompt(services_);
  session_.rebuildSystemMessage(promptBuilder(std::move(pf.skillsHint), std::move(pf.context)));
}

void Rationalizer::RebuildSystemPrompt() {
  forgetInstalledSkillsHint();
  rebuildSystemPrompt();
}

void Rationalizer::reloadProjectConfigForMode(const std::string& /*level*/) {
  if (auto ws = services_.workspace()) {
    // Reloaded into a copy that then replaces it: a run may be reading the one in use.
    auto fresh = std::make_shared<workspace::Workspace>(*ws);
    if (auto loaded = fresh->Load(); !loaded)
      util::logf("[workspace] reloading {}: {}", fresh->Path, loaded.error().message);
    services_.setWorkspace(std::move(fresh));
  }
  PromptPrefetch pf = prefetchPrompt(services_);
  session_.rewriteSystemContent(promptBuilder(std::move(pf.skillsHint), std::move(pf.context)));
}

void Rationalizer::loadProjectConfig() {
  if (services_.workspace()) return;
  if (auto ws = workspace::New("")) services_.setWorkspace(*ws);
}

}  // namespace solvaren::rationalizer
