// Small text helpers of the Portuguese reports: padding to a number of terminal columns, cutting
// to a number of bytes (whole characters) with "...", a time of day, a whole-second duration, progress bars
// and word wrapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace solvaren::subagents {

// Padded on the right with spaces to n terminal columns (a wide character takes two); a longer
// text is left whole.
std::string padRight(std::string_view s, size_t n);
// Whole when at most `limit` bytes; else its whole characters within the first `keep` bytes and
// "...".
std::string cutWithDots(std::string_view s, size_t limit, size_t keep);
// "15:04:05" in local time.
std::string timeOfDay(util::WallTime t);
// Rounded to whole seconds: "45s", "0s", "2m5s", "1h0m3s".
std::string wholeSeconds(util::Duration d);
// percent × width ÷ 100 (integer division) times "█", the rest of the width in "░".
std::string formatProgressBar(int percent, int width);
// The text as one line when it fits `width` bytes; else its words packed greedily, a word longer
// than the width alone on its line.
std::vector<std::string> wrapText(std::string_view text, size_t width);

}  // namespace solvaren::subagents
