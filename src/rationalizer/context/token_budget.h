// Per-run token budget of the turn loop: compares each answer's tokens with the governor's limit
// and detects diminishing returns. Without a governor the budget is 0 and every check says to go
// on without a message. One record per run; not shared, not locked.
#pragma once

#include <cstdint>
#include <string>

#include "util/context.h"

namespace solvaren::rationalizer {

enum class BudgetAction : int { GoOn = 0, Stop = 1 };

inline constexpr int64_t kBudgetStopPercent = 90;
inline constexpr int64_t kDiminishingDelta = 500;

struct BudgetDecision {
  BudgetAction action = BudgetAction::GoOn;
  std::string message;
};

class BudgetTracker {
 public:
  BudgetTracker(int64_t budget, util::TimePoint start) : budget(budget), startTime(start) {}
  // total: the current answer's input plus output tokens.
  BudgetDecision Check(int64_t total);

  int64_t budget = 0;
  int64_t checks = 0;
  int64_t lastDelta = 0;
  int64_t previousDelta = 0;
  int64_t lastTotal = 0;
  util::TimePoint startTime{};
  bool stopAll = false;
};

}  // namespace solvaren::rationalizer
