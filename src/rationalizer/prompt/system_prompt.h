// The system message: fixed blocks (identity, environment, principles, phase directive, working
// rules, core skills, tool-call note), the tools' usage guides, the installed-skills hint, a
// session block and the level snippet, followed by the workspace context. Assembly is pure CPU
// over the facts given; what reads files (the skills hint, the workspace context) is gathered
// first, without any lock (prefetchPrompt).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "types/message.h"
#include "util/clock.h"

namespace solvaren::tools {
class Registry;
}

namespace solvaren::rationalizer {

class Services;

// What the system prompt is assembled from, besides the conversation.
struct PromptFacts {
  types::Phase phase = types::Phase::Execute;
  std::string level;
  std::string model;
  std::string workspacePath;
  std::shared_ptr<tools::Registry> registry;  // the usage guides; none without a registry
};

// The parts of the system message that read files: the installed-skills hint (cached per
// workspace path for 30 seconds, one cache per process, under its own lock) and the workspace
// context.
struct PromptPrefetch {
  std::string skillsHint;
  std::string context;
};
PromptPrefetch prefetchPrompt(const Services& services);

// The prompt, without the workspace context that follows it in the system message.
std::string assembleSystemPrompt(const PromptFacts& facts, const std::vector<types::Message>& conversation,
                                 const std::string& skillsHint);

std::string getEnvironmentInfo(const std::string& workspacePath);
std::string getPlanModeDirective(types::Phase phase);
std::string getProviderStyleDirective(const std::string& model);
std::string getToolUsageGuides(const tools::Registry* registry);
std::string getToolCallFormatSection();
std::string getInstalledSkillsHint(const std::string& workspacePath, const util::Clock& clock);
// Drops the cached skills hint, so the next prompt reads the skills again.
void forgetInstalledSkillsHint();
// "[SESSION STATE]" with the newest five textual tool calls, when there are any.
std::string getSessionState(const std::vector<types::Message>& conversation);
std::string levelSnippet(const std::string& level);

}  // namespace solvaren::rationalizer
