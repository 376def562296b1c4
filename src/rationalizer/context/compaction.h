// Compaction bounds the conversation from above: old tool results are cleared first
// (micro-compaction); when that frees too little near the context budget, everything between the
// system prompt and the newest six messages is replaced by a summary that the model writes. Three
// failed summaries in a row open a breaker that switches full compaction off for good.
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

 private:
  SummarizeFunc client;
  int consecutiveFailures = 0;
  bool circuitOpen = false;
  int64_t effectiveContextTokens;
};

// The request text a full compaction sends for the given history.
std::string buildCompactionRequest(const std::vector<types::Message>& messages);

struct TidyReport {
  bool microCompacted = false;
  bool autoCompacted = false;
  std::optional<util::Error> compactionError;  // already logged; never ends the turn
  PruneReport prune;                           // the engine reports prune.activityMessage() when acted
  int repaired = 0;
};

// One turn's tidy-up, in order: with a compactor, micro-compaction above 80 % of its budget and
// the automatic compaction check; without one, the light ageing pass above 819,200 bytes; then
// the ageing of injected notes, pruning and tool-pair repair. recentPaths: up to five files the
// run touched.
TidyReport tidyForTurn(const util::Context& ctx, std::vector<types::Message>& messages, Compactor* compactor,
                       int64_t turn, const std::vector<std::string>& recentPaths);

// The extra check after a tool turn once the run has made 26 tool calls: the automatic
// compaction when the breaker is closed and the budget is nearly reached (errors ignored), or the
// light ageing pass when there is no compactor. Returns true when the history was compacted.
bool tidyAfterToolTurn(const util::Context& ctx, std::vector<types::Message>& messages, Compactor* compactor,
                       int64_t turn, const std::vector<std::string>& recentPaths);

}  // namespace solvaren::rationalizer
