// An optional log of what the gateway client sends and receives, for diagnosing the vendor's
// models: on only when SOLVAREN_DEBUG_WIRE is exactly "1" at the first use in the process. It
// appends to ~/.solvaren/wire-debug.log (mode 0600: it holds the user's code and conversation;
// emptied first when above 10 MiB). Nothing here ever reports an error to its caller.
#pragma once

#include <string>
#include <string_view>

#include "llm/client.h"

namespace solvaren::llm {

bool wireEnabled();
void wireLogRequest(std::string_view model, std::string_view dialect, std::string_view body,
                    std::string_view systemPrompt, int toolCount);
// Written for the first 201 event lines of the process.
void wireLogRawDelta(std::string_view model, int seq, std::string_view line);
void wireLogFinal(std::string_view model, const ToolResponse* response);

// Tests: forget the decision, close the file and reset the line budget, so the next use reads
// the environment and the home folder again.
void wireDebugResetForTest();

}  // namespace solvaren::llm
