// The dispatcher's subagent row: a model's Task call (also Agent, agent, Subagent, subagent)
// runs a child agent of type explorer, analyzer or reviewer to its end inside the call, through
// the engine's subagent manager, and hands its findings back as the call's result. A child that
// fails (refused spawn, model failure, time-out, cancellation) is the call's error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "agent/tool_runner.h"
#include "types/message.h"
#include "types/tool_call.h"
#include "util/error.h"

namespace solvaren::rationalizer {

class Services;
class Session;

// "[Subagent <type> result]\n<output>" (the output cut at 30000 bytes), or the error
// "[Subagent <type> error: <cause>]"; parameter errors as their own texts.
util::Result<std::string> runInlineSubagent(Services& services, Session& session, const types::ToolCall& call,
                                            const agent::ToolRun& run);

// The Read results among the last ten messages, oldest first: each user message holding a
// "[Read]" result line is taken whole (with a line break) while it fits the budget; the first
// that does not is cut to what is left, followed by "\n... [truncated]", when more than 100
// bytes are left, and the walk ends there.
std::string extractRecentFileContext(const std::vector<types::Message>& messages, size_t budget);

}  // namespace solvaren::rationalizer
