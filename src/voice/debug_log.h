// The voice debug log: ~/.solvaren/voice-debug.log, opened for appending on the first line of
// the process (the folder made with mode 0755, the file created with mode 0644) after a header
// with the time the session started. Each line begins with the local date and the time with
// microseconds, as the standard logger writes them. When the home folder is unknown or the file
// cannot be opened, the log stays off for the rest of the process. Writers are serialised by
// one lock.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace solvaren::voice {

void debugLine(std::string_view message);

template <class... A>
void debugf(fmt::format_string<A...> f, A&&... args) {
  debugLine(fmt::format(f, std::forward<A>(args)...));
}

// The log's file name inside ~/.solvaren.
inline constexpr const char* kDebugLogFile = "voice-debug.log";

}  // namespace solvaren::voice
