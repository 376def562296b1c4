/*
 * Counts the conversation and words the notice that it must be cleared, testing the message count
 * before the token estimate, so a history over both limits is reported by its message count.
 */
#include "rationalizer/context/auto_clear.h"

#include <fmt/format.h>

namespace solvaren::rationalizer {

AutoClearCounts countForAutoClear(const std::vector<types::Message>& messages) {
  AutoClearCounts c;
  for (const auto& m : messages) {
    if (m.Role != "system") ++c.messages;
    c.tokens += static_cast<int64_t>(m.Content.size() / 4);
  }
  return c;
}

std::string autoClearReason(const AutoClearSettings& s, const AutoClearCounts& counts, int64_t maxContext) {
  if (!s.enabled) return "";
  int64_t limit = s.max_turns > 0 ? s.max_turns : kAutoClearDefaultMaxTurns;
  if (counts.messages >= limit) return fmt::format("auto-clear: {} turns ≥ max_turns={}", counts.messages, limit);
  if (maxContext <= 0) return "";
  int64_t pct = s.max_tokens_pct > 0 ? s.max_tokens_pct : kAutoClearDefaultTokensPct;
  // Integer division rounds down: 70 % of a 1,001-token context gives 700, and exactly 700 tokens
  // is already enough to clear.
  int64_t threshold = pct * maxContext / 100;
  if (counts.tokens >= threshold)
    return fmt::format("auto-clear: ~{} tokens ≥ {}% of {} ({})", counts.tokens, pct, maxContext, threshold);
  return "";
}

}  // namespace solvaren::rationalizer
