// The voice event forwarder: takes the service's events off the bus and hands the page its five
// voice events. Runs on one task (the bus's only reader) until its context ends or the bus is
// closed.
//
//   Armed, Listening            → "voice:state" "listening"
//   SpeechStarted               → "voice:state" "speaking"
//   Partial/FinalTranscript     → "voice:partial" text
//   SpeechEnded, ServerEndpoint → "voice:state" "finalizing"
//   FinalCommitted              → "voice:final" text, then "voice:state" "idle"
//   Cancelled                   → "voice:cancelled" null, then "voice:state" "idle"
//   Error                       → "voice:error" the error's text, then "voice:state" "idle"
//   ProviderSwitched            → nothing
// The first Error after a FinalCommitted is swallowed (the session's tear-down after its final
// transcript); an Armed or Listening event clears that mark too.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/json.h"
#include "voice/service.h"

namespace solvaren::voice {

inline constexpr const char* kPageVoiceState = "voice:state";
inline constexpr const char* kPageVoicePartial = "voice:partial";
inline constexpr const char* kPageVoiceFinal = "voice:final";
inline constexpr const char* kPageVoiceError = "voice:error";
inline constexpr const char* kPageVoiceCancelled = "voice:cancelled";

using EmitFunc = std::function<void(const char* name, const util::Json& payload)>;

// The mapping with its one piece of memory (the mark after a committed final transcript).
class EventForwarder {
 public:
  explicit EventForwarder(EmitFunc emit) : emit(std::move(emit)) {}
  void forward(const Event& e);

 private:
  EmitFunc emit;
  bool afterFinal = false;
};

// Forwards until ctx ends or the bus is closed and drained.
void runVoiceEventForwarder(const util::Context& ctx, EventBus& bus, const EmitFunc& emit);

}  // namespace solvaren::voice
