/*
 * Shapes text for reports with stateless helpers. Units differ between them: padRight measures
 * terminal columns, while cutWithDots and wrapText measure bytes, so accented text reaches their
 * limits sooner.
 */
#include "subagents/text_format.h"

#include <chrono>

#include "util/columns.h"
#include "util/gofmt.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::subagents {

std::string padRight(std::string_view s, size_t n) {
  std::string out(s);
  const size_t cols = util::textColumns(s);
  if (cols < n) out.append(n - cols, ' ');
  return out;
}

// The dots come on top of `keep`: limit 10 with keep 7 turns 11 ASCII letters into 7 plus "...",
// exactly 10 bytes.
std::string cutWithDots(std::string_view s, size_t limit, size_t keep) {
  if (s.size() <= limit) return std::string(s);
  return std::string(util::cutBytes(s, keep)) + "...";
}

std::string timeOfDay(util::WallTime t) { return util::formatLocal(t, "%H:%M:%S"); }

std::string wholeSeconds(util::Duration d) {
  const auto rounded = std::chrono::round<std::chrono::seconds>(d);
  return util::formatDuration(rounded);
}

std::string formatProgressBar(int percent, int width) {
  if (width < 0) width = 0;
  // 45 percent of width 10 gives 450 / 100 = 4 filled cells. The clamps below keep both counts
  // from going negative before the casts to size_t.
  int filled = percent * width / 100;
  if (filled < 0) filled = 0;
  if (filled > width) filled = width;
  return util::repeat("█", static_cast<size_t>(filled)) + util::repeat("░", static_cast<size_t>(width - filled));
}

std::vector<std::string> wrapText(std::string_view text, size_t width) {
  if (text.size() <= width) return {std::string(text)};
  std::vector<std::string> lines;
  std::string current;
  for (const auto& word : util::fields(text)) {
    if (current.empty()) {
      current = word;
    } else if (current.size() + word.size() + 1 <= width) {
      current += " " + word;
    } else {
      lines.push_back(current);
      current = word;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

}  // namespace solvaren::subagents
