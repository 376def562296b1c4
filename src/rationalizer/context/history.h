// The conversation's upkeep during a run, on the session's conversation under the right locks.
//
// The engine keeps one CompactionSlot: its compactor (made over the model client's summary
// request on first use, kept with its breaker for the engine's life) and `work`, the lock its
// work on a history runs under. `work` is taken after the session's lock when both are held,
// or alone, never before it.
//
// Each run makes one RunHistory. Work that cannot reach the model runs in place under the
// session's lock. Work that may ask the model for a summary runs on a copy without the session's
// lock, and its result replaces the conversation only when nobody changed the conversation
// meanwhile; otherwise the conversation is kept and compaction waits for the next turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rationalizer/context/compaction.h"
#include "types/message.h"
#include "util/context.h"

namespace solvaren::llm {
class Client;
}

namespace solvaren::rationalizer {

class Session;

class CompactionSlot {
 public:
  // The compactor, made over `client` on first use; null while there is none and no client. Its
  // budget becomes `effectiveContext` (the model's context limit), under `work`.
  std::shared_ptr<Compactor> obtain(const std::shared_ptr<llm::Client>& client,
                                    int64_t effectiveContext = kEffectiveContextTokens);
  std::mutex& work() { return work_; }

 private:
  std::mutex mu;  // the reference; a leaf
  std::shared_ptr<Compactor> compactor;
  std::mutex work_;
};

class RunHistory {
 public:
  // `budget`: what each request may hold (the model's context limit and the tool definitions).
  RunHistory(Session& session, std::shared_ptr<Compactor> compactor, std::mutex& work, ContextBudget budget = {})
      : session(session), compactor(std::move(compactor)), work(work), budget(budget) {}

  // One turn's tidy-up before the request (tidyForTurn); when the conversation changed during a
  // compaction that asked the model, the ageing, pruning and repair only (and the log line).
  TidyReport beforeRequest(const util::Context& ctx, int64_t turn, const std::vector<std::string>& recentFiles);
  // The check after a tool turn once the run has made more than 25 calls (tidyAfterToolTurn).
  void afterToolTurn(const util::Context& ctx, int64_t turn, const std::vector<std::string>& recentFiles);
  // After the gateway refused a request as too long for the model: compactForRetry on the
  // conversation (the summary asked without the session's lock), or in place when the
  // conversation changed meanwhile.
  RetryCompaction compactForRetry(const util::Context& ctx, int64_t turn, const std::vector<std::string>& recentFiles);
  const ContextBudget& contextBudget() const { return budget; }

  // After a first empty answer: stale notes and text-less turns emptied, a harder compaction
  // and the pair repair; the pressure before and after in bytes.
  struct HarderPrune {
    int64_t before = 0;
    int64_t after = 0;
    int64_t saved = 0;
    int stale = 0;
  };
  HarderPrune pruneHarder();

 private:
  bool withHistory(bool mayAskModel, const std::function<void(std::vector<types::Message>&)>& fn);
  // Whether automatic compaction could reach the model at `tokens` (the history is above
  // `threshold`, and the breaker is closed).
  bool mayAskModel(int64_t tokens, int64_t threshold);
  // The compactor's thresholds (0 without one), read under `work`.
  int64_t microThreshold();
  int64_t compactThreshold();

  Session& session;
  const std::shared_ptr<Compactor> compactor;
  std::mutex& work;
  const ContextBudget budget;
};

}  // namespace solvaren::rationalizer
