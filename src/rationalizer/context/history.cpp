#include "rationalizer/context/history.h"

#include "llm/client.h"
#include "rationalizer/context/context_pressure.h"
#include "rationalizer/context/pair_repair.h"
#include "rationalizer/context/pruning.h"
#include "rationalizer/session.h"
#include "util/log.h"

namespace solvaren::rationalizer {

using types::Message;

namespace {

// Margin under the effective context from which automatic compaction acts.
constexpr int64_t kAutoCompactMargin = 13000;

}  // namespace

std::shared_ptr<Compactor> CompactionSlot::obtain(const std::shared_ptr<llm::Client>& client) {
  std::lock_guard lk(mu);
  if (!compactor && client) {
    compactor = std::make_shared<Compactor>(
        [client](const util::Context& cx, const std::string& text) { return client->Summarize(cx, text); },
        kEffectiveContextTokens);
  }
  return compactor;
}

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
  const bool detach = mayAskModel(session.tokens(), kEffectiveContextTokens * 80 / 100);
  const bool applied =
      withHistory(detach, [&](std::vector<Message>& msgs) { tidy = tidyForTurn(ctx, msgs, compactor.get(), turn, recent); });
  if (!applied) {
    util::logf("[streamLoop] turn={} history changed during compaction; compacting next turn", turn);
    session.edit([&](std::vector<Message>& msgs) {
      ageSystemInjections(msgs, turn);
      tidy.prune = pruneMessages(msgs);
      sanitizeToolPairs(msgs);
    });
  }
  return tidy;
}

void RunHistory::afterToolTurn(const util::Context& ctx, int64_t turn, const std::vector<std::string>& recent) {
  const bool mayAsk = mayAskModel(session.tokens(), kEffectiveContextTokens - kAutoCompactMargin - 1);
  if (!withHistory(mayAsk, [&](std::vector<Message>& msgs) { tidyAfterToolTurn(ctx, msgs, compactor.get(), turn, recent); }))
    util::logf("[streamLoop] turn={} history changed during compaction; compacting next turn", turn);
}

void RunHistory::reactiveCompact(const util::Context& ctx, const std::vector<std::string>& recent) {
  if (!compactor) return;
  const int64_t tokens = session.tokens();
  (void)withHistory(true, [&](std::vector<Message>& msgs) { (void)compactor->AutoCompactIfNeeded(ctx, msgs, tokens, recent); });
}

RunHistory::HarderPrune RunHistory::pruneHarder() {
  HarderPrune out;
  session.edit([&](std::vector<Message>& msgs) {
    out.before = contextPressure(msgs);
    out.stale = pruneStaleMessages(msgs);
    out.saved = forceCompactMessages(msgs);
    sanitizeToolPairs(msgs);
    out.after = contextPressure(msgs);
  });
  return out;
}

}  // namespace solvaren::rationalizer
