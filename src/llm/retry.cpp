#include "llm/retry.h"

#include <array>

#include "util/gofmt.h"
#include "util/log.h"
#include "util/utf8.h"

namespace solvaren::llm {

using namespace std::chrono_literals;

util::Duration backoffDelay(int attempt) {
  util::Duration d = 500ms;
  for (int i = 1; i < attempt && d < 30s; ++i) d *= 2;
  return d > util::Duration(30s) ? util::Duration(30s) : d;
}

bool isRetryable(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kWords = {"429", "529", "502", "503", "ECONNRESET",
                                                              "connection reset", "stream stalled", "EOF"};
  for (std::string_view w : kWords)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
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
      if (!spec.isEmpty(*r)) return r;
      util::logLine(spec.emptyLogLine(attempt, *r));
      last = std::move(*r);
      if (attempt == kMaxAttempts) break;
      if (!clock.sleep(ctx, delay)) return util::fail(*ctx.err());
      continue;
    }
    // A failure after the context ended is the context's end, whatever the transport said.
    if (auto e = ctx.err()) return util::fail(*e);
    const std::string& text = r.error().message;
    if (!isRetryable(text) || attempt == kMaxAttempts) return r;
    util::logf("{} retryable error attempt {}/{} (delay={}): {}", spec.tag, attempt, kMaxAttempts,
               util::formatDuration(delay), truncateLog(text, 100));
    if (!clock.sleep(ctx, delay)) return util::fail(*ctx.err());
  }
  return last;
}

}  // namespace solvaren::llm
