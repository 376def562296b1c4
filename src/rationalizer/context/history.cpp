/*
 * Shrinks a run's conversation before a request, after a tool turn, after a refused request and
 * after an empty answer. The three paths that involve the compactor first test whether a summary
 * could be asked for, and that answer selects between editing in place and working on a snapshot.
 * If a snapshot's result cannot be written back, beforeRequest and compactForRetry shrink the live
 * conversation without the compactor, while afterToolTurn only logs. pruneHarder takes neither
 * route and edits directly under the session's lock.
 */
#include "rationalizer/context/history.h"

#include "llm/client.h"
#include "rationalizer/context/context_pressure.h"
#include "rationalizer/context/pair_repair.h"
#include "rationalizer/context/pruning.h"
#include "rationalizer/session.h"
#include "util/log.h"

namespace solvaren::rationalizer {

using types::Message;

std::shared_ptr<Compactor> CompactionSlot::obtain(const std::shared_ptr<llm::Client>& client, int64_t effective) {
  std::shared_ptr<Compactor> c;
  {
    std::lock_guard lk(mu);
    if (!compactor && client) {
      compactor = std::make_shared<Compactor>(
          [client](const util::Context& cx, const std::string& text) { return client->Summarize(cx, text); },
          effective);
    }
    c = compactor;
  }
  // mu is released before work_ is taken, so waiting for a compaction in progress does not block
  // access to the pointer. The budget is set on each call because a compactor made earlier still
  // holds the earlier one.
  if (c) {
    std::lock_guard cl(work_);
    c->setEffectiveContext(effective);
  }
  return c;
}

// Returns false only when the copy's result was refused. fn has run by then, so whatever it stored
// through its captures describes a history that was thrown away.
bool RunHistory::withHistory(bool mayAsk, const std::function<void(std::vector<Message>&)>& fn) {
  if (!mayAsk) {
    session.edit([&](std::vector<Message>& msgs) {
      std::lock_guard cl(work);
      fn(msgs);
    });
    return true;
  }
  const std::vector<Message> before = session.snapshot();
  std::vector<Message> after = before;
  {
    std::lock_guard cl(work);
    fn(after);
  }
  return session.replaceIfUnchanged(before, std::move(after));
}

bool RunHistory::mayAskModel(int64_t tokens, int64_t threshold) {
  if (!compactor) return false;
  std::lock_guard cl(work);
  return !compactor->circuitIsOpen() && tokens > threshold;
}

TidyReport RunHistory::beforeRequest(const util::Context& ctx, int64_t turn, const std::vector<std::string>& recent) {
  TidyReport tidy;
  // microThreshold releases the work lock before mayAskModel takes it. std::mutex is not
  // recursive, so neither may be called with that lock held.
  const bool detach = mayAskModel(session.tokens() + budget.overhead, microThreshold());
  const bool applied = withHistory(
      detach, [&](std::vector<Message>& msgs) { tidy = tidyForTurn(ctx, msgs, compactor.get(), turn, recent, budget); });
  if (!applied) {
    util::logf("[streamLoop] turn={} history changed during compaction; compacting next turn", turn);
    session.edit([&](std::vector<Message>& msgs) {
      // No step here uses the compactor, so the work lock is not needed. The repair comes last
      // because pruning can remove a call and leave its result behind.
      ageSystemInjections(msgs, turn);
      tidy.prune = pruneMessages(msgs, budget.historyLimit());
      clearToLimit(msgs, budget.historyLimit());  // whether it had to clear is not needed here
      sanitizeToolPairs(msgs);
    });
  }
  return tidy;
}

void RunHistory::afterToolTurn(const util::Context& ctx, int64_t turn, const std::vector<std::string>& recent) {
  // mayAskModel compares with a strict "greater than", so subtracting 1 includes the threshold
  // itself: with compactAt() at 1000, a total of 1000 passes.
  const bool mayAsk = mayAskModel(session.tokens() + budget.overhead, compactThreshold() - 1);
  if (!withHistory(mayAsk, [&](std::vector<Message>& msgs) {
        tidyAfterToolTurn(ctx, msgs, compactor.get(), turn, recent, budget.overhead);
      }))
    util::logf("[streamLoop] turn={} history changed during compaction; compacting next turn", turn);
}

RetryCompaction RunHistory::compactForRetry(const util::Context& ctx, int64_t turn, const std::vector<std::string>& recent) {
  RetryCompaction out;
  auto compact = [&](std::vector<Message>& msgs) {
    out = rationalizer::compactForRetry(ctx, msgs, compactor.get(), turn, recent, budget);
  };
  // The summary is asked without the session's lock whenever one may be asked (a compactor
  // whose breaker is closed); should the conversation change meanwhile, it is shrunk in place
  // without a summary.
  const bool mayAsk = mayAskModel(1, 0);
  if (!withHistory(mayAsk, compact)) {
    session.edit([&](std::vector<Message>& msgs) {
      std::lock_guard cl(work);
      out = rationalizer::compactForRetry(ctx, msgs, nullptr, turn, recent, budget);
    });
  }
  return out;
}

int64_t RunHistory::microThreshold() {
  if (!compactor) return 0;
  std::lock_guard cl(work);
  return compactor->microAt();
}

int64_t RunHistory::compactThreshold() {
  if (!compactor) return 0;
  std::lock_guard cl(work);
  return compactor->compactAt();
}

RunHistory::HarderPrune RunHistory::pruneHarder() {
  HarderPrune out;
  session.edit([&](std::vector<Message>& msgs) {
    // saved covers forceCompactMessages alone, while before and after span the whole pass,
    // including the lines the repair adds.
    out.before = contextPressure(msgs);
    out.stale = pruneStaleMessages(msgs);
    out.saved = forceCompactMessages(msgs);
    sanitizeToolPairs(msgs);
    out.after = contextPressure(msgs);
  });
  return out;
}

}  // namespace solvaren::rationalizer
