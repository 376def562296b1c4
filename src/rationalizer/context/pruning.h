// Pruning keeps the conversation under the context limit by deleting material in a fixed order of
// expendability (notes, then the text of tool-calling turns, then neighbouring pairs, oldest
// first) while the system prompt, the user's first request, the newest messages and the newest
// tool results stay. The two recovery passes shrink a history after an empty answer whatever its
// size. All of them change the list in place (the session's conversation through Session::edit);
// the caller runs the tool-pair repair afterwards. Nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rationalizer/context/context_pressure.h"
#include "types/message.h"

namespace solvaren::rationalizer {

// A set of positions in the history; a snapshot, rebuilt whenever a message is removed.
using ProtectedSet = std::vector<bool>;

// System prompt, the first user request, the last 6 messages and the newest 4 tool-result messages.
ProtectedSet buildProtectedSet(const std::vector<types::Message>& messages);
// System prompt, the first user request, the last 4 messages and the newest 2 tool-result messages.
ProtectedSet buildCompactProtectedSet(const std::vector<types::Message>& messages);

// What one pruning pass did. When `acted`, the engine reports activityMessage() as a
// "thinking"/"running" activity with empty detail, after it has released its lock.
struct PruneReport {
  bool acted = false;
  int pairs = 0;
  int64_t tokensFreed = 0;
  int64_t before = 0;
  int64_t after = 0;
  std::string activityMessage() const;  // "[context] Pruned %d pairs (%d tokens freed)"
};

// Acts only above `limit` estimated tokens (the context limit, less what else the request
// carries), and brings the estimate back to it where unprotected messages allow.
PruneReport pruneMessages(std::vector<types::Message>& messages, int64_t limit = kContextTokenLimit);
// Empties unprotected notes and text-less tool-calling turns (ageing their results); returns how
// many messages were emptied. Needs at least 7 messages.
int pruneStaleMessages(std::vector<types::Message>& messages);
// The harder pass after an empty answer; returns bytes freed (may be 0 or negative).
int64_t forceCompactMessages(std::vector<types::Message>& messages);

}  // namespace solvaren::rationalizer
