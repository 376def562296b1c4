#include "llm/retry.h"

#include <array>

#include <fmt/format.h>

#include "util/gofmt.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::llm {

using namespace std::chrono_literals;

util::Duration backoffDelay(int attempt) {
  util::Duration d = 500ms;
  for (int i = 1; i < attempt && d < 30s; ++i) d *= 2;
  return d > util::Duration(30s) ? util::Duration(30s) : d;
}

bool isRetryable(const util::Error& e) {
  using util::ErrorCode;
  return e.is(ErrorCode::Transient) || e.is(ErrorCode::Eof) || e.is(ErrorCode::UnexpectedEof);
}

util::ErrorCode classifyGatewayError(std::string_view word) {
  static constexpr std::array<std::string_view, 3> kTooLong = {"context_length_exceeded", "prompt_too_long",
                                                               "request_too_large"};
  static constexpr std::array<std::string_view, 3> kTransient = {"overloaded_error", "rate_limit_error",
                                                                 "rate_limit_exceeded"};
  for (std::string_view w : kTooLong)
    if (word == w) return util::ErrorCode::ContextTooLong;
  for (std::string_view w : kTransient)
    if (word == w) return util::ErrorCode::Transient;
  return util::ErrorCode::None;
}

namespace {

// The code, else the type, of the error object a failed answer's body holds: {"error": {...}}
// or {"type": "error", "error": {...}}. Empty when the body is no such object.
// Some services refuse a request too long for the model as merely invalid and say why only in
// the message: "prompt is too long: N tokens > M maximum", "This model's maximum context length
// is N tokens. …".
std::string bodyErrorWord(std::string_view body) {
  auto doc = util::parseJson(body);
  if (!doc || !doc->is_object()) return "";
  auto err = doc->find("error");
  if (err == doc->end() || !err->is_object()) return "";
  std::string code = util::jsonStringOr(*err, "code", "");
  if (!code.empty()) return code;
  std::string type = util::jsonStringOr(*err, "type", "");
  if (type == "invalid_request_error") {
    const std::string message = util::toLower(util::jsonStringOr(*err, "message", ""));
    if (message.starts_with("prompt is too long") || message.find("maximum context length") != std::string::npos)
      return "prompt_too_long";
  }
  return type;
}

}  // namespace

util::Error statusError(int status, std::string body) {
  util::ErrorCode code = util::ErrorCode::None;
  if (status == 413) {
    code = util::ErrorCode::ContextTooLong;
  } else if (status == 429 || status == 502 || status == 503 || status == 529) {
    code = util::ErrorCode::Transient;
  } else if (classifyGatewayError(bodyErrorWord(body)) == util::ErrorCode::ContextTooLong) {
    code = util::ErrorCode::ContextTooLong;
  }
  return util::Error(fmt::format("cloud error ({}): {}", status, body), code);
}

std::string truncateLog(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(util::cutBytes(s, n)) + "...";
}

util::Result<ToolResponse> retryToolTurn(const util::Context& ctx, const util::Clock& clock, const RetrySpec& spec) {
  ToolResponse last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (auto e = ctx.err()) return util::fail(*e);
    auto r = spec.attempt(attempt);
    util::Duration delay = backoffDelay(attempt);
    if (r) {
      // A refusal is the model's answer even without words: asking again costs a request and
      // gets the same answer.
      if (!spec.isEmpty(*r) || r->StopReason == kStopRefusal) return r;
      util::logLine(spec.emptyLogLine(attempt, *r));
      last = std::move(*r);
      if (attempt == kMaxAttempts) break;
      if (!clock.sleep(ctx, delay)) return util::fail(*ctx.err());
      continue;
    }
    // A failure after the context ended is the context's end, whatever the transport said.
    if (auto e = ctx.err()) return util::fail(*e);
    const std::string& text = r.error().message;
    if (!isRetryable(r.error()) || attempt == kMaxAttempts) return r;
    util::logf("{} retryable error attempt {}/{} (delay={}): {}", spec.tag, attempt, kMaxAttempts,
               util::formatDuration(delay), truncateLog(text, 100));
    if (!clock.sleep(ctx, delay)) return util::fail(*ctx.err());
  }
  return last;
}

}  // namespace solvaren::llm
