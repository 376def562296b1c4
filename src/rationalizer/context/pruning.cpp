/*
 * Deletes or shortens history in three passes that share one scheme: mark protected positions,
 * empty the content of expendable messages, then sweep the empty ones out. Emptying keeps
 * positions stable, so a protected set stays valid until a sweep or an erase, after which it must
 * be rebuilt. pruneMessages stops as soon as its estimate meets the limit, whereas the stale and
 * forced passes ignore any limit. Calls and results can lose their partners here, which is why
 * callers repair the pairs afterwards.
 */
#include "rationalizer/context/pruning.h"

#include <fmt/format.h>

#include "rationalizer/context/context_pressure.h"
#include "util/log.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

using types::Message;

namespace {

using types::kToolsExecuted;
constexpr int kForceCompactMaxPairs = 6;

ProtectedSet buildSet(const std::vector<Message>& messages, size_t newest, size_t newestResults) {
  ProtectedSet set(messages.size(), false);
  if (messages.empty()) return set;
  set[0] = true;
  // Only the first plain message after position 0 is protected here; later ones survive only
  // through the newest-message rule.
  for (size_t i = 1; i < messages.size(); ++i) {
    if (messages[i].Kind == types::KindPlain) {
      set[i] = true;
      break;
    }
  }
  // With 10 messages and newest = 6, from is 4 and positions 4 to 9 are protected. With 7 or
  // fewer, everything is.
  size_t from = messages.size() > newest ? messages.size() - newest : 1;
  for (size_t i = std::max<size_t>(from, 1); i < messages.size(); ++i) set[i] = true;
  size_t found = 0;
  // Results already inside the newest messages count towards newestResults too, so older ones are
  // added only when that tail holds too few. The early return for an empty list keeps size() - 1
  // from wrapping around.
  for (size_t i = messages.size() - 1; i >= 1 && found < newestResults; --i) {
    if (messages[i].Kind == types::KindToolResults) {
      set[i] = true;
      ++found;
    }
  }
  return set;
}

int64_t quarterRunes(const std::string& s) { return static_cast<int64_t>(util::runeCount(s) / 4); }

}  // namespace

ProtectedSet buildProtectedSet(const std::vector<Message>& messages) { return buildSet(messages, 6, 4); }
ProtectedSet buildCompactProtectedSet(const std::vector<Message>& messages) { return buildSet(messages, 4, 2); }

std::string PruneReport::activityMessage() const {
  return fmt::format("[context] Pruned {} pairs ({} tokens freed)", pairs, tokensFreed);
}

// At or below the limit nothing is touched and acted stays false. Above it, est is lowered step by
// step rather than measured again, and only by message content; removed calls and result blocks do
// not show in tokensFreed.
PruneReport pruneMessages(std::vector<Message>& messages, int64_t limit) {
  PruneReport report;
  const int64_t before = calculateMessagesTokens(messages);
  report.before = before;
  report.after = before;
  if (before <= limit) return report;
  int64_t est = before;

  // Notes written for the model go first.
  auto prot = buildProtectedSet(messages);
  for (size_t i = 1; i < messages.size() && est > limit; ++i) {
    auto& m = messages[i];
    if (prot[i] || m.Kind != types::KindSystemInjection) continue;
    est -= quarterRunes(m.Content);
    m.Content.clear();
  }
  sweepEmptyMessages(messages);

  // Then the text of turns that called tools; their results stay and get repaired later.
  prot = buildProtectedSet(messages);
  for (size_t i = 1; i < messages.size() && est > limit; ++i) {
    auto& m = messages[i];
    if (prot[i] || m.Kind != types::KindAssistantToolCalls) continue;
    m.ToolUses.clear();
    est -= quarterRunes(m.Content);
    m.Content.clear();
  }
  sweepEmptyMessages(messages);

  // Then neighbouring pairs, oldest first.
  prot = buildProtectedSet(messages);
  size_t pos = 1;
  while (est > limit && pos + 1 < messages.size()) {
    // A pair is any two unprotected neighbours, whatever their roles. After an erase pos stays
    // put, because the following messages have moved down into its place.
    if (!prot[pos] && !prot[pos + 1]) {
      est -= quarterRunes(messages[pos].Content) + quarterRunes(messages[pos + 1].Content);
      messages.erase(messages.begin() + static_cast<long>(pos), messages.begin() + static_cast<long>(pos) + 2);
      ++report.pairs;
      prot = buildProtectedSet(messages);
    } else {
      ++pos;
    }
  }

  report.after = est;
  report.tokensFreed = before - est;
  if (report.tokensFreed >= 1) {
    report.acted = true;
    util::logf("[pruning] removed={} pairs before={} after={} tokens_est={}", report.pairs, before, est, est / 4);
  }
  return report;
}

int pruneStaleMessages(std::vector<Message>& messages) {
  if (messages.size() < 7) return 0;
  // One set serves both loops, since messages are only emptied until the sweep at the end.
  auto prot = buildProtectedSet(messages);
  int count = 0;
  for (size_t i = 1; i < messages.size(); ++i) {
    if (!prot[i] && messages[i].Kind == types::KindSystemInjection) {
      messages[i].Content.clear();
      ++count;
    }
  }
  for (size_t i = 1; i < messages.size(); ++i) {
    auto& m = messages[i];
    // Only turns whose text is exactly the placeholder qualify; a turn in which the assistant
    // wrote something of its own is kept.
    if (prot[i] || m.Kind != types::KindAssistantToolCalls || m.Content != kToolsExecuted) continue;
    m.ToolUses.clear();
    if (i + 1 < messages.size()) {
      auto& next = messages[i + 1];
      if (next.Role == "user" && !next.ToolResults.empty()) {
        // The calls these blocks answer are gone, so the blocks go too and the message lives on as
        // summarised text. Aged guards against summarising a summary.
        next.ToolResults.clear();
        if (!next.Aged) {
          next.Content = ageToolResultMessage(next.Content);
          next.Aged = true;
        }
      }
    }
    m.Content.clear();
    ++count;
  }
  if (count > 0) {
    sweepEmptyMessages(messages);
    util::logf("[pruneStale] removed {} stale messages ({} remain)", count, messages.size());
  }
  return count;
}

// Works in order: old results become summaries, notes and placeholder turns are emptied, long
// answers are cut, and finally whole pairs are erased. Histories under 7 messages are left alone.
int64_t forceCompactMessages(std::vector<Message>& messages) {
  if (messages.size() < 7) return 0;
  const int64_t before = contextPressure(messages);
  auto prot = buildCompactProtectedSet(messages);

  for (size_t i = 1; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (prot[i] || m.Role != "user" || m.ToolResults.empty()) continue;
    if (!m.Aged) m.Content = ageToolResultMessage(m.Content);
    m.ToolResults.clear();
    m.Aged = true;
    auto& prev = messages[i - 1];
    if (prev.Role == "assistant" && !prev.ToolUses.empty()) {
      // Text over 100 bytes keeps at most its first 100 and gains "...", so it can end up at 103.
      prev.Content = cutWithEllipsis(prev.Content, 100, 100);
      // The marker lasts only where the next loop does not clear it, as on a protected message,
      // which would otherwise be swept for being empty.
      if (prev.Content.empty() || prev.Content == kToolsExecuted) prev.Content = kToolsCompacted;
      prev.ToolUses.clear();
    }
  }
  for (size_t i = 1; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (prot[i]) continue;
    if (m.Kind == types::KindSystemInjection) m.Content.clear();
    else if (m.Kind == types::KindAssistantToolCalls && (m.Content == kToolsExecuted || m.Content == kToolsCompacted))
      m.Content.clear();
  }
  for (size_t i = 1; i < messages.size(); ++i) {
    auto& m = messages[i];
    if (!prot[i] && m.Kind == types::KindAssistantText) m.Content = cutWithEllipsis(m.Content, 200, 200);
  }
  sweepEmptyMessages(messages);

  prot = buildCompactProtectedSet(messages);
  int pairs = 0;
  size_t pos = 1;
  // Up to six pairs go even if the earlier steps already freed plenty; no size is checked here.
  while (pairs < kForceCompactMaxPairs && pos + 1 < messages.size()) {
    if (!prot[pos] && !prot[pos + 1]) {
      messages.erase(messages.begin() + static_cast<long>(pos), messages.begin() + static_cast<long>(pos) + 2);
      ++pairs;
      prot = buildCompactProtectedSet(messages);
    } else {
      ++pos;
    }
  }
  sweepEmptyMessages(messages);

  // Can be negative when little was removed: a 201-byte answer cut to 200 bytes plus "..." takes
  // 203.
  int64_t freed = before - contextPressure(messages);
  if (freed > 0)
    util::logf("[forceCompact] freed={} bytes, pairs_removed={}, msgs_remain={}", freed, pairs, messages.size());
  return freed;
}

}  // namespace solvaren::rationalizer
