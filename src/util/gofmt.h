// Text forms the system's messages, logs and files are written in: double-quoted strings with
// escapes, durations ("500ms", "1.5s", "1m30s"), RFC 3339 time stamps, lists ("[a b]") and
// shortest float forms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace solvaren::util {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Double-quoted with escapes; printable characters stay as they are, invalid bytes become \xNN.
std::string quote(std::string_view s);

// "0s", "750ns", "1.5µs", "12ms", "1.5s", "1m30s", "2h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string formatDuration(std::chrono::duration<Rep, Period> d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Local time, "2006-01-02T15:04:05Z07:00" and the form with trimmed fractional seconds.
std::string rfc3339(WallTime t);
std::string rfc3339Nano(WallTime t);
// Parses both forms (any offset); false on malformed input.
bool parseRfc3339(std::string_view s, WallTime& out);
// Local time with a strftime pattern.
std::string formatLocal(WallTime t, const char* pattern);

// "[a b c]"
std::string formatList(const std::vector<std::string>& items);
// The shortest text that reads back as the same number ("1", "0.5", "1e+21").
std::string formatFloat(double v);

}  // namespace solvaren::util
