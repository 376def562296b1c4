/*
 * Looks up every state change in one constant table and applies it to the machine's current state.
 * Apply hands the state and the event to the lookup, which answers nothing for an illegal pair, so
 * the state moves only through a table cell. The table and the name arrays are indexed by the
 * numeric values of the header's enums, so a new state or event needs its place in all of them and
 * in the two counts.
 */
#include "voice/state/machine.h"

#include <array>
#include <optional>

namespace solvaren::voice::state {

namespace {

constexpr int kStates = 8;
constexpr int kEvents = 11;
// Negative, so it can't be mistaken for a state's number.
constexpr int X = -1;  // illegal

// Row: current state; column: event (in declaration order); cell: the next state.
constexpr std::array<std::array<int, kEvents>, kStates> kTable = {{
    //  SpaceDown DebounceElapsed OtherKey SpeechStarted SilenceDetected SpeechResumed ServerEndpoint
    //  ServerTimeout Cancel ProviderError Reset
    {1, X, X, X, X, X, X, X, X, X, X},  // Idle
    {X, 2, 6, X, X, X, X, X, 6, 7, X},  // Arming
    {X, X, 6, 2, 3, X, 4, X, 6, 7, X},  // Recording
    {X, X, 6, X, X, 2, 4, 7, 6, 7, X},  // WaitingServerFinal
    {X, X, X, X, X, X, 5, X, 6, 7, X},  // Finalizing
    {X, X, X, X, X, X, X, X, X, X, 0},  // Committed
    {X, X, X, X, X, X, X, X, X, X, 0},  // Cancelled
    {X, X, X, X, X, X, X, X, X, X, 0},  // Error
}};

// The range check comes before the indexing, since an enum can hold an undeclared number.
// Recording (2) with SilenceDetected (4) reads cell 3, WaitingServerFinal.
std::optional<State> next(State s, Event e) {
  int si = static_cast<int>(s), ei = static_cast<int>(e);
  if (si < 0 || si >= kStates || ei < 0 || ei >= kEvents) return std::nullopt;
  int n = kTable[si][ei];
  if (n == X) return std::nullopt;
  return static_cast<State>(n);
}

}  // namespace

bool IsActive(State s) {
  return s == State::Arming || s == State::Recording || s == State::WaitingServerFinal || s == State::Finalizing;
}

bool IsTerminal(State s) { return s == State::Committed || s == State::Cancelled || s == State::Error; }

std::string toString(State s) {
  static constexpr const char* names[] = {"Idle",       "Arming",    "Recording", "WaitingServerFinal",
                                          "Finalizing", "Committed", "Cancelled", "Error"};
  int i = static_cast<int>(s);
  return i >= 0 && i < kStates ? names[i] : "Unknown";
}

std::string toString(Event e) {
  static constexpr const char* names[] = {"SpaceDown",     "DebounceElapsed", "OtherKey",       "SpeechStarted",
                                          "SilenceDetected", "SpeechResumed", "ServerEndpoint", "ServerTimeout",
                                          "Cancel",        "ProviderError",   "Reset"};
  int i = static_cast<int>(e);
  return i >= 0 && i < kEvents ? names[i] : "Unknown";
}

std::pair<state::State, util::Status> Machine::Apply(Event ev) {
  auto n = next(cur, ev);
  if (!n) return {cur, util::fail(kIllegalTransition)};
  state::State prev = cur;
  cur = *n;
  // Runs after the state is stored, so State() already answers the new one. Recording on
  // SpeechStarted stays Recording: that succeeds without a callback.
  if (onChange && prev != cur) onChange(prev, cur, ev);
  return {cur, {}};
}

}  // namespace solvaren::voice::state
