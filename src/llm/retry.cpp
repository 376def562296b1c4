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

namespace {

// How much of a failure's words a retry notice carries.
constexpr size_t kNoticeReasonBytes = 200;

// How services word a refusal of a request longer than the model takes, in lower case.
constexpr std::array<std::string_view, 4> kTooLongWords = {"prompt is too long", "maximum context length",
                                                           "context length exceeded",
                                                           "exceeds the context window"};

bool saysTooLong(std::string_view message) {
  if (message.empty()) return false;
  const std::string lower = util::asciiLower(message);
  for (std::string_view w : kTooLongWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

namespace {

// What a failed answer's status says of it.
util::ErrorCode statusKind(int status) {
  if (status == 413) return util::ErrorCode::ContextTooLong;
  if (status == 429 || status == 502 || status == 503 || status == 529) return util::ErrorCode::Transient;
  return util::ErrorCode::None;
}

// The status a code of three digits names, else 0.
int statusOf(std::string_view word) {
  if (word.size() != 3) return 0;
  int status = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

util::ErrorCode classifyGatewayError(std::string_view word, std::string_view message) {
  static constexpr std::array<std::string_view, 3> kTooLong = {"context_length_exceeded", "prompt_too_long",
                                                               "request_too_large"};
  static constexpr std::array<std::string_view, 3> kTransient = {"overloaded_error", "rate_limit_error",
                                                                 "rate_limit_exceeded"};
  for (std::string_view w : kTooLong)
    if (word == w) return util::ErrorCode::ContextTooLong;
  for (std::string_view w : kTransient)
    if (word == w) return util::ErrorCode::Transient;
  if (const util::ErrorCode kind = statusKind(statusOf(word)); kind != util::ErrorCode::None) return kind;
  // Typed as merely invalid, or not typed at all: the words decide.
  if ((word.empty() || word == "invalid_request_error" || word == "400") && saysTooLong(message))
    return util::ErrorCode::ContextTooLong;
  return util::ErrorCode::None;
}

namespace {

// What the error object a failed answer's body holds says of it: {"error": {...}} or
// {"type": "error", "error": {...}}. None when the body is no such object.
util::ErrorCode bodyErrorKind(std::string_view body) {
  auto doc = util::parseJson(body);
  if (!doc || !doc->is_object()) return util::ErrorCode::None;
  auto err = doc->find("error");
  if (err == doc->end() || !err->is_object()) return util::ErrorCode::None;
  std::string word = util::jsonStringOr(*err, "code", "");
  if (auto code = err->find("code"); code != err->end() && code->is_number_integer())
    word = std::to_string(code->get<int64_t>());
  if (word.empty()) word = util::jsonStringOr(*err, "type", "");
  return classifyGatewayError(word, util::jsonStringOr(*err, "message", ""));
}

}  // namespace

util::Error statusError(int status, std::string body) {
  util::ErrorCode code = statusKind(status);
  if (code == util::ErrorCode::None && bodyErrorKind(body) == util::ErrorCode::ContextTooLong)
    code = util::ErrorCode::ContextTooLong;
  return util::Error(fmt::format("cloud error ({}): {}", status, body), code);
}

namespace {

// A cursor over an HTTP date; every step fails on anything but what it expects.
class DateText {
 public:
  explicit DateText(std::string_view s) : s_(s) {}
  bool literal(std::string_view w) {
    if (!s_.starts_with(w)) return false;
    s_.remove_prefix(w.size());
    return true;
  }
  // Exactly n digits (a blank first stands for a leading zero when blankPad).
  bool digits(size_t n, int& v, bool blankPad = false) {
    if (s_.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c == ' ' && blankPad && i == 0) continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(n);
    return true;
  }
  // One of the names, its index.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i)
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    return false;
  }
  bool time(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec) && h < 24 && m < 60 &&
           sec <= 60;
  }
  bool atEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// An HTTP date in its three forms: "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year is the latest that is not more than 50
// years ahead of now) and "Sun Nov  6 08:49:37 1994".
std::optional<util::WallTime> parseHttpDate(std::string_view text, util::WallTime now) {
  using namespace std::chrono;
  int day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0, wd = 0;
  auto tryForm = [&](auto&& form) {
    DateText t(text);
    return form(t) && t.atEnd();
  };
  const bool imf = tryForm([&](DateText& t) {
    return t.name(kDays, wd) && t.literal(", ") && t.digits(2, day) && t.literal(" ") && t.name(kMonths, mon) &&
           t.literal(" ") && t.digits(4, year) && t.literal(" ") && t.time(h, m, sec) && t.literal(" GMT");
  });
  bool ok = imf;
  if (!ok) {
    int yy = 0;
    ok = tryForm([&](DateText& t) {
      return t.name(kLongDays, wd) && t.literal(", ") && t.digits(2, day) && t.literal("-") && t.name(kMonths, mon) &&
             t.literal("-") && t.digits(2, yy) && t.literal(" ") && t.time(h, m, sec) && t.literal(" GMT");
    });
    if (ok) {
      const int thisYear = static_cast<int>(year_month_day(floor<days>(now)).year());
      year = thisYear / 100 * 100 + yy;
      if (year > thisYear + 50) year -= 100;
    }
  }
  if (!ok) {
    ok = tryForm([&](DateText& t) {
      return t.name(kDays, wd) && t.literal(" ") && t.name(kMonths, mon) && t.literal(" ") && t.digits(2, day, true) &&
             t.literal(" ") && t.time(h, m, sec) && t.literal(" ") && t.digits(4, year);
    });
  }
  if (!ok) return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon + 1)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return util::WallTime(sys_days(date)) + hours(h) + minutes(m) + seconds(sec);
}

}  // namespace

std::optional<util::Duration> parseRetryAfter(std::string_view value, util::WallTime now) {
  const std::string_view v = util::trimSpace(value);
  if (v.empty()) return std::nullopt;
  if (v.find_first_not_of("0123456789") == std::string_view::npos) {
    // Any number of seconds is a wait; past what a duration holds it is the longest one we keep.
    constexpr int64_t kMaxSeconds = 9'000'000'000;
    int64_t secs = 0;
    for (char c : v) {
      secs = secs * 10 + (c - '0');
      if (secs > kMaxSeconds) return std::chrono::seconds(kMaxSeconds);
    }
    return std::chrono::seconds(secs);
  }
  auto at = parseHttpDate(v, now);
  if (!at) return std::nullopt;
  if (*at <= now) return util::Duration::zero();
  return std::chrono::duration_cast<util::Duration>(*at - now);
}

std::string truncateLog(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(util::cutBytes(s, n)) + "...";
}

util::Result<ToolResponse> retryToolTurn(const util::Context& ctx, const util::Clock& clock, const RetrySpec& spec) {
  ToolResponse last;
  std::optional<util::TimePoint> firstFailure;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (auto e = ctx.err()) return util::fail(*e);
    std::optional<util::Duration> retryAfter;
    auto r = spec.attempt(attempt, retryAfter);
    util::Duration delay = backoffDelay(attempt);
    const bool empty = r.has_value();
    std::string reason;
    if (empty) {
      // A refusal is the model's answer even without words: asking again costs a request and
      // gets the same answer.
      if (!spec.isEmpty(*r) || r->StopReason == kStopRefusal) return r;
      util::logLine(spec.emptyLogLine(attempt, *r));
      last = std::move(*r);
      if (attempt == kMaxAttempts) break;
      reason = "empty response";
    } else {
      // A failure after the context ended is the context's end, whatever the transport said.
      if (auto e = ctx.err()) return util::fail(*e);
      if (!isRetryable(r.error()) || attempt == kMaxAttempts) return r;
      reason = r.error().message;
      // The service's own wait, when it asks for a longer one.
      if (retryAfter && *retryAfter > delay) delay = *retryAfter;
    }
    const util::TimePoint now = clock.steadyNow();
    if (!firstFailure) firstFailure = now;
    const util::Duration spent = now - *firstFailure;
    if (delay > spec.budget - spent) {
      util::logf("{} no retry after attempt {}/{}: a wait of {} would end beyond the retry budget of {}: {}", spec.tag,
                 attempt, kMaxAttempts, util::formatDuration(delay), util::formatDuration(spec.budget),
                 truncateLog(reason, 100));
      if (empty) break;
      return r;
    }
    if (!empty)
      util::logf("{} retryable error attempt {}/{} (delay={}): {}", spec.tag, attempt, kMaxAttempts,
                 util::formatDuration(delay), truncateLog(reason, 100));
    if (spec.onRetry)
      spec.onRetry(RetryNotice{attempt + 1, kMaxAttempts, delay, truncateLog(reason, kNoticeReasonBytes)});
    if (!clock.sleep(ctx, delay)) return util::fail(*ctx.err());
  }
  return last;
}

}  // namespace solvaren::llm
