/*
 * Turns each bus event into the page's events through one switch, in the order the events arrive,
 * remembering only whether a final transcript was just committed.
 */
#include "voice/forwarder.h"

namespace solvaren::voice {

void EventForwarder::forward(const Event& e) {
  switch (e.Kind) {
    case EventKind::Armed:
    case EventKind::Listening:
      // A new session begins, so its first error must reach the page.
      afterFinal = false;
      emit(kPageVoiceState, "listening");
      return;
    case EventKind::SpeechStarted:
      emit(kPageVoiceState, "speaking");
      return;
    case EventKind::PartialTranscript:
    case EventKind::FinalTranscript:
      emit(kPageVoicePartial, e.Text);
      return;
    case EventKind::SpeechEnded:
    case EventKind::ServerEndpoint:
      emit(kPageVoiceState, "finalizing");
      return;
    case EventKind::FinalCommitted:
      emit(kPageVoiceFinal, e.Text);
      emit(kPageVoiceState, "idle");
      afterFinal = true;
      return;
    case EventKind::Cancelled:
      emit(kPageVoiceCancelled, nullptr);
      emit(kPageVoiceState, "idle");
      return;
    case EventKind::Error:
      // The mark is used up by one error: FinalCommitted, Error, Error shows the page the second
      // error only.
      if (afterFinal) {
        afterFinal = false;
        return;
      }
      // An error event without details still gives the page a text, an empty one.
      emit(kPageVoiceError, e.Err ? e.Err->message : std::string());
      emit(kPageVoiceState, "idle");
      return;
    case EventKind::ProviderSwitched:
      return;
  }
}

void runVoiceEventForwarder(const util::Context& ctx, EventBus& bus, const EmitFunc& emit) {
  EventForwarder f(emit);
  while (auto e = bus.Receive(ctx)) f.forward(*e);
}

}  // namespace solvaren::voice
