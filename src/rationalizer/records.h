// Small records and helpers shared by the engine's files: the text channel of a run, the run's
// stop reasons, read progress, label shortening and the engine's key for comparing paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/channel.h"

namespace solvaren::rationalizer {

// The text channel of one message: the model's text deltas and the engine's few error lines.
using TextChannel = util::ChannelPtr<std::string>;
inline constexpr size_t kTextChannelCapacity = 100;

// s when it has at most n bytes, else its first n-3 bytes and "..." (never splitting a
// character).
std::string truncateStr(std::string_view s, size_t n);
// The engine's key for comparing paths: cleaned, forward slashes, lower case; "" stays "".
std::string canonPath(std::string_view path);

// Read progress of one file: the last line shown so far and the file's line count.
struct lastReadInfo {
  int64_t ShownEnd = 0;
  int64_t TotalLines = 0;
};

// Run stop reasons.
inline constexpr const char* kStopContextCancelled = "context_cancelled";
inline constexpr const char* kStopBudgetExceeded = "budget_exceeded";
inline constexpr const char* kStopLLMError = "llm_error";
inline constexpr const char* kStopAskUser = "ask_user";
inline constexpr const char* kStopPlanDelivered = "plan_delivered";
inline constexpr const char* kStopPlanReviewReady = "plan_review_ready";
inline constexpr const char* kStopDiminishingReturns = "diminishing_returns";
inline constexpr const char* kStopAutoContinueLimit = "auto_continue_limit";
inline constexpr const char* kStopMaxOutputExhausted = "max_output_exhausted";
inline constexpr const char* kStopMaxTurns = "max_turns";
inline constexpr const char* kStopDone = "done";

}  // namespace solvaren::rationalizer
