/*
 * Shortens long text by guessing its kind from substrings and line counts. LimitOutput is the
 * entry: it passes short text through, then asks the recognisers in a fixed order, and the first
 * match picks the cutter. The file cutter falls back on simpleTruncate when cutting by lines does
 * not help. The helpers work on views into the caller's text and copy only what they keep.
 */
#include "tools/output_limiter.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools {

namespace {

// Each brace is a marker of its own, so a text of enough lines holding both { and } counts as file
// content without any keyword.
constexpr std::array<std::string_view, 9> kFileContentMarkers = {"func ",    "class ", "def ", "import ", "package ",
                                                                 "const ",   "var ",   "{",    "}"};
// Matching is case-sensitive, and one pair of brackets already supplies the two markers
// isCommandOutput needs.
constexpr std::array<std::string_view, 8> kCommandOutputMarkers = {"[", "]", "->", "=>", "...", "done", "OK", "FAIL"};
// Must stay lower-case, because they are searched in a lower-cased copy of each line.
constexpr std::array<std::string_view, 4> kImportantLineWords = {"error", "warning", "failed", "fatal"};

constexpr size_t kFileMinLines = 20;
constexpr size_t kFileSimpleMaxLines = 50;
constexpr size_t kFileHeadLines = 20;
constexpr size_t kFileTailLines = 10;
constexpr size_t kCommandHeadLines = 15;
constexpr size_t kCommandTailThreshold = 20;
constexpr size_t kCommandTailLines = 5;
constexpr size_t kImportantShown = 10;
constexpr size_t kListMinLines = 10;
constexpr size_t kListShortLineBytes = 200;
constexpr double kListShortShare = 0.8;
constexpr size_t kListKeepMaxLines = 50;
constexpr size_t kListHeadLines = 30;

// Pieces split at every line feed; a trailing line feed leaves an empty last piece.
std::vector<std::string_view> splitLines(std::string_view s) {
  // The pieces are views into s, which must outlive them. "a\nb\n" gives "a", "b" and "".
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Agrees with splitLines(s).size() without building the list: 1 for an empty text, 3 for "a\nb\n".
size_t lineCount(std::string_view s) {
  size_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

// Counts how many different markers occur, not how often. A marker may sit inside a word:
// "abandoned" contains "done".
template <size_t N>
int countMarkers(std::string_view s, const std::array<std::string_view, N>& markers) {
  int n = 0;
  for (auto m : markers) n += s.find(m) != std::string_view::npos;
  return n;
}

}  // namespace

bool isFileContent(std::string_view output) {
  return lineCount(output) >= kFileMinLines && countMarkers(output, kFileContentMarkers) >= 2;
}

bool isCommandOutput(std::string_view output) { return countMarkers(output, kCommandOutputMarkers) >= 2; }

bool isListOutput(std::string_view output) {
  auto lines = splitLines(output);
  // There is at least one piece even for empty text; this check rules out short outputs before the
  // share is taken.
  if (lines.size() < kListMinLines) return false;
  size_t shortLines = 0;
  for (auto l : lines) shortLines += l.size() < kListShortLineBytes;
  // The share must be exceeded: 8 short lines of 10 are not enough, 9 are. Empty lines count as
  // short.
  return static_cast<double>(shortLines) / static_cast<double>(lines.size()) > kListShortShare;
}

std::string simpleTruncate(std::string_view text) {
  // The limit counts code points while substr needs bytes, so the offset translates between them
  // and keeps a multi-byte character whole.
  size_t offset = util::runeOffset(text, kOutputLimitChars);
  if (offset >= text.size()) return std::string(text);
  // For 30250 ASCII characters the notice reports 250 removed.
  size_t removed = util::runeCount(text.substr(offset));
  return fmt::format("{}\n\n[... OUTPUT TRUNCATED - {} chars removed to save tokens ...]\n", text.substr(0, offset),
                     removed);
}

std::string truncateFileContent(std::string_view output) {
  auto lines = splitLines(output);
  // Few lines with this much text means long lines, so the cut goes by characters. Beyond 50
  // lines, the head of 20 and the tail of 10 cannot overlap; 120 lines report 90 omitted.
  if (lines.size() <= kFileSimpleMaxLines) return simpleTruncate(output);
  std::string out;
  for (size_t i = 0; i < kFileHeadLines; ++i) {
    out += lines[i];
    out += '\n';
  }
  out += fmt::format("\n[... {} lines omitted ...]\n\n", lines.size() - kFileHeadLines - kFileTailLines);
  for (size_t i = lines.size() - kFileTailLines; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  // Thirty very long lines can still exceed the limit; the second cut then works on the shortened
  // text, not on the original.
  if (util::runeCount(out) <= kOutputLimitChars) return out;
  return simpleTruncate(out);
}

std::string truncateCommandOutput(std::string_view output) {
  auto lines = splitLines(output);
  // Gathered from the whole output, so a line may appear here and again in the head or the tail.
  std::vector<std::string_view> important;
  for (auto l : lines) {
    std::string lower = util::toLower(l);
    for (auto w : kImportantLineWords) {
      if (lower.find(w) != std::string::npos) {
        important.push_back(l);
        // A line with several of the words, such as "fatal error", is listed once.
        break;
      }
    }
  }
  std::string out;
  size_t head = std::min(kCommandHeadLines, lines.size());
  for (size_t i = 0; i < head; ++i) {
    out += lines[i];
    out += '\n';
  }
  if (lines.size() > kCommandHeadLines) {
    out += fmt::format("\n[... {} lines omitted ...]\n", lines.size() - kCommandHeadLines);
  }
  if (!important.empty()) {
    out += "\n[Important lines found:]\n";
    for (size_t i = 0; i < important.size() && i < kImportantShown; ++i) {
      out += important[i];
      out += '\n';
    }
    if (important.size() > kImportantShown) {
      out += fmt::format("[... and {} more ...]\n", important.size() - kImportantShown);
    }
  }
  // Above 20 lines the five tail lines start at index 16 or later, clear of the head, which ends
  // at index 14.
  if (lines.size() > kCommandTailThreshold) {
    out += "\n[Last lines:]\n";
    for (size_t i = lines.size() - kCommandTailLines; i < lines.size(); ++i) {
      out += lines[i];
      out += '\n';
    }
  }
  return out;
}

std::string truncateListOutput(std::string_view output) {
  auto lines = splitLines(output);
  // For 80 lines the first 30 are kept and the notice reports 50 more.
  if (lines.size() <= kListKeepMaxLines) return std::string(output);
  std::string out;
  for (size_t i = 0; i < kListHeadLines; ++i) {
    out += lines[i];
    out += '\n';
  }
  out += fmt::format("\n[... and {} more items ...]\n", lines.size() - kListHeadLines);
  return out;
}

std::string OutputLimiter::LimitOutput(std::string_view output, std::string_view /*toolName*/) const {
  if (!enabled.load()) return std::string(output);
  // Counting stops as soon as the text is known to be over the limit, so short outputs cost
  // one scan and long ones no more.
  if (util::runeOffset(output, kOutputLimitChars) >= output.size()) return std::string(output);
  // Order matters: source often contains brackets and arrows that would pass as command output,
  // and both kinds tend to have mostly short lines that would pass as a list.
  if (isFileContent(output)) return truncateFileContent(output);
  if (isCommandOutput(output)) return truncateCommandOutput(output);
  if (isListOutput(output)) return truncateListOutput(output);
  return simpleTruncate(output);
}

}  // namespace solvaren::tools
