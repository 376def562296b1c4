// Shortening long texts in their middle, so both the beginning (headers, first matches) and the
// end (totals, last lines, error summaries) survive, with a marker saying how much was left out.
// Lengths are characters (code points); a character is never split.
#pragma once

#include <string>
#include <string_view>

namespace solvaren::util {

// The text unchanged when it has at most max characters (or max <= 0); otherwise its first and
// last halves of (max - marker length) characters around
// "\n\n[...truncado: <formatSize(excess)> removidos...]\n\n", or just its first max characters
// when max leaves no room for the marker and two halves.
std::string TruncateMiddle(std::string_view text, int max);

// "%.1fk chars" of count / 1000 from 1000 up, "%d chars" below.
std::string formatSize(long long count);

}  // namespace solvaren::util
