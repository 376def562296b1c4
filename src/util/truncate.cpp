/*
 * Shortens a text to a character limit by replacing its middle with a marker that gives the excess
 * over the limit.
 */
#include "util/truncate.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace solvaren::util {

std::string formatSize(long long count) {
  if (count >= 1000) return fmt::format("{:.1f}k chars", static_cast<double>(count) / 1000.0);
  return fmt::format("{} chars", count);
}

std::string TruncateMiddle(std::string_view text, int max) {
  const long long n = static_cast<long long>(runeCount(text));
  if (n <= max) return std::string(text);
  const std::string marker = fmt::format("\n\n[...truncado: {} removidos...]\n\n", formatSize(n - max));
  // The marker counts towards max: 150 characters with max 100 give a 40-character marker, room 60
  // and two halves of 30.
  const long long room = static_cast<long long>(max) - static_cast<long long>(runeCount(marker));
  if (room <= 0) {
    if (max <= 0) return std::string(text);
    return std::string(firstRunes(text, static_cast<size_t>(max)));
  }
  const long long half = room / 2;
  if (half == 0) return std::string(firstRunes(text, static_cast<size_t>(max)));
  std::string out(firstRunes(text, static_cast<size_t>(half)));
  out += marker;
  out += lastRunes(text, static_cast<size_t>(half));
  return out;
}

}  // namespace solvaren::util
