/*
 * Turns a quoted piece of text into a byte span of a file, then swaps that span for new text. Edit
 * and MultiEdit follow the same path: check the parameters, read the file, look for an exact
 * match, fall back to the whitespace-tolerant one, check the resulting size, build the new content
 * in memory and write it once. Create hands its work to the write tool and only rewords a
 * successful answer. Missing required parameters come back through util::fail, while trouble with
 * the file or the match comes back as a failed Result with a message.
 */
#include "tools/files/edit_tools.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/files/edit_helpers.h"
#include "tools/files/paths.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::files {

namespace {

constexpr size_t kMultiEditBlockBytes = 120;

// Replaces the half-open span [start, end) and returns a new string. It needs start <= end <=
// content.size(), or the reserve arithmetic wraps and substr can throw. With "abcdef", 1, 3 and
// "X" the result is "aXdef".
std::string splice(std::string_view content, size_t start, size_t end, std::string_view replacement) {
  std::string out;
  out.reserve(content.size() - (end - start) + replacement.size());
  out.append(content.substr(0, start));
  out.append(replacement);
  out.append(content.substr(end));
  return out;
}

// "the edit would make <path> larger than the <kMaxEditBytes> bytes <tool> can read whole"
Result tooLargeAfterEdit(std::string_view path, std::string_view tool) {
  return Result::failure(
      fmt::format("the edit would make {} larger than the {} bytes {} can read whole", path, kMaxEditBytes, tool));
}

// One MultiEdit entry after its text has been located. start and end are half-open offsets into
// the content as read and are never shifted for other edits; index is the entry's 0-based place in
// the request, so messages can still name it after sorting.
struct Resolved {
  size_t index = 0;
  size_t start = 0;
  size_t end = 0;
  std::string newStr;
  bool wsNormed = false;
};

}  // namespace

CreateTool::CreateTool() : BasicTool("Create") {}

util::Result<Result> CreateTool::Execute(const util::Context& ctx, const Params& params) {
  auto r = writer.Execute(ctx, params);
  // Two layers can fail: the outer value holds an error, or the inner Result reports no success.
  // Both pass through unchanged, so the writer's own message survives.
  if (!r || !r->Success) return r;
  r->Output = "File created: " + paramString(params, "path").value_or("");
  return r;
}

EditTool::EditTool() : BasicTool("Edit") {}

util::Result<Result> EditTool::Execute(const util::Context& ctx, const Params& params) {
  auto rawPath = paramString(params, "path");
  if (!rawPath) return util::fail("path is required");
  auto oldStr = paramString(params, "old_str");
  if (!oldStr) return util::fail("old_str is required");
  auto newStr = paramString(params, "new_str");
  if (!newStr) return util::fail("new_str is required");
  // An empty quote matches between every two characters: there is nothing to anchor the edit to.
  if (oldStr->empty()) {
    return Result::failure(
        "old_str is empty: quote the exact text to replace (2-3 lines copied from Read). To write a whole file use "
        "Write; to add text at the end use Append.");
  }
  bool replaceAll = paramBool(params, "replace_all").value_or(false);
  // Lines are 1-based, so 0 can stand for "no hint given".
  int64_t hint = paramInt(params, "line_hint").value_or(0);

  std::string path = expandHome(*rawPath);
  auto content = readWholeFile(path, kMaxEditBytes, "Edit", ctx);
  if (!content) return Result::failure(content.error().text);

  size_t count = countText(*content, *oldStr);
  std::string updated;
  bool normalized = false;
  // Each replacement adds the new text and takes away what it replaces (at most the whole file).
  auto fits = [&](size_t replacements, size_t removed) {
    // Subtracting first cannot wrap, because the counted occurrences do not overlap and so never
    // exceed the file. Three replacements of 4 bytes by 10 in a 100-byte file give 100 - 12 + 30 =
    // 118.
    return content->size() - removed + replacements * newStr->size() <= kMaxEditBytes;
  };
  if (count >= 1) {
    if (replaceAll) {
      if (!fits(count, count * oldStr->size())) return tooLargeAfterEdit(path, "Edit");
      updated = replaceText(*content, *oldStr, *newStr);
    } else if (count > 1 && hint <= 0) {
      return Result::failure(fmt::format(
          "old_str found {} times in {}. Use line_hint=<line> to select which occurrence, or replace_all=true to "
          "replace all.",
          count, path));
    } else if (!fits(1, oldStr->size())) {
      return tooLargeAfterEdit(path, "Edit");
    } else {
      // countText skips overlapping occurrences but findAllPositions lists them: "aa" in "aaa"
      // counts once and is edited at offset 0 without a hint. Once the count is above 1, the hint
      // may also pick an overlapping position.
      size_t at = count == 1 ? findText(*content, *oldStr)
                             : closestPosition(*content, findAllPositions(*content, *oldStr), hint);
      updated = splice(*content, at, at + oldStr->size(), *newStr);
    }
  } else {
    // Reached only without an exact match. The span found can differ in length from old_str, so
    // the size check and the splice use m.length. One span is replaced here, even with
    // replace_all.
    NormalizedMatch m = findNormalizedPosition(*content, *oldStr);
    if (!m.found) return nearestMatchError(*content, *oldStr, path);
    if (!fits(1, m.length)) return tooLargeAfterEdit(path, "Edit");
    updated = splice(*content, m.start, m.start + m.length, *newStr);
    normalized = true;
  }

  if (auto err = atomicWriteWithRetry(path, updated)) return Result::failure(err->text);
  std::string out = "File edited: " + path;
  if (replaceAll && count > 1) out += fmt::format(" ({} replacements)", count);
  if (normalized) out += " (applied with whitespace normalization)";
  return Result::ok(std::move(out));
}

MultiEditTool::MultiEditTool() : BasicTool("MultiEdit") {}

util::Result<Result> MultiEditTool::Execute(const util::Context& ctx, const Params& params) {
  auto rawPath = paramString(params, "path");
  if (!rawPath || rawPath->empty()) return util::fail("path is required");
  const util::Json* edits = paramArray(params, "edits");
  if (edits == nullptr || edits->empty()) return util::fail("edits is required (array of {old_str, new_str})");

  std::string path = expandHome(*rawPath);
  auto read = readWholeFile(path, kMaxEditBytes, "MultiEdit", ctx);
  if (!read) return Result::failure(read.error().text);
  const std::string& content = *read;

  std::vector<Resolved> resolved;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  size_t index = 0;
  for (const auto& edit : *edits) {
    // Taken before any continue, so rejected entries still use up their number.
    size_t i = index++;
    if (!edit.is_object()) {
      problems.push_back(fmt::format("edit[{}]: invalid format", i));
      continue;
    }
    auto oldStr = paramString(edit, "old_str");
    auto newStr = paramString(edit, "new_str");
    if (!oldStr || !newStr) {
      problems.push_back(fmt::format("edit[{}]: missing old_str or new_str", i));
      continue;
    }
    int64_t hint = paramInt(edit, "line_hint").value_or(0);
    // Every edit is searched in the content as read, so an edit cannot match text that another one
    // inserts. Overlapping occurrences count here: "aa" in "aaa" gives two positions and needs a
    // hint.
    std::vector<size_t> positions = findAllPositions(content, *oldStr);
    if (positions.size() == 1) {
      resolved.push_back({i, positions[0], positions[0] + oldStr->size(), *newStr, false});
    } else if (positions.size() > 1) {
      if (hint < 1) {
        problems.push_back(
            fmt::format("edit[{}]: old_str found {} times, add line_hint to disambiguate", i, positions.size()));
        continue;
      }
      size_t at = closestPosition(content, positions, hint);
      resolved.push_back({i, at, at + oldStr->size(), *newStr, false});
    } else if (NormalizedMatch m = findNormalizedPosition(content, *oldStr); m.found) {
      resolved.push_back({i, m.start, m.start + m.length, *newStr, true});
      warnings.push_back(fmt::format("edit[{}]: applied with whitespace normalization", i));
    } else {
      SimilarBlock near = nearestSimilarBlock(content, *oldStr);
      // The score is a fraction: 0.4 just qualifies and is shown as 40%.
      if (near.score >= kSimilarityThreshold && !near.block.empty()) {
        std::string block = near.block;
        if (block.size() > kMultiEditBlockBytes) {
          block = std::string(util::cutBytes(block, kMultiEditBlockBytes)) + "...";
        }
        problems.push_back(fmt::format("edit[{}]: old_str not found. Nearest match (line {}, {:.0f}%): {}", i,
                                       near.line, near.score * 100, block));
      } else {
        problems.push_back(fmt::format("edit[{}]: old_str not found", i));
      }
    }
  }
  size_t total = edits->size();
  // Problems are gathered over the whole list, so one answer reports them all, and nothing has
  // been written yet.
  if (!problems.empty()) {
    return Result::failure(fmt::format("0/{} edits applied (atomic — all must resolve before applying):\n- {}", total,
                                       util::join(problems, "\n- ")));
  }

  std::stable_sort(resolved.begin(), resolved.end(),
                   [](const Resolved& a, const Resolved& b) { return a.start < b.start; });
  // After sorting by start, comparing neighbours is enough: if each span begins at or after the
  // previous end, no two can overlap. [10,20) and [20,25) pass; [10,20) and [19,25) are refused.
  for (size_t k = 1; k < resolved.size(); ++k) {
    const Resolved& earlier = resolved[k - 1];
    const Resolved& later = resolved[k];
    if (later.start < earlier.end) {
      return Result::failure(fmt::format(
          "0/{} edits applied: edit[{}] (line {}) overlaps with edit[{}] (line {}). Combine them into one edit.",
          total, earlier.index, lineOfOffset(content, earlier.start), later.index,
          lineOfOffset(content, later.start)));
    }
  }
  size_t size = content.size();
  // The limit is tested only on the final sum, so an edit that grows the file can be offset by one
  // that shrinks it.
  for (const auto& r : resolved) size = size - (r.end - r.start) + r.newStr.size();
  if (size > kMaxEditBytes) return tooLargeAfterEdit(path, "MultiEdit");
  // The spans do not overlap, so the result is built in one pass in content order (edits with an
  // equal start keep the order of the request).
  std::string updated;
  updated.reserve(size);
  // End of the original text already dealt with. For "abcdef" with [1,2) to "X" and [4,6) to "Y",
  // the loop appends "a", "X", "cd", "Y", and the tail after it is empty: "aXcdY".
  size_t copied = 0;
  for (const auto& r : resolved) {
    updated.append(content, copied, r.start - copied);
    updated.append(r.newStr);
    copied = r.end;
  }
  updated.append(content, copied);
  if (auto err = atomicWriteWithRetry(path, updated)) return Result::failure(err->text);

  // Both numbers are equal here, since an entry that did not resolve has already ended the call.
  std::string out = fmt::format("Applied {}/{} edits to {} (atomic)", resolved.size(), total, path);
  if (!warnings.empty()) out += "\nWarnings:\n- " + util::join(warnings, "\n- ");
  return Result::ok(std::move(out));
}

}  // namespace solvaren::tools::files
