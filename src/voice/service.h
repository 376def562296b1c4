// The voice service: the shell of push-to-talk speech input. It holds the voice settings, the
// user's key and the speech-to-text relay's address, arms one recognition session at a time
// through a session factory, runs it on a task of its own and publishes what happens on a
// bounded event bus, which the window's forwarder turns into page events (forwarder.h).
// Recognition sessions come from a speech capture backend; this build carries none, so
// NewFromEnv's service is never started by the program (CaptureBackendError()).
//
// Lock: `mu` guards the key, the relay address, the factory, the generation, the running context,
// the machine and the active session. Finish and Cancel call the session's functions after
// releasing it; the runner task clears the active session under it when Run returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/channel.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/task.h"
#include "voice/state/machine.h"

namespace solvaren::voice {

inline constexpr const char* kCaptureBackendError = "voice: capture backend not compiled in this build";
inline constexpr const char* kBusyError = "voice: another session is already active";
// The relay's path on its host.
inline constexpr const char* kRelayPath = "/stt/v1/stream";
inline constexpr size_t kEventBusCapacity = 64;

// Whether a speech capture backend is part of this build: when not, the error to report.
std::optional<util::Error> CaptureBackendError();

// Settings: defaults, replaced by the SOLVAREN_VOICE_* environment.
struct VoiceConfig {
  bool Enabled = true;                   // SOLVAREN_VOICE_ENABLED: "0", "false", "no" turn it off
  int64_t SilenceMs = 0;                 // SOLVAREN_VOICE_SILENCE_MS
  int64_t MinHoldMs = 500;               // SOLVAREN_VOICE_MIN_HOLD_MS
  bool PartialsEnabled = true;           // no variable
  int64_t SampleRate = 16000;            // SOLVAREN_VOICE_SAMPLE_RATE
  std::string LanguageMode = "auto";     // SOLVAREN_VOICE_LANGUAGE_MODE
  std::string LanguageHint = "pt-BR";    // SOLVAREN_VOICE_LANGUAGE_HINT
  int64_t RelayBufferSize = 64;          // SOLVAREN_VOICE_RELAY_BUFFER
  int64_t ServerFinalTimeoutMs = 3000;   // SOLVAREN_VOICE_FINAL_TIMEOUT_MS
};

// An integer variable counts only when it is a decimal integer above zero; a text variable
// when it is not empty. lookup answers a variable's value, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
VoiceConfig ConfigFromEnv(const EnvLookup& lookup);
// The process environment.
EnvLookup processEnv();

enum class EventKind : int {
  Armed = 0,
  Listening = 1,
  SpeechStarted = 2,
  PartialTranscript = 3,
  FinalTranscript = 4,
  SpeechEnded = 5,
  ServerEndpoint = 6,
  FinalCommitted = 7,
  ProviderSwitched = 8,
  Cancelled = 9,
  Error = 10,
};
// The declared names; "Unknown" for any other value.
std::string toString(EventKind k);

struct Event {
  EventKind Kind = EventKind::Armed;
  int64_t Gen = 0;  // the session's generation
  std::string Text;
  std::string From, To, Reason;
  std::optional<util::Error> Err;
  std::optional<util::WallTime> Timestamp;
};

// A queue of events with room for kEventBusCapacity; publishing never waits: an event that
// finds the queue full is dropped. One reader (the forwarder).
class EventBus {
 public:
  explicit EventBus(std::shared_ptr<util::Clock> clock = util::Clock::real());
  // Stamps an event without a time with now; false when it was dropped (full or closed).
  bool Publish(Event e);
  // The next event; nullopt when ctx ended or the bus is closed and empty.
  std::optional<Event> Receive(const util::Context& ctx);
  void Close();

 private:
  std::shared_ptr<util::Clock> clock;
  util::Channel<Event> ch{kEventBusCapacity};
};

// One recognition session.
class SessionRunner {
 public:
  virtual ~SessionRunner() = default;
  // Ends once the session has ended.
  virtual util::Context Done() = 0;
  // Asks the session to stop capturing and deliver its final transcript.
  virtual void Finish() = 0;
  // Runs the session until it ends.
  virtual util::Status Run(const util::Context& ctx) = 0;
};

using SessionFactory = std::function<util::Result<std::shared_ptr<SessionRunner>>(
    const util::Context& ctx, int64_t gen, const std::string& lang)>;
using LangFunc = std::function<std::string()>;

// The relay address for a gateway endpoint: the build's default (secure WebSocket on the
// product site's host) for an empty or malformed endpoint and for the product site's own hosts;
// otherwise "ws" (for exactly "http") or "wss", the endpoint's host and port, and kRelayPath.
std::string RelayURLFromEndpoint(const std::string& endpoint);
const std::string& DefaultRelayURL();

class Service {
 public:
  Service(VoiceConfig cfg, LangFunc getLang, std::shared_ptr<util::Clock> clock = util::Clock::real());
  // Cancels the running context and joins the runner tasks.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetCredentials(const std::string& apiKey, const std::string& endpoint);
  void SetSessionFactory(SessionFactory factory);
  std::string APIKey();
  std::string RelayURL();
  VoiceConfig Config() const { return cfg; }

  // Derives the running context from ctx; always succeeds.
  util::Status Start(const util::Context& ctx);
  // Cancels the running context, waits for the active session to end, closes the bus.
  util::Status Stop();
  EventBus& Events() { return bus; }

  // Recording while a session is active, otherwise the machine's state.
  state::State State();
  bool IsActive();
  // Arms a new session: fails with kBusyError while one is active, with kCaptureBackendError
  // when not started or without a factory, or with the factory's error.
  util::Status Arm();
  // Asks the active session for its final transcript (cancels it when it has no finish).
  void Finish();
  // Cancels the active session.
  void Cancel();
  // The language tag for the next session: the hint when the mode is exactly "fixed",
  // otherwise "pt-BR" for the language "pt" and "en-US" for any other.
  std::string Language();

 private:
  struct Active {
    int64_t gen = 0;
    std::function<void()> cancel;
    std::function<void()> finish;
    util::Context done;
  };

  const VoiceConfig cfg;
  LangFunc getLang;
  std::shared_ptr<util::Clock> clock;
  EventBus bus;

  std::mutex mu;
  std::string apiKey;
  std::string relayURL;
  SessionFactory factory;
  int64_t gen = 0;
  state::Machine machine;
  std::optional<util::Context> parentCtx;
  std::function<void()> parentCancel;
  std::optional<Active> active;

  util::TaskGroup runners;  // one task per armed session
};

// The service from the defaults and the environment; with voice switched off
// (SOLVAREN_VOICE_ENABLED) no service and kCaptureBackendError.
util::Result<std::shared_ptr<Service>> NewFromEnv(LangFunc getLang, const EnvLookup& lookup = processEnv());

}  // namespace solvaren::voice
