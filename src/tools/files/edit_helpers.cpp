#include "tools/files/edit_helpers.h"

#include <string.h>

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::files {

namespace {

constexpr size_t kEditBlockBytes = 200;
constexpr size_t kMaxBlockLines = 4;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string normalizeWSLine(std::string_view line) {
  while (!line.empty() && (isBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  std::string out;
  out.reserve(line.size());
  bool inRun = false;
  for (size_t i = 0; i < line.size();) {
    if (isBlank(line[i])) {
      if (!inRun) out += ' ';
      inRun = true;
      ++i;
      continue;
    }
    inRun = false;
    size_t len = 1;
    char32_t r = util::decodeRune(line, i, len);
    if (r == util::kReplacementChar) {
      util::appendRune(out, r);
    } else {
      out.append(line.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string normalizeWS(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out += normalizeWSLine(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::vector<size_t> findAllPositions(std::string_view text, std::string_view needle) {
  std::vector<size_t> out;
  const size_t m = needle.size();
  if (m == 0) {
    out.resize(text.size() + 1);
    for (size_t k = 0; k < out.size(); ++k) out[k] = k;
    return out;
  }
  if (m > text.size()) return out;
  // Knuth-Morris-Pratt: each byte of the text is looked at a bounded number of times, so a
  // repetitive quote in a repetitive file costs no more than any other.
  std::vector<size_t> border(m, 0);
  for (size_t k = 1, b = 0; k < m; ++k) {
    while (b > 0 && needle[k] != needle[b]) b = border[b - 1];
    if (needle[k] == needle[b]) ++b;
    border[k] = b;
  }
  for (size_t k = 0, matched = 0; k < text.size(); ++k) {
    while (matched > 0 && text[k] != needle[matched]) matched = border[matched - 1];
    if (text[k] == needle[matched]) ++matched;
    if (matched == m) {
      out.push_back(k + 1 - m);
      matched = border[m - 1];
    }
  }
  return out;
}

size_t findText(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // glibc's memmem is linear in the text's length for any needle.
  const void* p = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(p) - text.data());
}

size_t countText(std::string_view text, std::string_view needle) {
  if (needle.empty()) return util::runeCount(text) + 1;
  size_t n = 0;
  for (size_t p = findText(text, needle); p != std::string_view::npos; p = findText(text, needle, p + needle.size())) {
    ++n;
  }
  return n;
}

std::string replaceText(std::string_view text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t p = findText(text, needle); p != std::string_view::npos; p = findText(text, needle, start)) {
    out.append(text.substr(start, p - start));
    out.append(with);
    start = p + needle.size();
  }
  out.append(text.substr(start));
  return out;
}

int64_t lineOfOffset(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int64_t>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

size_t closestPosition(std::string_view text, const std::vector<size_t>& positions, int64_t hint) {
  size_t best = positions.front();
  int64_t bestDist = -1;
  int64_t line = 1;
  size_t counted = 0;  // line holds the line of offset `counted`
  for (size_t pos : positions) {
    // Positions ascend, so lines are counted incrementally.
    if (pos >= counted) {
      line += static_cast<int64_t>(std::count(text.begin() + static_cast<long>(counted),
                                              text.begin() + static_cast<long>(std::min(pos, text.size())), '\n'));
      counted = pos;
    } else {
      line = lineOfOffset(text, pos);
      counted = pos;
    }
    int64_t dist = line > hint ? line - hint : hint - line;
    if (bestDist < 0 || dist < bestDist) {
      best = pos;
      bestDist = dist;
    }
  }
  return best;
}

double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1;
  size_t shorter = std::min(a.size(), b.size());
  size_t same = 0;
  for (size_t k = 0; k < shorter; ++k) same += a[k] == b[k];
  return static_cast<double>(same) / static_cast<double>(std::max(a.size(), b.size()));
}

namespace {

// The number of positions below n at which a and b hold the same byte.
size_t countEqual(const char* a, const char* b, size_t n) {
  size_t same = 0;
  size_t k = 0;
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    same += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)))));
  }
#endif
  for (; k < n; ++k) same += a[k] == b[k];
  return same;
}

// A score same / longer kept as its two integers, so two scores compare exactly.
struct Score {
  size_t same = 0;
  size_t longer = 1;
  bool beats(const Score& o) const {
    return static_cast<unsigned __int128>(same) * o.longer > static_cast<unsigned __int128>(o.same) * longer;
  }
  double value() const { return static_cast<double>(same) / static_cast<double>(longer); }
};

// Positions compared in one look at the whole file before the search switches to ranking
// windows by a sample (their first bytes) and scoring only the best few in full.
constexpr size_t kExactCompareBudget = size_t{128} << 20;
constexpr size_t kMinSampleBytes = 64;
constexpr size_t kFullyScored = 16;
// In the exact pass, how often a window's count is checked against the best so far.
constexpr size_t kAbandonStride = 4096;

}  // namespace

SimilarBlock nearestSimilarBlock(std::string_view text, std::string_view needle) {
  size_t n = std::max<size_t>(1, static_cast<size_t>(std::count(needle.begin(), needle.end(), '\n')) + 1);
  const std::string target = normalizeWS(needle);
  const size_t tlen = target.size();
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  SimilarBlock best;
  if (lines.size() < n) return best;
  // All lines normalised once into one text: a window's normalised form is the stretch from its
  // first line's start to its last line's end, so no window is ever built.
  std::string norm;
  norm.reserve(text.size());
  std::vector<size_t> starts;
  starts.reserve(lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) norm += '\n';
    starts.push_back(norm.size());
    norm += normalizeWSLine(lines[i]);
  }
  starts.push_back(norm.size() + 1);
  const size_t windows = lines.size() - n + 1;
  auto windowLen = [&](size_t i) { return starts[i + n] - 1 - starts[i]; };
  // The score of window i over its first `upto` comparable positions (all of them by default).
  auto score = [&](size_t i, size_t upto = SIZE_MAX) {
    size_t len = windowLen(i);
    if (len == 0 && tlen == 0) return Score{1, 1};
    size_t m = std::min({len, tlen, upto});
    return Score{countEqual(norm.data() + starts[i], target.data(), m), std::max(len, tlen)};
  };

  size_t work = 0;
  for (size_t i = 0; i < windows && work <= kExactCompareBudget; ++i) work += std::min(windowLen(i), tlen);

  Score top{0, 1};
  size_t topIndex = 0;
  bool found = false;
  auto consider = [&](size_t i, const Score& sc) {
    // Only a strictly higher score replaces the kept one, so ties keep the earliest window and a
    // score of 0 is never kept.
    if (sc.beats(top)) {
      top = sc;
      topIndex = i;
      found = true;
    }
  };
  if (work <= kExactCompareBudget) {
    for (size_t i = 0; i < windows; ++i) {
      size_t len = windowLen(i);
      if (len == 0 && tlen == 0) {
        consider(i, Score{1, 1});
        continue;
      }
      size_t m = std::min(len, tlen), longer = std::max(len, tlen);
      // Even all m positions equal could not beat the kept score: skip the window.
      if (!Score{m, longer}.beats(top)) continue;
      size_t same = 0;
      bool hopeless = false;
      for (size_t k = 0; k < m; k += kAbandonStride) {
        size_t piece = std::min(kAbandonStride, m - k);
        same += countEqual(norm.data() + starts[i] + k, target.data() + k, piece);
        if (!Score{same + (m - k - piece), longer}.beats(top)) {
          hopeless = true;
          break;
        }
      }
      if (!hopeless) consider(i, Score{same, longer});
    }
  } else {
    // A large quote against a large file: every window is ranked by an estimate from its first
    // bytes, and the best few are then scored in full; the block named is the best of those.
    size_t sample = std::max(kMinSampleBytes, kExactCompareBudget / windows);
    std::vector<std::pair<double, size_t>> ranked;  // estimate, window
    ranked.reserve(windows);
    for (size_t i = 0; i < windows; ++i) {
      size_t len = windowLen(i);
      size_t m = std::min(len, tlen);
      double estimate = 1;
      if (len != 0 || tlen != 0) {
        size_t probe = std::min(m, sample);
        double sampled = probe == 0 ? 0 : static_cast<double>(score(i, probe).same) / static_cast<double>(probe);
        estimate = sampled * static_cast<double>(m) / static_cast<double>(std::max(len, tlen));
      }
      ranked.emplace_back(estimate, i);
    }
    size_t keep = std::min(kFullyScored, ranked.size());
    std::partial_sort(
        ranked.begin(), ranked.begin() + static_cast<long>(keep), ranked.end(),
        [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    ranked.resize(keep);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [estimate, i] : ranked) consider(i, score(i));
  }
  if (!found) return best;
  best.score = top.value();
  best.line = static_cast<int64_t>(topIndex) + 1;
  std::vector<std::string_view> shown(lines.begin() + static_cast<long>(topIndex),
                                      lines.begin() + static_cast<long>(topIndex + std::min(n, kMaxBlockLines)));
  for (size_t k = 0; k < shown.size(); ++k) {
    if (k) best.block += '\n';
    best.block += shown[k];
  }
  return best;
}

size_t mapNormToOrig(std::string_view text, size_t target) {
  size_t orig = 0;
  size_t norm = 0;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      if (norm >= target) return orig;
      ++orig;
      ++norm;
    }
    first = false;
    size_t m = normalizeWSLine(line).size();
    size_t j = 0;
    for (size_t steps = 0; steps < m && j < line.size(); ++steps) {
      if (norm >= target) return orig + j;
      if (isBlank(line[j])) {
        while (j < line.size() && isBlank(line[j])) ++j;
      } else {
        ++j;
      }
      ++norm;
    }
    orig += line.size();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return orig;
}

NormalizedMatch findNormalizedPosition(std::string_view text, std::string_view needle) {
  std::string normNeedle = normalizeWS(needle);
  if (normNeedle.empty()) return {};
  std::string normText = normalizeWS(text);
  size_t at = findText(normText, normNeedle);
  if (at == std::string::npos) return {};
  size_t start = mapNormToOrig(text, at);
  size_t end = mapNormToOrig(text, at + normNeedle.size());
  return NormalizedMatch{start, end - start, true};
}

Result nearestMatchError(std::string_view text, std::string_view needle, std::string_view path) {
  SimilarBlock near = nearestSimilarBlock(text, needle);
  if (near.score >= kSimilarityThreshold && !near.block.empty()) {
    std::string block = near.block;
    if (block.size() > kEditBlockBytes) block = std::string(util::cutBytes(block, kEditBlockBytes)) + "...";
    int64_t offset = near.line < 3 ? 1 : near.line - 2;
    return Result::failure(fmt::format(
        "old_str not found in {}. Nearest match (line {}, {:.0f}%): {}\nUse Read({}, offset={}, limit=10) for exact "
        "content.",
        path, near.line, near.score * 100, block, path, offset));
  }
  return Result::failure(fmt::format("old_str not found in {}. No similar content found.", path));
}

}  // namespace solvaren::tools::files
