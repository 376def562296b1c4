// The builders that append to the conversation. Each stamps the kind and role the rest of the
// engine relies on (3 and 4 are always "user", 1 and 2 always "assistant"), builds its message
// first and then appends it with one session operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/tool_call.h"

namespace solvaren::llm {
struct ToolResponse;
}

namespace solvaren::rationalizer {

class Session;

// The content of a tool-results message: "Tool results:\n\n" then "OK | " or "FAILED | ", the
// result and "\n\n" per result.
std::string formatToolResults(const std::vector<std::string>& results);

// The model's answer: kind 2 with its calls (text "(tools executed)" when it has none), else
// kind 1. An answer with neither text nor calls adds nothing.
void saveAssistantMessageFromToolResponse(Session& session, const llm::ToolResponse& resp, int64_t turn);
// One result block per call with an id, and the results' text; nothing for no results.
void appendToolResults(Session& session, const std::vector<std::string>& results,
                       const std::vector<types::ToolCall>& calls, int64_t turn);
// The same fixed result for every call with an id (is_error true unless told); nothing when no
// call has an id.
void appendFilteredToolResults(Session& session, const std::vector<types::ToolCall>& calls,
                               const std::string& content, int64_t turn, std::optional<bool> isError = std::nullopt);
// A note for the model: role "user", kind 4.
void appendSystemInjection(Session& session, const std::string& text, int64_t turn);

}  // namespace solvaren::rationalizer
