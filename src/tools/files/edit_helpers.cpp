#include "tools/files/edit_helpers.h"

#include <algorithm>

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
  size_t from = 0;
  while (from <= text.size()) {
    size_t p = text.find(needle, from);
    if (p == std::string_view::npos) break;
    out.push_back(p);
    from = p + 1;
  }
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

SimilarBlock nearestSimilarBlock(std::string_view text, std::string_view needle) {
  std::vector<std::string> needleLines = util::split(needle, "\n");
  size_t n = std::max<size_t>(1, needleLines.size());
  std::string target = normalizeWS(needle);
  std::vector<std::string> lines = util::split(text, "\n");
  SimilarBlock best;
  if (lines.size() < n) return best;
  // Each line is normalised once; a window's normalised text is the join of its lines.
  std::vector<std::string> norm;
  norm.reserve(lines.size());
  for (const auto& l : lines) norm.push_back(normalizeWSLine(l));
  size_t bestIndex = 0;
  std::string candidate;
  for (size_t i = 0; i + n <= lines.size(); ++i) {
    candidate.clear();
    for (size_t k = 0; k < n; ++k) {
      if (k) candidate += '\n';
      candidate += norm[i + k];
    }
    double score = similarity(candidate, target);
    if (score > best.score) {
      best.score = score;
      bestIndex = i;
      best.line = static_cast<int64_t>(i) + 1;
    }
  }
  if (best.line == 0) return best;
  std::vector<std::string> shown(lines.begin() + static_cast<long>(bestIndex),
                                 lines.begin() + static_cast<long>(bestIndex + std::min(n, kMaxBlockLines)));
  best.block = util::join(shown, "\n");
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
  size_t at = normText.find(normNeedle);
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
