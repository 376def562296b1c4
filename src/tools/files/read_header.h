// The header line a Read output starts with when it shows a window of the file rather than the
// whole of it: "[Showing lines F-L of T total]", then a line break and the lines. The engine
// reads it back to continue a partial read where the last one stopped, so the tool writes it and
// the engine parses it from the one form below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace solvaren::tools::files {

// The header with its three numbers in place of the "{}" marks.
inline constexpr std::string_view kReadHeaderForm = "[Showing lines {}-{} of {} total]";

struct ReadHeader {
  int64_t first = 0;  // the first line shown, counted from 1
  int64_t last = 0;   // the last line shown
  int64_t total = 0;  // the lines the file has
};

// The header line, without its line break.
std::string formatReadHeader(const ReadHeader& h);
// The header at the very start of a Read output; nullopt when the output does not start with
// one (a whole file, an error, a stored-result preview).
std::optional<ReadHeader> parseReadHeader(std::string_view output);

}  // namespace solvaren::tools::files
