/*
 * Shrinks a message history in place, cheapest step first: old tool results become short
 * placeholders, and a model-written summary replaces the middle when that saves too little.
 * Compactor holds the token budget, the run of failed summaries and the breaker they open; the
 * tidy and retry functions take it by pointer and have a path for null. They add the request's
 * overhead to the history's estimate before comparing it with the compactor's thresholds. Pruning
 * and tool-pair repair follow compaction, because they must work on what it leaves.
 */
#include "rationalizer/context/compaction.h"

#include <fmt/format.h>

#include "rationalizer/context/context_pressure.h"
#include "rationalizer/context/pair_repair.h"
#include "util/log.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

using types::Message;

namespace {

using types::kToolsExecuted;
// Counted in bytes and applied to each message on its own, so one huge message cannot crowd the
// rest out of the summary request.
constexpr size_t kRequestContentMax = 2000;
// Tool results a compaction for a retry leaves whole: the newest two.
constexpr int kRetryMicroKeep = 2;

Message compactionMessage(std::string role, types::MessageKind kind, std::string content, int64_t turn) {
  Message m;
  m.TurnID = turn;
  m.Role = std::move(role);
  m.Kind = kind;
  m.Content = std::move(content);
  m.Timestamp = util::WallClock::now();
  return m;
}

}  // namespace

Compactor::Compactor(SummarizeFunc c, int64_t effective) : client(std::move(c)), effectiveContextTokens(effective) {}

std::pair<bool, bool> Compactor::ShouldAutoCompact(int64_t tokens) const {
  // An open breaker silences the warning as well as the compaction.
  if (circuitOpen) return {false, false};
  if (tokens >= compactAt()) return {true, false};
  if (tokens >= warnAt()) return {false, true};
  return {false, false};
}

// Collects the un-aged tool-result messages in history order and strips them from the oldest on.
// Setting Aged keeps a later call from counting or clearing the same message again.
int64_t Compactor::MicroCompact(std::vector<Message>& messages, int keep) const {
  if (keep < 1) keep = 4;
  std::vector<size_t> candidates;
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].Kind == types::KindToolResults && !messages[i].Aged) candidates.push_back(i);
  // This return also protects the unsigned subtraction below from wrapping. With 9 candidates and
  // keep 6, the oldest 3 are cleared.
  if (candidates.size() <= static_cast<size_t>(keep)) return 0;
  size_t clear = candidates.size() - static_cast<size_t>(keep);
  int64_t saved = 0;
  for (size_t k = 0; k < clear; ++k) {
    size_t idx = candidates[k];
    auto& m = messages[idx];
    // The text and the structured results are both measured, since both are about to go.
    int64_t sizeBefore = static_cast<int64_t>(m.Content.size());
    for (const auto& r : m.ToolResults) sizeBefore += static_cast<int64_t>(r.Content.size());
    // The name has to be read before the placeholder overwrites the text it is found in; when none
    // is found the placeholder simply ends without one.
    std::string name = extractToolNameFromContent(m.Content);
    m.Content = fmt::format("[Old tool result cleared: {}]", name);
    m.ToolResults.clear();
    m.Aged = true;
    // The assistant message just before holds the calls these results answered, so its calls go
    // too; otherwise they would stand without results. Its own words are kept, and only an empty
    // text or the stock marker is replaced.
    if (idx > 0) {
      auto& prev = messages[idx - 1];
      if (prev.Role == "assistant" && !prev.ToolUses.empty()) {
        if (prev.Content.empty() || prev.Content == kToolsExecuted) prev.Content = kToolsCompacted;
        prev.ToolUses.clear();
        prev.Aged = true;
      }
    }
    // Four bytes count as one token. A 4,031-byte result from a tool named Read shrinks to a
    // 31-byte placeholder and saves 1,000. The calls removed from the assistant message are not
    // counted.
    saved += (sizeBefore - static_cast<int64_t>(m.Content.size())) / 4;
  }
  util::logf("[compaction] micro-compact: cleared {}/{} tool results, saved ~{} tokens", clear, candidates.size(), saved);
  return saved;
}

// Quotes only role and Content, so structured tool calls and results reach the summary only as far
// as Content repeats them.
std::string buildCompactionRequest(const std::vector<Message>& messages) {
  std::string out =
      "Summarize the following conversation history concisely. Focus on:\n"
      "1. Primary user requests and their current status\n"
      "2. Key technical concepts, decisions, and architectural choices\n"
      "3. Important files read/modified and their purposes\n"
      "4. Errors encountered and how they were resolved\n"
      "5. Pending tasks or unfinished work\n"
      "6. Any user preferences or feedback expressed\n\n"
      "Conversation to summarize:\n\n";
  // With 10 messages, end is 4 and messages 1 to 3 are quoted: message 0 is carried over whole, as
  // are the newest six. Six or fewer messages give 0, and the loop does not run.
  size_t end = messages.size() > static_cast<size_t>(kCompactionKeepRecent) ? messages.size() - kCompactionKeepRecent : 0;
  for (size_t i = 1; i < end; ++i) {
    const auto& m = messages[i];
    std::string_view content = m.Content;
    // Owns the shortened text that `content` then views, so it must live outside the if block.
    std::string cut;
    if (content.size() > kRequestContentMax) {
      cut = std::string(util::cutBytes(content, kRequestContentMax)) + "... [truncated]";
      content = cut;
    }
    out += fmt::format("[{}] {}\n\n", m.Role, content);
  }
  return out;
}

std::string Compactor::buildRecoveryContext(const std::vector<std::string>& paths) const {
  if (paths.empty()) return "";
  std::string out = "[Recovery Context — Recently Accessed Files]\n";
  for (size_t i = 0; i < paths.size() && i < kRecoveryMaxPaths; ++i) out += fmt::format("- {}\n", paths[i]);
  out += "\nThese files were recently read or modified in the conversation above.\n";
  return out;
}

// Nothing is moved out of `messages` until the summary has arrived, which is what keeps the
// history intact when the request fails.
util::Status Compactor::FullCompact(const util::Context& ctx, std::vector<Message>& messages,
                                    const std::vector<std::string>& recentPaths, int64_t turn) {
  if (circuitOpen)
    return util::failf("compaction circuit breaker open after {} consecutive failures", kCompactionFailureLimit);
  // Below nine messages there is at most one between the first and the newest six, too little to
  // summarize. The result is still ok, so success does not prove that the history changed.
  if (messages.size() < static_cast<size_t>(kCompactionKeepRecent) + 3) return util::ok();

  std::string request = buildCompactionRequest(messages);
  util::Result<std::string> summary =
      client ? client(ctx, request) : util::Result<std::string>(util::fail("no model client"));
  if (!summary) {
    ++consecutiveFailures;
    // A success in between sets the count back to zero, so only failures in a row add up to the
    // limit.
    if (consecutiveFailures >= kCompactionFailureLimit) {
      circuitOpen = true;
      util::logf("[compaction] circuit breaker OPEN after {} failures", consecutiveFailures);
    }
    return util::fail(util::wrap("full compaction failed", summary.error()));
  }
  consecutiveFailures = 0;

  const size_t oldLen = messages.size();
  std::vector<Message> out;
  // Room for the first message, the summary, the two recovery messages and the newest six.
  out.reserve(kCompactionKeepRecent + 4);
  out.push_back(std::move(messages[0]));
  out.push_back(compactionMessage("user", types::KindSystemInjection, "[Conversation Summary]\n" + *summary, turn));
  if (!recentPaths.empty()) {
    std::string recovery = buildRecoveryContext(recentPaths);
    if (!recovery.empty()) {
      // Stands between the summary and the recovery note, both user messages, so that the roles
      // alternate.
      out.push_back(compactionMessage("assistant", types::KindAssistantText, "I'll continue from the summary above.", turn));
      out.push_back(compactionMessage("user", types::KindSystemInjection, std::move(recovery), turn));
    }
  }
  // From 20 messages, 14 to 19 move over and 1 to 13 are dropped, their content now standing only
  // in the summary.
  for (size_t i = oldLen - kCompactionKeepRecent; i < oldLen; ++i) out.push_back(std::move(messages[i]));
  messages = std::move(out);
  util::logf("[compaction] full-compact: {} messages → {} messages (summarized {}, kept {})", oldLen, messages.size(),
             oldLen - (kCompactionKeepRecent + 1), kCompactionKeepRecent);
  return util::ok();
}

AutoCompactResult Compactor::AutoCompactIfNeeded(const util::Context& ctx, std::vector<Message>& messages,
                                                 int64_t tokens, const std::vector<std::string>& recentPaths,
                                                 int64_t turn) {
  const int64_t e = effectiveContextTokens;
  // With the default budget this logs from 984,000 up to 990,999 tokens; from 991,000 on the
  // compaction itself runs.
  if (!circuitOpen && tokens >= warnAt() && tokens < compactAt())
    util::logf("[compaction] WARNING: approaching context limit ({}/{} tokens)", tokens, e);
  if (circuitOpen || tokens < compactAt()) return {};
  util::logf("[compaction] auto-compact triggered at {}/{} tokens", tokens, e);
  int64_t saved = MicroCompact(messages, kMicroCompactKeep);
  // The decision rests on the saving alone; the total is not measured again here.
  if (saved > kMicroCompactEnough) {
    util::logf("[compaction] micro-compact sufficient: saved ~{} tokens", saved);
    return {true, std::nullopt};
  }
  auto st = FullCompact(ctx, messages, recentPaths, turn);
  // Both fields can be set at once: the summary failed, but clearing tool results had already
  // changed the history.
  if (!st) return {saved > 0, st.error()};
  return {true, std::nullopt};
}

void Compactor::ResetCircuitBreaker() {
  consecutiveFailures = 0;
  circuitOpen = false;
}

namespace {

std::vector<std::string> firstPaths(const std::vector<std::string>& recentPaths) {
  return {recentPaths.begin(), recentPaths.begin() + static_cast<long>(std::min(recentPaths.size(), kRecoveryMaxPaths))};
}

}  // namespace

TidyReport tidyForTurn(const util::Context& ctx, std::vector<Message>& messages, Compactor* compactor, int64_t turn,
                       const std::vector<std::string>& recentPaths, const ContextBudget& budget) {
  TidyReport report;
  if (compactor) {
    const int64_t e = compactor->effectiveContext();
    int64_t tokens = calculateMessagesTokens(messages) + budget.overhead;
    if (tokens > compactor->microAt()) {
      compactor->MicroCompact(messages, kMicroCompactKeep);
      report.microCompacted = true;
      util::logf("[streamLoop] turn={} microcompact triggered at {}/{} tokens", turn, tokens, e);
      // Measured again so that the automatic check sees what the clearing freed and does not ask
      // for a summary without need.
      tokens = calculateMessagesTokens(messages) + budget.overhead;
    }
    // A failed summary is logged and reported, and the steps below still bring the history down.
    auto res = compactor->AutoCompactIfNeeded(ctx, messages, tokens, firstPaths(recentPaths), turn);
    if (res.error) {
      util::logf("[streamLoop] turn={} compaction error (non-fatal): {}", turn, res.error->message);
      report.compactionError = res.error;
    }
    if (res.compacted) {
      report.autoCompacted = true;
      util::logf("[streamLoop] turn={} auto-compacted messages", turn);
    }
  } else if (contextPressure(messages) > kMicroAgePressureBytes) {
    microAge(messages);
  }
  ageSystemInjections(messages, turn);
  report.prune = pruneMessages(messages, budget.historyLimit());
  clearToLimit(messages, budget.historyLimit());  // whether it had to clear is not needed here
  // Repair comes last, after the steps above that can remove messages.
  report.repaired = sanitizeToolPairs(messages);
  return report;
}

bool clearToLimit(std::vector<Message>& messages, int64_t limit) {
  const int64_t before = calculateMessagesTokens(messages);
  if (before <= limit) return false;
  // A throwaway compactor without a client is enough, because MicroCompact does not call it. A
  // saving of zero or less ends here without a second pruning.
  if (Compactor(nullptr).MicroCompact(messages, 1) <= 0) return false;
  pruneMessages(messages, limit);
  util::logf("[pruning] above the limit after pruning: tool results but the newest cleared ({}→{} tokens, limit {})",
             before, calculateMessagesTokens(messages), limit);
  return true;
}

bool tidyAfterToolTurn(const util::Context& ctx, std::vector<Message>& messages, Compactor* compactor, int64_t turn,
                       const std::vector<std::string>& recentPaths, int64_t overhead) {
  if (!compactor) {
    if (contextPressure(messages) > kMicroAgePressureBytes) microAge(messages);
    return false;
  }
  // Checked before the estimate, which walks the whole history.
  if (compactor->circuitIsOpen()) return false;
  int64_t tokens = calculateMessagesTokens(messages) + overhead;
  if (tokens < compactor->compactAt()) return false;
  return compactor->AutoCompactIfNeeded(ctx, messages, tokens, firstPaths(recentPaths), turn).compacted;
}

RetryCompaction compactForRetry(const util::Context& ctx, std::vector<Message>& messages, Compactor* compactor,
                                int64_t turn, const std::vector<std::string>& recentPaths, const ContextBudget& budget) {
  RetryCompaction out;
  out.before = calculateMessagesTokens(messages) + budget.overhead;
  if (compactor) {
    // Runs even with the breaker open, since it needs no model request.
    compactor->MicroCompact(messages, kRetryMicroKeep);
    if (!compactor->circuitIsOpen()) {
      if (auto st = compactor->FullCompact(ctx, messages, firstPaths(recentPaths), turn); !st) {
        util::logf("[streamLoop] turn={} compaction error (non-fatal): {}", turn, st.error().message);
        out.summaryError = st.error();
      }
    }
  }
  // Repair is repeated between and after the passes that shorten the history, so that a call and
  // its result parted by one pass are dealt with before the next step or the retry.
  sanitizeToolPairs(messages);
  pruneStaleMessages(messages);
  forceCompactMessages(messages);
  sanitizeToolPairs(messages);
  pruneMessages(messages, budget.historyLimit());
  clearToLimit(messages, budget.historyLimit());  // whether it had to clear is not needed here
  sanitizeToolPairs(messages);
  out.after = calculateMessagesTokens(messages) + budget.overhead;
  return out;
}

}  // namespace solvaren::rationalizer
