// The chat bridge's text rules: the "/strategy" skill command with its framework aliases, and
// the developer phase commands. The bridge itself (SendMessage, the worker, CancelStream) is
// ChatService (chat_service.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types/message.h"
#include "util/json.h"

namespace solvaren::desktop {

// An answer longer than this many bytes becomes the last strategy output.
inline constexpr size_t kStrategyOutputMinBytes = 100;

struct SkillCommand {
  util::Json skill;    // {"name": "strategy", "framework": ..., "prompt": ...}
  std::string prompt;  // what the engine receives instead of the whole message
};

// The framework key of a "/strategy" alias (matched lower-cased), or nullopt.
std::optional<std::string> strategyFramework(const std::string& alias);
// A message that begins with "/" and whose first word is "/strategy" (any case) with a
// non-empty prompt; nullopt otherwise (the message then goes to the engine unchanged).
std::optional<SkillCommand> parseSkillCommand(const std::string& text);
std::optional<SkillCommand> parseStrategySkill(const std::vector<std::string>& words);

// A developer's phase command: the phase and its confirmation, or nullopt.
struct PhaseCommand {
  types::Phase phase;
  const char* confirmation;
};
std::optional<PhaseCommand> phaseCommand(const std::string& text);

}  // namespace solvaren::desktop
