// The retry loop shared by the streamed tool turns: up to 11 attempts, a back-off of 500 ms
// doubled per attempt up to 30 s (or the longer wait the service asks for with Retry-After),
// transient failures tried again, and empty answers tried again, all within a retry budget:
// once the time since the turn's first failure, with the next wait, would pass it, the turn ends
// with what the last attempt gave. Waits go through a Clock so tests run without real sleeps.
//
// What a failure is comes from what the gateway and the transport say of it, never from digits
// or stray words in its message ("requested 135029 tokens" names no status 502): the HTTP status,
// the `code` or `type` of the gateway's error object, the transport's own error code, and only
// for a refusal as too long that is typed as merely invalid, its words (classifyGatewayError).
// The failures are marked with util::ErrorCode::Transient or ContextTooLong where they are made.
#pragma once

#include <functional>
#include <optional>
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

// What the gateway says of an error, by its `code` or `type` and its message: ContextTooLong for
// "context_length_exceeded", "prompt_too_long" and "request_too_large"; Transient for
// "overloaded_error", "rate_limit_error" and "rate_limit_exceeded"; a code that is an HTTP status
// (some gateways give the upstream's, as a number) as statusError judges that status; None for
// anything else. Some
// services refuse a request too long for the model as merely invalid, or name no kind at all,
// and say why only in words: an error of no kind, or of the kind "invalid_request_error", whose
// message (or of the code 400)
// says the prompt is too long ("prompt is too long: N tokens > M maximum"), names the
// model's maximum context length ("This model's maximum context length is N tokens. …"), says the
// context length is exceeded or the input exceeds the context window is ContextTooLong too.
// Every way an error reaches the client (a failed answer's body, the gateway's own error line,
// an error inside the stream of each dialect) is judged here.
util::ErrorCode classifyGatewayError(std::string_view codeOrType, std::string_view message = {});

// A status other than 200: "cloud error (%d): %s" with the body's text, marked ContextTooLong
// for 413 or an error object the body holds that classifyGatewayError judges too long,
// Transient for 429, 502, 503 and 529.
util::Error statusError(int status, std::string body);

// The wait a Retry-After value asks for at `now`: whole seconds, or an HTTP date in any of its
// three forms (a date gone by is no wait). Nullopt for a value that is neither.
std::optional<util::Duration> parseRetryAfter(std::string_view value, util::WallTime now);

// The first n bytes (never splitting a character) followed by "..." when the text is longer.
std::string truncateLog(std::string_view s, size_t n);

// The longest the retries of one turn may take, counted from its first failure (or empty
// answer) to the end of the last wait.
inline constexpr util::Duration kRetryBudget = std::chrono::seconds(60);

struct RetrySpec {
  std::string tag;  // "[cloud]" or "[cloud/zqcode]"
  // One attempt; on a failure it sets retryAfter to the wait the service asked for, if any.
  std::function<util::Result<ToolResponse>(int attempt, std::optional<util::Duration>& retryAfter)> attempt;
  std::function<bool(const ToolResponse&)> isEmpty;
  std::function<std::string(int attempt, const ToolResponse&)> emptyLogLine;
  util::Duration budget = kRetryBudget;
  // Told before each wait for a retry (may be empty).
  std::function<void(const RetryNotice&)> onRetry;
};

// Runs the attempts. Returns the first non-empty answer or refusal (stop reason "refusal", with or
// without text), the last empty one once the attempts or the budget are spent, the first failure
// that is not transient, a transient one once the attempts or the budget are spent (at once when
// the service asks for a wait longer than the budget leaves), or the context's error when the
// context ends before an attempt or during a wait.
util::Result<ToolResponse> retryToolTurn(const util::Context& ctx, const util::Clock& clock, const RetrySpec& spec);

}  // namespace solvaren::llm
