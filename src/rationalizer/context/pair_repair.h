// Tool-pair repair: after pruning, ageing or compaction, and for calls the turn loop filtered out
// before running them, the history can hold tool calls without results or results without calls,
// which gateways reject. sanitizeToolPairs turns each orphan block into a short text line on the
// message that held it, so the model still sees what happened; no message is added or removed.
// It works on the list it is given (the session's conversation through Session::edit). Nothing
// here fails.
#pragma once

#include <string>
#include <vector>

#include "types/message.h"

namespace solvaren::rationalizer {

// Returns how many orphan blocks became text.
int sanitizeToolPairs(std::vector<types::Message>& messages);

// The text lines orphans become.
std::string orphanResultLine(const types::ToolResultBlock& block);  // "[tool_result %s: %s]"
std::string orphanUseLine(const types::ToolUseBlock& block);        // "[tool_use %s: %s(%s)]"

}  // namespace solvaren::rationalizer
