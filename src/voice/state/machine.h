// The push-to-talk state machine of one voice input session: the states from the key press to
// the committed transcript, the events that move between them, and one fixed transition table.
// Machine has no lock: its owner serialises access (the voice Service reads and applies it under
// its own lock). The transition callback runs on the thread that applied the event.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "util/error.h"

namespace solvaren::voice::state {

enum class State : int {
  Idle = 0,
  Arming = 1,
  Recording = 2,
  WaitingServerFinal = 3,
  Finalizing = 4,
  Committed = 5,
  Cancelled = 6,
  Error = 7,
};

enum class Event : int {
  SpaceDown = 0,
  DebounceElapsed = 1,
  OtherKey = 2,
  SpeechStarted = 3,
  SilenceDetected = 4,
  SpeechResumed = 5,
  ServerEndpoint = 6,
  ServerTimeout = 7,
  Cancel = 8,
  ProviderError = 9,
  Reset = 10,
};

// Arming, Recording, WaitingServerFinal and Finalizing.
bool IsActive(State s);
// Committed, Cancelled and Error.
bool IsTerminal(State s);
// The names as declared ("WaitingServerFinal", "SpaceDown"); "Unknown" for any other value.
std::string toString(State s);
std::string toString(Event e);

inline constexpr const char* kIllegalTransition = "voice/state: illegal transition";

class Machine {
 public:
  using Callback = std::function<void(State from, State to, Event ev)>;

  // The next state of the table. An illegal pair leaves the state as it is and fails with
  // "voice/state: illegal transition" (the state is then the unchanged one).
  std::pair<state::State, util::Status> Apply(Event ev);
  // Sets or replaces the callback, called after each transition that changes the state.
  void OnTransition(Callback cb) { onChange = std::move(cb); }
  // The current state (Idle at first).
  state::State State() const { return cur; }

 private:
  state::State cur = state::State::Idle;
  Callback onChange;
};

}  // namespace solvaren::voice::state
