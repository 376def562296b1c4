// The retry loop shared by the streamed tool turns: up to 11 attempts, a back-off of 500 ms
// doubled per attempt up to 30 s, transient failures recognised by the words in their text, and
// empty answers tried again. Waits go through a Clock so tests run without real sleeps.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "llm/client.h"
#include "util/clock.h"

namespace solvaren::llm {

inline constexpr int kMaxAttempts = 11;

// 500 ms × 2^(attempt − 1), at most 30 s.
util::Duration backoffDelay(int attempt);

// Whether a failure's text names a transient condition: "429", "529", "502", "503",
// "ECONNRESET", "connection reset", "stream stalled", "EOF".
bool isRetryable(std::string_view errorText);

// The first n bytes (never splitting a character) followed by "..." when the text is longer.
std::string truncateLog(std::string_view s, size_t n);

struct RetrySpec {
  std::string tag;  // "[cloud]" or "[cloud/zqcode]"
  std::function<util::Result<ToolResponse>(int attempt)> attempt;
  std::function<bool(const ToolResponse&)> isEmpty;
  std::function<std::string(int attempt, const ToolResponse&)> emptyLogLine;
};

// Runs the attempts. Returns the first non-empty answer, the eleventh empty one, the first
// failure that is not transient (or the eleventh failure), or the context's error when the
// context ends before an attempt or during a wait.
util::Result<ToolResponse> retryToolTurn(const util::Context& ctx, const util::Clock& clock, const RetrySpec& spec);

}  // namespace solvaren::llm
