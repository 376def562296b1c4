/*
 * Fills and matches one form mark by mark: writing puts a number at each mark, while parsing
 * demands the exact text before the mark and scans a number in its place. Both rely on the form
 * holding three marks, in the order first, last, total.
 */
#include "tools/files/read_header.h"

#include <charconv>

namespace solvaren::tools::files {

namespace {

constexpr std::string_view kMark = "{}";

// A decimal integer with an optional sign at s[pos]; advances pos.
std::optional<int64_t> scanInt(std::string_view s, size_t& pos) {
  size_t at = pos;
  bool negative = at < s.size() && s[at] == '-';
  // from_chars takes a minus but no plus, so the sign is handled here; the digit check that
  // follows then turns away a second sign, as in "+-5".
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
  if (at >= s.size() || s[at] < '0' || s[at] > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + at, s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data() + at) return std::nullopt;
  // pos moves only on success; a number too large for int64_t leaves it where it was.
  pos = static_cast<size_t>(p - s.data());
  return negative ? -v : v;
}

}  // namespace

std::string formatReadHeader(const ReadHeader& h) {
  const int64_t numbers[] = {h.first, h.last, h.total};
  std::string out;
  std::string_view form = kReadHeaderForm;
  for (int64_t n : numbers) {
    size_t mark = form.find(kMark);
    out.append(form.substr(0, mark));
    out += std::to_string(n);
    form.remove_prefix(mark + kMark.size());
  }
  out.append(form);
  return out;
}

std::optional<ReadHeader> parseReadHeader(std::string_view output) {
  int64_t numbers[3] = {};
  std::string_view form = kReadHeaderForm;
  size_t pos = 0;
  for (int64_t& n : numbers) {
    size_t mark = form.find(kMark);
    std::string_view literal = form.substr(0, mark);
    if (output.substr(pos, literal.size()) != literal) return std::nullopt;
    pos += literal.size();
    auto v = scanInt(output, pos);
    if (!v) return std::nullopt;
    n = *v;
    form.remove_prefix(mark + kMark.size());
  }
  if (output.substr(pos, form.size()) != form) return std::nullopt;
  return ReadHeader{numbers[0], numbers[1], numbers[2]};
}

}  // namespace solvaren::tools::files
