// The fixed pieces of the per-call path: the result texts of refusals and cancellations, the
// approval rule by autonomy level, the result caps, the host a failed call was reaching, and
// which names run a subagent. Pure; what it knows about each tool name comes from the ToolSpec records.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace solvaren::rationalizer {

inline constexpr const char* kCancelledResult = "[ERROR] Operation cancelled or timed out";
inline constexpr const char* kDeniedByUser = "negado pelo usuário";

// Autonomy levels: 0 low (every call asks), 1 medium (write, delete and execute ask), 2 high.
bool approvalNeeded(int autonomy, std::string_view action);

// The largest result text kept for a tool (characters), 0 for none: reads and explorations stay
// whole, listings and searches keep 16,000, the rest 32,000.
int resultCap(std::string_view name);

// The lower-cased host (with its port) a failed call was reaching: the address in a shell
// command's curl, wget or -Uri, or a fetch's url; "" for anything else.
std::string extractDomainFromToolCall(const std::string& id, const std::string& name, const util::Json& params);

// True for the names of calls that run a subagent.
bool isTaskCallName(std::string_view name);

}  // namespace solvaren::rationalizer
