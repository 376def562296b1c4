/*
 * Decides how the turn loop goes on after an answer was cut short or withheld, and when it must
 * stop. The counters and flags in the record carry the progress, so the outcome depends on how
 * often a method was called before. TryRecoverWithheld passes output-limit stops to
 * HandleMaxOutputTokens and so uses up the same attempts.
 */
#include "rationalizer/context/recovery.h"

#include <fmt/format.h>

#include "util/log.h"

namespace solvaren::rationalizer {

// Without a Reset in between, the first call returns Retry at 64000, the next three return
// Continue at 32000 with a nudge, and the fifth returns Exhausted.
RecoveryDecision RecoveryState::HandleMaxOutputTokens() {
  if (!escalated) {
    escalated = true;
    outputLimit = kEscalatedOutputLimit;
    util::logf("[recovery] max_output_tokens escalated to {}", kEscalatedOutputLimit);
    return {RecoveryAction::Retry, ""};
  }
  if (nudgesGiven >= kMaxOutputNudges) {
    util::logf("[recovery] max_output recovery exhausted after {} attempts", nudgesGiven);
    return {RecoveryAction::Exhausted, ""};
  }
  nudgesGiven++;
  outputLimit = kDefaultOutputLimit;
  util::logf("[recovery] max_output recovery attempt {}/{}", nudgesGiven, kMaxOutputNudges);
  return {RecoveryAction::Continue, kOutputLimitNudge};
}

MaxTurnsDecision RecoveryState::CheckMaxTurns() {
  if (turnLimit <= 0) return {};
  turnsCounted++;
  // The count rises before the test: with a limit of 5, five calls pass and the sixth stops.
  if (turnsCounted > turnLimit) {
    util::logf("[recovery] max_turns exceeded: {}/{}", turnsCounted, turnLimit);
    return {true, fmt::format("Reached maximum number of turns ({}). Stopping.", turnLimit)};
  }
  return {};
}

WithheldDecision RecoveryState::TryRecoverWithheld() {
  if (withheldStopReason == "prompt_too_long" && !reactiveCompactTried) {
    reactiveCompactTried = true;
    withheldStopReason.clear();
    util::logf("[recovery] attempting reactive compact for prompt_too_long");
    return {true, RecoveryAction::ReactiveCompact, ""};
  }
  if (withheldStopReason == "max_output_tokens") {
    auto d = HandleMaxOutputTokens();
    if (d.action != RecoveryAction::Exhausted) {
      withheldStopReason.clear();
      return {true, d.action, d.nudge};
    }
  }
  // On exhaustion the stop reason is left set, unlike on the handled paths.
  return {false, RecoveryAction::Exhausted, ""};
}

void RecoveryState::Reset() {
  nudgesGiven = 0;
  escalated = false;
  outputLimit = kDefaultOutputLimit;
  withheldStopReason.clear();
  lastError.clear();
}

}  // namespace solvaren::rationalizer
