// Compaction bounds the conversation from above: old tool results are cleared first
// (micro-compaction); when that frees too little near the context budget, everything between the
// system prompt and the newest six messages is replaced by a summary that the model writes. Three
// failed summaries in a row open a breaker that switches full compaction off for good.
//
// The budget E is the model's context limit (llm::ContextLimitsFor; 1,004,000 for a model the
// table does not know) and the thresholds keep their proportions to it: micro-compaction above
// 80 % of E, the warning from 984,000/1,004,000 of E, automatic compaction from 991,000/1,004,000
// of E (E − 20,000 and E − 13,000 when E is 1,004,000).
// tidyForTurn runs one turn's whole tidy-up in its fixed order. Everything here changes the
// history it is given in place; RunHistory (history.h) hands it the session's conversation or,
// when a summary request may be needed, a copy taken without the session's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rationalizer/context/pruning.h"
#include "types/message.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::rationalizer {

// The model client's summary request: given the request text, the summary text or an error.
using SummarizeFunc = std::function<util::Result<std::string>(const util::Context&, const std::string&)>;

inline constexpr int64_t kEffectiveContextTokens = 1004000;
// The thresholds as parts of kEffectiveContextTokens.
inline constexpr int64_t kCompactAtPart = 991000;
inline constexpr int64_t kWarnAtPart = 984000;
inline constexpr int kCompactionFailureLimit = 3;
inline constexpr int kCompactionKeepRecent = 6;      // newest messages a full compaction keeps
inline constexpr int kMicroCompactKeep = 6;          // newest tool results the tidy-up keeps
inline constexpr int64_t kMicroCompactEnough = 6500;  // tokens saved that make a summary unneeded
inline constexpr size_t kRecoveryMaxPaths = 5;

struct AutoCompactResult {
  bool compacted = false;
  std::optional<util::Error> error;
};

class Compactor {
 public:
  explicit Compactor(SummarizeFunc client, int64_t effectiveContextTokens = kEffectiveContextTokens);

  // (should compact, should warn)
  std::pair<bool, bool> ShouldAutoCompact(int64_t tokens) const;
  // Clears all but the newest `keep` un-aged tool results (keep < 1 means 4); returns the
  // estimated tokens saved (negative when the placeholders are longer than what they replaced).
  int64_t MicroCompact(std::vector<types::Message>& messages, int keep) const;
  // Replaces the middle of the history by a summary. On failure the history is unchanged.
  // The summary and recovery notes carry `turn` (the run's current turn), so they age like any
  // other note instead of vanishing in the same tidy-up that wrote them.
  util::Status FullCompact(const util::Context& ctx, std::vector<types::Message>& messages,
                           const std::vector<std::string>& recentPaths, int64_t turn = 0);
  AutoCompactResult AutoCompactIfNeeded(const util::Context& ctx, std::vector<types::Message>& messages,
                                        int64_t tokens, const std::vector<std::string>& recentPaths,
                                        int64_t turn = 0);
  std::string buildRecoveryContext(const std::vector<std::string>& recentPaths) const;
  void ResetCircuitBreaker();

  bool circuitIsOpen() const { return circuitOpen; }
  int failures() const { return consecutiveFailures; }
  int64_t effectiveContext() const { return effectiveContextTokens; }
  // The budget follows the model in use (a model switch changes it for the next turn).
  void setEffectiveContext(int64_t tokens) { effectiveContextTokens = tokens; }
  // Automatic compaction acts from here; the warning starts at warnAt().
  int64_t compactAt() const { return effectiveContextTokens * kCompactAtPart / kEffectiveContextTokens; }
  int64_t warnAt() const { return effectiveContextTokens * kWarnAtPart / kEffectiveContextTokens; }
  // Micro-compaction in the tidy-up acts above this.
  int64_t microAt() const { return effectiveContextTokens * 80 / 100; }

 private:
  SummarizeFunc client;
  int consecutiveFailures = 0;
  bool circuitOpen = false;
  int64_t effectiveContextTokens;
};

// The request text a full compaction sends for the given history.
std::string buildCompactionRequest(const std::vector<types::Message>& messages);

// What one request may hold, as the tidy-up measures it: the history's estimate plus `overhead`
// (what the request carries besides the history: its tool definitions) at or under `limit`.
struct ContextBudget {
  int64_t limit = kContextTokenLimit;
  int64_t overhead = 0;
  // The limit left to the history.
  int64_t historyLimit() const { return limit > overhead ? limit - overhead : 0; }
};

struct TidyReport {
  bool microCompacted = false;
  bool autoCompacted = false;
  std::optional<util::Error> compactionError;  // already logged; never ends the turn
  PruneReport prune;                           // the engine reports prune.activityMessage() when acted
  int repaired = 0;
};

// When the history is still above `limit` after pruning (the newest messages and tool results,
// which pruning keeps, hold too much): every tool result but the newest is cleared and pruning
// runs again. Returns whether anything was cleared.
bool clearToLimit(std::vector<types::Message>& messages, int64_t limit);

// One turn's tidy-up, in order: with a compactor, micro-compaction above 80 % of its budget and
// the automatic compaction check; without one, the light ageing pass above 819,200 bytes; then
// the ageing of injected notes, pruning to the budget's limit (clearToLimit when pruning alone
// cannot reach it) and tool-pair repair. Compaction and pruning count the budget's overhead with
// the history. recentPaths: up to five files the run touched.
TidyReport tidyForTurn(const util::Context& ctx, std::vector<types::Message>& messages, Compactor* compactor,
                       int64_t turn, const std::vector<std::string>& recentPaths, const ContextBudget& budget = {});

// The extra check after a tool turn once the run has made 26 tool calls: the automatic
// compaction when the breaker is closed and the budget is nearly reached (errors ignored), or the
// light ageing pass when there is no compactor. Returns true when the history was compacted.
bool tidyAfterToolTurn(const util::Context& ctx, std::vector<types::Message>& messages, Compactor* compactor,
                       int64_t turn, const std::vector<std::string>& recentPaths, int64_t overhead = 0);

// After the gateway refused a request as longer than the model's context: the conversation
// compacted whatever its estimate (a summary when the breaker is closed, old tool results
// cleared), then pruned harder (stale notes, the forced pass, pruning to the budget) and its
// tool pairs repaired. Returns the estimate before and after.
struct RetryCompaction {
  int64_t before = 0;
  int64_t after = 0;
  std::optional<util::Error> summaryError;
};
// What the user reads when the conversation does not fit the model even after that compaction;
// the message they sent stays in the conversation.
inline constexpr const char* kContextTooLongMessage =
    "A conversa não cabe na janela de contexto do modelo, mesmo depois de compactada. Sua mensagem foi mantida: "
    "divida o pedido em partes menores ou limpe a conversa e tente de novo.";

RetryCompaction compactForRetry(const util::Context& ctx, std::vector<types::Message>& messages, Compactor* compactor,
                                int64_t turn, const std::vector<std::string>& recentPaths, const ContextBudget& budget);

}  // namespace solvaren::rationalizer
