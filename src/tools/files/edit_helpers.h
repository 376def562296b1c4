// Matching helpers behind Edit and MultiEdit: exact positions, a line hint to choose among
// repeated matches, a whitespace-tolerant match mapped back to the original bytes, and the most
// similar block of the file for an error that says where the quoted text probably is.
// All offsets are byte offsets into the text; line numbers are 1-based.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace solvaren::tools::files {

inline constexpr double kSimilarityThreshold = 0.4;

// Trailing blanks, tabs and "\r" removed; every run of blanks and tabs becomes one blank.
std::string normalizeWSLine(std::string_view line);
// normalizeWSLine on every line; line breaks kept.
std::string normalizeWS(std::string_view text);
// Every offset at which needle starts, overlapping ones included; linear in the text's and the
// needle's lengths whatever they hold.
std::vector<size_t> findAllPositions(std::string_view text, std::string_view needle);
// The first offset at or after `from` where needle starts (npos when none), and the count and
// replacement of the occurrences that do not overlap, taken from the left. All linear in the
// text's length (no candidate is compared again from its start, as a plain find does).
size_t findText(std::string_view text, std::string_view needle, size_t from = 0);
size_t countText(std::string_view text, std::string_view needle);
std::string replaceText(std::string_view text, std::string_view needle, std::string_view with);
// 1 + the number of "\n" before offset.
int64_t lineOfOffset(std::string_view text, size_t offset);
// The position whose line is nearest hint; the earlier one on a tie. positions must not be empty.
size_t closestPosition(std::string_view text, const std::vector<size_t>& positions, int64_t hint);
// Position-by-position equality of the bytes, over the longer length (1 for two empty texts).
double similarity(std::string_view a, std::string_view b);

struct SimilarBlock {
  std::string block;  // up to 4 lines of the best window, as they stand in the text
  int64_t line = 0;   // where it starts; 0 when nothing scored above 0
  double score = 0;
};
SimilarBlock nearestSimilarBlock(std::string_view text, std::string_view needle);

struct NormalizedMatch {
  size_t start = 0;
  size_t length = 0;
  bool found = false;
};
// A match of the normalised needle in the normalised text, as an original span. A needle that
// normalises to nothing (only blanks and tabs) matches nothing: it would land anywhere.
NormalizedMatch findNormalizedPosition(std::string_view text, std::string_view needle);
size_t mapNormToOrig(std::string_view text, size_t target);

// Edit's failure for an old_str that is nowhere in the file.
Result nearestMatchError(std::string_view text, std::string_view needle, std::string_view path);

}  // namespace solvaren::tools::files
