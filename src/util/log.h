// The standard logger: each line is "YYYY/MM/DD HH:MM:SS " (local time) + the message, on
// standard error. Messages carry their own "[component]" tag. Tests may capture the lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace solvaren::util {

void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

// Replaces where log lines go (the full line with its time stamp and newline); an empty
// function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

// Collects log lines for the lifetime of the object (tests).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  bool contains(std::string_view needle) const;

 private:
  struct Impl;
  Impl* impl_;
  LogSink prev_;
};

}  // namespace solvaren::util
