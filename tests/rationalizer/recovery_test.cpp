// Output-limit recovery and the token budget.
#include <gtest/gtest.h>

#include "rationalizer/context/recovery.h"
#include "rationalizer/context/token_budget.h"

namespace solvaren::rationalizer {
namespace {

TEST(RecoveryState, RetryThenThreeNudgesThenExhausted) {
  RecoveryState r;
  auto d = r.HandleMaxOutputTokens();
  EXPECT_EQ(d.action, RecoveryAction::Retry);
  EXPECT_EQ(d.nudge, "");
  EXPECT_EQ(r.outputLimit, 64000);
  for (int i = 0; i < 3; i++) {
    d = r.HandleMaxOutputTokens();
    EXPECT_EQ(d.action, RecoveryAction::Continue);
    EXPECT_EQ(d.nudge,
              "[SYSTEM] Output token limit hit. Resume directly from where you stopped — no apology, no recap, just "
              "continue the work.");
    EXPECT_EQ(r.outputLimit, 32000);
  }
  EXPECT_EQ(r.HandleMaxOutputTokens().action, RecoveryAction::Exhausted);
  r.Reset();
  EXPECT_EQ(r.HandleMaxOutputTokens().action, RecoveryAction::Retry);
}

TEST(RecoveryState, TurnLimitAndWithheldReasons) {
  RecoveryState r;
  EXPECT_FALSE(r.CheckMaxTurns().stop);  // no limit
  r.turnLimit = 2;
  EXPECT_FALSE(r.CheckMaxTurns().stop);
  EXPECT_FALSE(r.CheckMaxTurns().stop);
  auto m = r.CheckMaxTurns();
  EXPECT_TRUE(m.stop);
  EXPECT_EQ(m.message, "Reached maximum number of turns (2). Stopping.");

  r.withheldStopReason = "prompt_too_long";
  auto w = r.TryRecoverWithheld();
  EXPECT_TRUE(w.handled);
  EXPECT_EQ(w.action, RecoveryAction::ReactiveCompact);
  r.withheldStopReason = "prompt_too_long";
  EXPECT_FALSE(r.TryRecoverWithheld().handled);
  r.withheldStopReason = "max_output_tokens";
  w = r.TryRecoverWithheld();
  EXPECT_TRUE(w.handled);
  EXPECT_EQ(w.action, RecoveryAction::Retry);
  EXPECT_EQ(r.withheldStopReason, "");
}

TEST(BudgetTracker, NoBudgetAlwaysGoesOnSilently) {
  BudgetTracker b(0, {});
  for (int i = 0; i < 10; i++) {
    auto d = b.Check(1000000);
    EXPECT_EQ(d.action, BudgetAction::GoOn);
    EXPECT_EQ(d.message, "");
  }
}

TEST(BudgetTracker, StopsAtNinetyPercentAndOnDiminishingReturns) {
  BudgetTracker full(10000, {});
  EXPECT_EQ(full.Check(9000).action, BudgetAction::Stop);
  BudgetTracker under(10000, {});
  auto d = under.Check(8999);
  EXPECT_EQ(d.action, BudgetAction::GoOn);
  EXPECT_EQ(d.message, "[SYSTEM] Token budget: 89% used (8999/10000 tokens). 1001 tokens remaining.");

  BudgetTracker dim(10000, {});
  EXPECT_EQ(dim.Check(1000).action, BudgetAction::GoOn);
  EXPECT_EQ(dim.Check(1200).action, BudgetAction::GoOn);
  EXPECT_EQ(dim.Check(1300).action, BudgetAction::Stop);
}

}  // namespace
}  // namespace solvaren::rationalizer
