// Auto-clear: a project can ask in its rules file that the conversation be cleared outright, at
// the start of a user message, once it holds too many messages or fills too much of the model's
// context. These functions decide; the engine counts under its lock, releases it, and clears.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/message.h"

namespace solvaren::rationalizer {

// The `auto_clear` block of the project rules.
struct AutoClearSettings {
  bool enabled = false;
  int64_t max_turns = 0;       // 0 or less: 20
  int64_t max_tokens_pct = 0;  // 0 or less: 70
  bool notify = false;
};

inline constexpr int64_t kAutoClearDefaultMaxTurns = 20;
inline constexpr int64_t kAutoClearDefaultTokensPct = 70;

struct AutoClearCounts {
  int64_t messages = 0;  // messages whose role is not "system"
  int64_t tokens = 0;    // content bytes / 4, rounded down per message
};

AutoClearCounts countForAutoClear(const std::vector<types::Message>& messages);

// The notice when the conversation must be cleared, empty otherwise. maxContext is the configured
// model's context size, 0 when the model is unknown (the size test is then skipped).
std::string autoClearReason(const AutoClearSettings& settings, const AutoClearCounts& counts, int64_t maxContext);

}  // namespace solvaren::rationalizer
