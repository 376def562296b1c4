// Per-run bookkeeping of the turn loop for answers cut at the model's output limit: one retry
// with a raised limit, then up to three "continue" nudges per stretch between tool turns, then
// exhaustion. Also a turn limit and a withheld-stop recovery that the window never feeds.
// One record per run; not shared, not locked, not stored.
#pragma once

#include <cstdint>
#include <string>

namespace solvaren::rationalizer {

enum class RecoveryAction : int { Retry = 0, Continue = 1, ReactiveCompact = 2, Exhausted = 3 };

inline constexpr int64_t kDefaultOutputLimit = 32000;
inline constexpr int64_t kEscalatedOutputLimit = 64000;
inline constexpr int64_t kMaxOutputNudges = 3;
inline constexpr const char* kOutputLimitNudge =
    "[SYSTEM] Output token limit hit. Resume directly from where you stopped — no apology, no recap, just "
    "continue the work.";

struct RecoveryDecision {
  RecoveryAction action = RecoveryAction::Exhausted;
  std::string nudge;
};

struct WithheldDecision {
  bool handled = false;
  RecoveryAction action = RecoveryAction::Exhausted;
  std::string nudge;
};

struct MaxTurnsDecision {
  bool stop = false;
  std::string message;
};

class RecoveryState {
 public:
  RecoveryDecision HandleMaxOutputTokens();
  MaxTurnsDecision CheckMaxTurns();
  WithheldDecision TryRecoverWithheld();
  // After every tool turn: a fresh stretch (turn limit, turns counted and the reactive mark stay).
  void Reset();

  int64_t nudgesGiven = 0;
  bool escalated = false;
  int64_t outputLimit = kDefaultOutputLimit;
  bool reactiveCompactTried = false;
  int64_t turnLimit = 0;  // 0: no limit
  int64_t turnsCounted = 0;
  std::string withheldStopReason;  // "prompt_too_long" or "max_output_tokens"
  std::string lastError;
};

}  // namespace solvaren::rationalizer
