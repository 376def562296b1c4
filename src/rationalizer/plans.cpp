/*
 * Decides whether a delivered plan is usable, extracts its steps, stores it and finds or shrinks
 * it later in the conversation. The validity test and the step parser share one line walker and
 * one numbered-line reader, but apply different minimum lengths. Saving keeps the text in the
 * session first and records a file path only after the write succeeds. The two functions that work
 * on messages take no lock themselves, so the caller must keep the vector from changing meanwhile.
 */
#include "rationalizer/plans.h"

#include <optional>

#include <fmt/format.h>

#include "rationalizer/services.h"
#include "rationalizer/session.h"
#include "util/files.h"
#include "util/place.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/strings.h"
#include "util/utf8.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

namespace {

// These limits count bytes, so an accented letter in UTF-8 counts twice. The first two back the
// minimums of 200 and 20 characters that the plan directive gives the model; a plan that meets
// them in characters also meets them in bytes. The line limits apply after the number has been
// removed.
constexpr size_t kMinPlanBytes = 200;
constexpr size_t kMinNumberedLineBytes = 20;
constexpr size_t kMinStepBytes = 10;
constexpr size_t kMaxStepBytes = 80;

// Calls f on each piece of text between "\n" separators (an empty text is one empty line).
template <class F>
void forEachLine(std::string_view text, F f) {
  // The callback returns false to stop early; its answer for the last piece is ignored because the
  // walk ends there anyway. "a\nb\n" yields "a", "b" and an empty line.
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    if (!f(text.substr(start, nl - start))) return;
    start = nl + 1;
  }
}

// "1. rest" or "1) rest" with a first digit of 1 to 9: the rest, trimmed; nothing otherwise.
// The line is already trimmed.
std::optional<std::string_view> numberedRest(std::string_view line) {
  // Rejects a bare "1." and also makes the reads of the first two bytes valid.
  if (line.size() <= 2) return std::nullopt;
  if (line[0] < '1' || line[0] > '9') return std::nullopt;
  if (line[1] != '.' && line[1] != ')') return std::nullopt;
  return util::trimSpace(line.substr(2));
}

// A case-sensitive prefix match, so extra words after the heading are accepted.
bool isChangesHeading(std::string_view line) {
  return line.starts_with("## Mudança") || line.starts_with("## Changes") || line.starts_with("## Mudanças");
}

}  // namespace

bool containsAny(std::string_view text, const std::vector<std::string_view>& list) {
  for (auto s : list)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> parsePlanSteps(std::string_view text) {
  std::vector<std::string> steps;
  bool inChanges = false;
  forEachLine(text, [&](std::string_view raw) {
    std::string_view line = util::trimSpace(raw);
    // This test must come before the "## " stop below: a changes heading also begins with "## "
    // and would otherwise end the walk.
    if (isChangesHeading(line)) {
      inChanges = true;
      return true;
    }
    // Numbered lines before the first changes heading, such as a diagnosis, are not steps.
    if (!inChanges) return true;
    // Ends the whole walk, not just the section. A "### " subheading does not match and leaves the
    // section open.
    if (line.starts_with("## ")) return false;
    // "1. Fix" leaves 3 bytes and is skipped. The plan directive's first valid example leaves 93
    // bytes and is cut to 80, losing its tail.
    if (auto rest = numberedRest(line)) {
      if (rest->size() < kMinStepBytes) return true;
      // A step feeds a checklist subject shown as text: never cut inside a character.
      steps.emplace_back(rest->size() > kMaxStepBytes ? util::cutBytes(*rest, kMaxStepBytes) : *rest);
    }
    return true;
  });
  return steps;
}

std::string planStamp(util::WallTime when) { return util::formatLocal(when, "%Y-%m-%d-%H%M%S"); }

std::string planFileName(util::WallTime when, bool verified) {
  return fmt::format("plan-{}-{}.md", planStamp(when), verified ? "verified" : "unverified");
}

bool isValidPlan(const std::string& text) {
  if (text.size() < kMinPlanBytes) return false;
  const std::string lower = util::toLower(text);
  // Folder prefixes are matched in their original case, the file words and verbs in the lowered
  // copy. All are plain substrings, so "Updated" satisfies "update".
  const bool hasPath = containsAny(text, {"internal/", "cmd/", "pkg/"}) ||
                       containsAny(lower, {"arquivo:", "file:", "file ", "arquivo "});
  const bool hasVerb = containsAny(lower, {"add", "remove", "change", "update", "refactor", "delete", "replace", "move",
                                           "rename", "guard", "cache", "throttle", "insert", "wrap", "extract"});
  if (!hasPath || !hasVerb) return false;
  int numbered = 0;
  forEachLine(text, [&](std::string_view raw) {
    auto rest = numberedRest(util::trimSpace(raw));
    if (rest && rest->size() >= kMinNumberedLineBytes) ++numbered;
    // Stops at the second substantial line, since a higher count would not change the answer.
    return numbered < 2;
  });
  return numbered >= 2;
}

void savePlanText(Session& session, const Services& services, const std::string& text, bool verified) {
  // Kept before the write, so a missing project folder or a failed write does not lose the plan.
  session.keepPlan(text);
  persistPlan(session, services, text, verified);
}

void persistPlan(Session& session, const Services& services, const std::string& text, bool verified) {
  auto ws = services.workspace();
  if (!ws || !ws->Exists()) return;
  const std::string name = planFileName(services.clock().now(), verified);
  // Written beneath the project (a link inside it followed, one that leads out refused).
  const std::string rel = util::joinPath(util::baseName(ws->Dir()), kPlansDirName, name);
  // The same location as rel, in the full form the session records; the write itself takes the
  // root and the relative part separately.
  const std::string path = util::joinPath(ws->Path, rel);
  util::Status st = util::writeBeneath(ws->Path, rel, text, util::kFileMode);
  if (!st) {
    // The plan stays in memory; the path of a file that was never written is not recorded.
    util::logf("[persistPlan] saving {} failed: {}", name, st.error().message);
    return;
  }
  util::logf("[persistPlan] saved to {} ({} bytes, verified={})", name, text.size(), verified);
  session.setPlanPath(path);
}

void releasePlanContext(std::vector<types::Message>& messages,
                        const std::map<std::string, agent::ChecklistItem>& checklist) {
  // "(?s)" lets the dot cross line breaks, and the lazy match ends at the nearest closing tag, so
  // two blocks in one message are replaced separately. The tags must be set off from the plan by
  // line breaks.
  static const util::Regex planBlock = util::Regex::must("(?s)<plan>\\n.*?\\n</plan>");
  size_t completed = 0;
  for (const auto& [id, item] : checklist)
    if (item.Status == "completed") ++completed;
  // With 3 of 5 items completed the note says 3/5; an empty checklist gives 0/0.
  const std::string note = fmt::format("[Plan executed — {}/{} tasks completed]", completed, checklist.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (m.Kind != types::KindPlain || !planBlock.matches(m.Content)) continue;
    const size_t before = m.Content.size();
    m.Content = planBlock.replaceAllFunc(m.Content, [&](const std::vector<std::string>&) { return note; });
    m.Aged = true;
    util::logf("[plan-release] compressed plan in msg[{}]: {} → {} bytes", i, before, m.Content.size());
    return;
  }
}

std::pair<int64_t, std::string> findLastPlan(const std::vector<types::Message>& messages,
                                             const std::string& planSnapshot) {
  if (!planSnapshot.empty()) {
    int64_t idx = -1;
    // The index is tested and then decremented, so the unsigned counter reaches 0 without wrapping
    // and an empty list is never read.
    for (size_t i = messages.size(); i-- > 0;) {
      if (messages[i].Role == "assistant") {
        idx = static_cast<int64_t>(i);
        break;
      }
    }
    // The snapshot wins even when there is no assistant message; the index is then -1 with a plan
    // that is not empty, so callers must check the two separately.
    return {idx, planSnapshot};
  }
  // Without a snapshot, the newest assistant message with a marker supplies its whole content,
  // including any text around the plan.
  for (size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (m.Role == "assistant" &&
        (m.Content.find("<!-- PLAN -->") != std::string::npos || m.Content.find("# Plano") != std::string::npos))
      return {static_cast<int64_t>(i), m.Content};
  }
  return {-1, std::string()};
}

}  // namespace solvaren::rationalizer
