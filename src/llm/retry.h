// The retry loop shared by the streamed tool turns: up to 11 attempts, a back-off of 500 ms
// doubled per attempt up to 30 s, transient failures tried again, and empty answers tried again.
// Waits go through a Clock so tests run without real sleeps.
//
// What a failure is comes from what the gateway and the transport say of it, never from the
// words or digits of its message ("requested 135029 tokens" names no status 502): the HTTP
// status, the `code` or `type` of the gateway's error object, the transport's own error code.
// The failures are marked with util::ErrorCode::Transient or ContextTooLong where they are made.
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

// Whether a failure may pass when the request is sent again: one marked Transient (statuses
// 429, 502, 503 and 529, a stalled stream, a gateway error typed as overloaded or rate-limited)
// and a connection cut before the answer's end (the transport's EOF codes).
bool isRetryable(const util::Error& error);

// What the gateway's `code` or `type` of an error says of it: ContextTooLong for
// "context_length_exceeded", "prompt_too_long" and "request_too_large"; Transient for
// "overloaded_error", "rate_limit_error" and "rate_limit_exceeded"; None for anything else.
util::ErrorCode classifyGatewayError(std::string_view codeOrType);

// A status other than 200: "cloud error (%d): %s" with the body's text, marked ContextTooLong
// for 413 or an error object whose code or type names the context length (or, typed only as an
// invalid request, whose message says the prompt is too long or names the model's maximum
// context length), Transient for 429, 502, 503 and 529.
util::Error statusError(int status, std::string body);

// The first n bytes (never splitting a character) followed by "..." when the text is longer.
std::string truncateLog(std::string_view s, size_t n);

struct RetrySpec {
  std::string tag;  // "[cloud]" or "[cloud/zqcode]"
  std::function<util::Result<ToolResponse>(int attempt)> attempt;
  std::function<bool(const ToolResponse&)> isEmpty;
  std::function<std::string(int attempt, const ToolResponse&)> emptyLogLine;
};

// Runs the attempts. Returns the first non-empty answer or refusal (stop reason "refusal", with or
// without text), the eleventh empty one, the first
// failure that is not transient (or the eleventh failure), or the context's error when the
// context ends before an attempt or during a wait.
util::Result<ToolResponse> retryToolTurn(const util::Context& ctx, const util::Clock& clock, const RetrySpec& spec);

}  // namespace solvaren::llm
