/*
 * Judges from a running token total whether work may go on. It stops near the budget's end, or
 * once progress has become small, and otherwise returns a message with the usage.
 */
#include "rationalizer/context/token_budget.h"

#include <fmt/format.h>

#include "util/log.h"

namespace solvaren::rationalizer {

BudgetDecision BudgetTracker::Check(int64_t total) {
  if (stopAll) return {BudgetAction::Stop, ""};
  if (budget <= 0) {
    checks++;
    return {};
  }
  // The old delta must be saved before it is overwritten, since the test below needs the last two.
  previousDelta = lastDelta;
  lastDelta = total - lastTotal;
  lastTotal = total;
  checks++;
  // Integer division rounds down: 899 of 1000 counts as 89%.
  const int64_t percent = total * 100 / budget;
  if (percent >= kBudgetStopPercent) {
    util::logf("[budget] STOP: usage {}% >= {}% (tokens: {}/{})", percent, kBudgetStopPercent, total, budget);
    return {BudgetAction::Stop, ""};
  }
  // Stopping takes at least three checks and two small deltas in a row; one large delta among the
  // last two keeps the work going.
  if (checks < 3 || lastDelta >= kDiminishingDelta || previousDelta >= kDiminishingDelta) {
    std::string msg = fmt::format("[SYSTEM] Token budget: {}% used ({}/{} tokens). {} tokens remaining.", percent,
                                  total, budget, budget - total);
    util::logf("[budget] CONTINUE: {}% used, continuation={}, delta={}", percent, checks, lastDelta);
    return {BudgetAction::GoOn, msg};
  }
  util::logf("[budget] STOP: diminishing returns detected (continuations={}, last_delta={}, prev_delta={}, threshold={})",
             checks, lastDelta, previousDelta, kDiminishingDelta);
  return {BudgetAction::Stop, ""};
}

}  // namespace solvaren::rationalizer
