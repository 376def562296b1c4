// The voice package: the push-to-talk state machine, the settings from the environment, the
// relay address, the bounded event bus, the service's sessions and the forwarder's page events.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/site.h"
#include "fakes/scripted_voice/scripted_voice.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "voice/forwarder.h"
#include "voice/service.h"
#include "voice/state/machine.h"

namespace solvaren::voice {
namespace {

// Every test of this binary runs with HOME in a scratch folder: the service writes its debug log
// under ~/.solvaren.
class HomeEnvironment : public ::testing::Environment {
 public:
  // The last argument makes setenv replace a HOME that is already set; without it the log would
  // land in the real home folder.
  void SetUp() override { ::setenv("HOME", home.path.c_str(), 1); }
  testing::ScratchDir home;
};
// Registers the environment once, through the static local, and hands out its folder. GoogleTest
// takes ownership of the environment and deletes it itself, so nothing here may free it.
testing::ScratchDir* scratchHome() {
  static auto* env = static_cast<HomeEnvironment*>(::testing::AddGlobalTestEnvironment(new HomeEnvironment));
  return &env->home;
}
// Initialising this at namespace scope registers the environment before main runs the tests, which
// GoogleTest needs for SetUp to be called. Tests also read the log file through it.
const auto* const kHome = scratchHome();

using state::Machine;
using S = state::State;
using E = state::Event;

// ---- the state machine ----

TEST(VoiceState, TheSixEventWalkReturnsToIdleCallingBackForEachStep) {
  Machine m;
  std::vector<std::tuple<S, S, E>> calls;
  m.OnTransition([&](S from, S to, E ev) { calls.emplace_back(from, to, ev); });
  // ServerEndpoint appears twice on purpose: the first moves WaitingServerFinal to Finalizing, the
  // second moves Finalizing to Committed.
  const std::vector<std::pair<E, S>> walk = {
      {E::SpaceDown, S::Arming},         {E::DebounceElapsed, S::Recording}, {E::SilenceDetected, S::WaitingServerFinal},
      {E::ServerEndpoint, S::Finalizing}, {E::ServerEndpoint, S::Committed}, {E::Reset, S::Idle},
  };
  // prev trails the walk by one step, so each expected call is the state left, the state entered
  // and the event; the second one is (Arming, Recording, DebounceElapsed).
  S prev = S::Idle;
  std::vector<std::tuple<S, S, E>> want;
  for (auto [ev, next] : walk) {
    auto [got, st] = m.Apply(ev);
    EXPECT_TRUE(st) << state::toString(ev);
    EXPECT_EQ(got, next) << state::toString(ev);
    want.emplace_back(prev, next, ev);
    prev = next;
  }
  EXPECT_EQ(m.State(), S::Idle);
  EXPECT_EQ(calls, want);
  EXPECT_EQ(calls.size(), 6u);
}

TEST(VoiceState, IllegalTransitionsLeaveTheStateAndFail) {
  struct Case {
    std::vector<E> before;
    E ev;
    S stays;
  };
  // Each case is a prefix of legal events, the event to refuse, and the state that must survive
  // it. In the first, ServerEndpoint takes Recording straight to Finalizing, where OtherKey no
  // longer cancels. Reset in Idle is an error rather than a no-op, and a Cancelled machine does
  // not accept SpaceDown.
  const std::vector<Case> cases = {
      {{E::SpaceDown, E::DebounceElapsed, E::ServerEndpoint}, E::OtherKey, S::Finalizing},
      {{}, E::Reset, S::Idle},
      {{E::SpaceDown, E::DebounceElapsed}, E::ServerTimeout, S::Recording},
      {{E::SpaceDown, E::Cancel}, E::SpaceDown, S::Cancelled},
  };
  for (const auto& c : cases) {
    Machine m;
    for (E e : c.before) ASSERT_TRUE(m.Apply(e).second);
    int calls = 0;
    // Registered after the prefix has been applied, so the count covers the refused event alone.
    m.OnTransition([&](S, S, E) { ++calls; });
    auto [got, st] = m.Apply(c.ev);
    ASSERT_FALSE(st) << state::toString(c.ev);
    EXPECT_EQ(st.error().message, "voice/state: illegal transition");
    EXPECT_EQ(got, c.stays);
    EXPECT_EQ(m.State(), c.stays);
    EXPECT_EQ(calls, 0);
  }
}

TEST(VoiceState, OtherKeyCancelsBeforeFinalizingAndServerTimeoutOnlyWhileWaiting) {
  // The three prefixes leave the machine in Arming, Recording and WaitingServerFinal, the states
  // from which OtherKey still cancels.
  for (auto path : std::vector<std::vector<E>>{{E::SpaceDown},
                                               {E::SpaceDown, E::DebounceElapsed},
                                               {E::SpaceDown, E::DebounceElapsed, E::SilenceDetected}}) {
    Machine m;
    for (E e : path) ASSERT_TRUE(m.Apply(e).second);
    EXPECT_EQ(m.Apply(E::OtherKey).first, S::Cancelled);
  }
  Machine m;
  for (E e : {E::SpaceDown, E::DebounceElapsed, E::SilenceDetected}) ASSERT_TRUE(m.Apply(e).second);
  // The same event is refused in Recording by the test above; here, one step later, it leads to
  // Error.
  EXPECT_EQ(m.Apply(E::ServerTimeout).first, S::Error);
}

TEST(VoiceState, ASelfTransitionCallsNoCallback) {
  Machine m;
  int calls = 0;
  ASSERT_TRUE(m.Apply(E::SpaceDown).second);
  ASSERT_TRUE(m.Apply(E::DebounceElapsed).second);
  // The callback goes in after the two steps that do change the state; registered earlier it would
  // count 2.
  m.OnTransition([&](S, S, E) { ++calls; });
  // SpeechStarted is legal while Recording but leaves the state as it is, so Apply reports success
  // and there is no change to announce.
  auto [got, st] = m.Apply(E::SpeechStarted);
  EXPECT_TRUE(st);
  EXPECT_EQ(got, S::Recording);
  EXPECT_EQ(calls, 0);
}

TEST(VoiceState, NamesAndKinds) {
  EXPECT_EQ(state::toString(S::WaitingServerFinal), "WaitingServerFinal");
  // The out-of-range casts check that a value without a name gives "Unknown" instead of failing.
  EXPECT_EQ(state::toString(static_cast<S>(8)), "Unknown");
  EXPECT_EQ(state::toString(E::SpaceDown), "SpaceDown");
  EXPECT_EQ(state::toString(static_cast<E>(11)), "Unknown");
  EXPECT_EQ(toString(EventKind::FinalCommitted), "FinalCommitted");
  EXPECT_EQ(toString(static_cast<EventKind>(11)), "Unknown");
  for (S s : {S::Arming, S::Recording, S::WaitingServerFinal, S::Finalizing}) EXPECT_TRUE(state::IsActive(s));
  for (S s : {S::Idle, S::Committed, S::Cancelled, S::Error}) EXPECT_FALSE(state::IsActive(s));
  for (S s : {S::Committed, S::Cancelled, S::Error}) EXPECT_TRUE(state::IsTerminal(s));
  // Idle is neither active nor terminal, so IsTerminal is not simply the opposite of IsActive.
  EXPECT_FALSE(state::IsTerminal(S::Idle));
}

// ---- settings ----

EnvLookup env(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup stays valid after env returns. An absent name
  // gives nullopt and a name set to "" gives an empty string, a difference the settings tests rely
  // on.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(VoiceConfig, DefaultsWithAnEmptyEnvironment) {
  auto c = ConfigFromEnv(env({}));
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.SilenceMs, 0);
  EXPECT_EQ(c.MinHoldMs, 500);
  EXPECT_TRUE(c.PartialsEnabled);
  EXPECT_EQ(c.SampleRate, 16000);
  EXPECT_EQ(c.LanguageMode, "auto");
  EXPECT_EQ(c.LanguageHint, "pt-BR");
  EXPECT_EQ(c.RelayBufferSize, 64);
  EXPECT_EQ(c.ServerFinalTimeoutMs, 3000);
}

TEST(VoiceConfig, OnlyPositiveDecimalIntegersReplaceADefault) {
  // The whole text has to be a number above zero: "44100x" is not cut to 44100, and "0" and "-5"
  // fall back to 16000 like plain garbage.
  for (auto [value, want] : std::vector<std::pair<std::string, int64_t>>{
           {"0", 16000}, {"-5", 16000}, {"abc", 16000}, {"", 16000}, {"44100x", 16000}, {"48000", 48000}}) {
    EXPECT_EQ(ConfigFromEnv(env({{"SOLVAREN_VOICE_SAMPLE_RATE", value}})).SampleRate, want) << value;
  }
  auto c = ConfigFromEnv(env({{"SOLVAREN_VOICE_SILENCE_MS", "700"},
                              {"SOLVAREN_VOICE_MIN_HOLD_MS", "250"},
                              {"SOLVAREN_VOICE_RELAY_BUFFER", "8"},
                              {"SOLVAREN_VOICE_FINAL_TIMEOUT_MS", "1200"},
                              {"SOLVAREN_VOICE_LANGUAGE_MODE", "fixed"},
                              {"SOLVAREN_VOICE_LANGUAGE_HINT", ""}}));
  EXPECT_EQ(std::tuple(c.SilenceMs, c.MinHoldMs, c.RelayBufferSize, c.ServerFinalTimeoutMs),
            std::tuple(int64_t{700}, int64_t{250}, int64_t{8}, int64_t{1200}));
  EXPECT_EQ(c.LanguageMode, "fixed");
  EXPECT_EQ(c.LanguageHint, "pt-BR") << "an empty text variable keeps the default";
}

TEST(VoiceConfig, EnabledIsSwitchedOffOnlyByExactWords) {
  // The comparison is exact and case-sensitive, so "False", "NO" and "off" leave the service
  // enabled, as does an empty value.
  for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
           {"false", false}, {"0", false}, {"no", false}, {"False", true}, {"NO", true}, {"off", true}, {"", true}}) {
    auto svc = NewFromEnv(nullptr, env({{"SOLVAREN_VOICE_ENABLED", value}}));
    EXPECT_EQ(svc.has_value(), on) << value;
    if (!svc) {
      // Switching voice off gives the same message as arming without a session factory, so the
      // text does not tell the two apart.
      EXPECT_EQ(svc.error().message, "voice: capture backend not compiled in this build");
    }
  }
}

TEST(VoiceService, LanguageTag) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string lang;
    std::string want;
  };
  // Outside fixed mode only the exact word "pt" gives pt-BR; even "pt-BR" falls to en-US. In fixed
  // mode the language function has no say and the hint is returned, here its default pt-BR.
  for (const auto& c : std::vector<Case>{{{}, "pt", "pt-BR"},
                                         {{}, "en", "en-US"},
                                         {{}, "pt-BR", "en-US"},
                                         {{{"SOLVAREN_VOICE_LANGUAGE_MODE", "fixed"}}, "en", "pt-BR"},
                                         {{{"SOLVAREN_VOICE_LANGUAGE_MODE", "Fixed"}}, "pt", "pt-BR"}}) {
    auto svc = NewFromEnv([l = c.lang] { return l; }, env(c.vars));
    ASSERT_TRUE(svc);
    EXPECT_EQ((*svc)->Language(), c.want) << c.lang;
  }
  // Building the config directly skips the rule in ConfigFromEnv that an empty hint keeps the
  // default, so fixed mode returns the empty hint unchanged.
  Service fixedEmpty([] { VoiceConfig v; v.LanguageMode = "fixed"; v.LanguageHint = ""; return v; }(), nullptr);
  EXPECT_EQ(fixedEmpty.Language(), "");
  Service noLang(VoiceConfig{}, nullptr);
  EXPECT_EQ(noLang.Language(), "en-US") << "without a language function the language is en";
}

// ---- the relay address ----

TEST(VoiceRelay, AddressFromTheEndpoint) {
  const std::string def = "wss://" + config::ProductSiteHost() + "/stt/v1/stream";
  // The host and port are kept, the path is replaced and the scheme is chosen anew: only lowercase
  // http gives ws, while HTTP and ftp give wss. Text without a host falls back to the default
  // address, and the product's api host maps to the product site itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8080/x", "ws://localhost:8080/stt/v1/stream"},
      {"https://gw.example.org/api/v1", "wss://gw.example.org/stt/v1/stream"},
      {"HTTP://localhost:8080", "wss://localhost:8080/stt/v1/stream"},
      {"ftp://relay.example.org", "wss://relay.example.org/stt/v1/stream"},
      {"", def},
      {"no scheme at all", def},
      {"http://", def},
      {"https://api." + config::ProductSiteHost() + "/v1", def},
      {config::ProductSite() + "/api", def},
  };
  for (const auto& [endpoint, want] : cases) EXPECT_EQ(RelayURLFromEndpoint(endpoint), want) << endpoint;
}

TEST(VoiceRelay, CredentialsKeepTheKeyAndTheDerivedAddressAndLogOnlyTheKeysLength) {
  Service svc(VoiceConfig{}, nullptr);
  svc.SetCredentials("sk-voice-secret", "http://127.0.0.1:9000/api");
  EXPECT_EQ(svc.APIKey(), "sk-voice-secret");
  EXPECT_EQ(svc.RelayURL(), "ws://127.0.0.1:9000/stt/v1/stream");

  // Other tests of this binary share the scratch home, so the log is searched for the expected
  // pieces rather than compared whole.
  std::string log = kHome->read(".solvaren/voice-debug.log");
  EXPECT_NE(log.find("════ voice-debug session start: "), std::string::npos) << log;
  // The key "sk-voice-secret" has 15 characters, which is the length the log line shows.
  EXPECT_NE(log.find(" [voice] SetCredentials: apiKeyLen=15 endpoint=\"http://127.0.0.1:9000/api\" resolved "
                     "relayURL=\"ws://127.0.0.1:9000/stt/v1/stream\"\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("sk-voice-secret"), std::string::npos) << "the key itself is never written";
  EXPECT_EQ(kHome->mode(".solvaren/voice-debug.log"), 0644u);
}

// ---- the bus ----

TEST(VoiceBus, The65thEventIsDroppedWhileNobodyReads) {
  EventBus bus;
  for (int i = 1; i <= 64; ++i) {
    Event e;
    e.Gen = i;
    ASSERT_TRUE(bus.Publish(e)) << i;
  }
  Event extra;
  extra.Gen = 65;
  // A full bus refuses the new event at once instead of blocking the publisher or pushing out an
  // older one; the read below therefore ends with 64, not 65.
  EXPECT_FALSE(bus.Publish(extra));
  // Closing keeps the buffered events readable and lets Receive come back empty after the last
  // one. Without it the loop below would wait forever, since the background context never ends.
  bus.Close();
  std::vector<int64_t> gens;
  while (auto e = bus.Receive(util::Context::background())) {
    gens.push_back(e->Gen);
    EXPECT_TRUE(e->Timestamp.has_value()) << "published events are stamped";
  }
  ASSERT_EQ(gens.size(), 64u);
  EXPECT_EQ(gens.front(), 1);
  EXPECT_EQ(gens.back(), 64);
}

// ---- sessions ----

std::vector<EventKind> drainKinds(Service& svc) {
  std::vector<EventKind> kinds;
  // Call this after Stop, which closes the bus and so ends the loop as soon as the buffer is
  // empty. On an open bus the loop would only end when the five seconds run out.
  auto [ctx, cancel] = util::Context::withTimeout(util::Context::background(), std::chrono::seconds(5));
  while (auto e = svc.Events().Receive(ctx)) kinds.push_back(e->Kind);
  cancel();
  return kinds;
}

TEST(VoiceService, ArmNeedsAStartedServiceWithAFactory) {
  auto svc = std::make_shared<Service>(VoiceConfig{}, nullptr);
  // The missing factory is reported even before Start. Start itself succeeds without one, so the
  // second Arm fails with the same message.
  auto st = svc->Arm();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "voice: capture backend not compiled in this build");
  ASSERT_TRUE(svc->Start(util::Context::background()));
  st = svc->Arm();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "voice: capture backend not compiled in this build");
  EXPECT_FALSE(svc->IsActive());
  EXPECT_EQ(svc->State(), S::Idle);
  svc->Finish();  // nothing to finish or cancel
  svc->Cancel();
  EXPECT_TRUE(svc->Stop());
}

TEST(VoiceService, ASessionRunsOnceAtATimeAndFinishesWithItsFinalText) {
  auto svc = std::make_shared<Service>(VoiceConfig{}, nullptr);
  // The script holds the partial texts, the final text and an error for the factory to fail with;
  // an empty error lets the session start.
  svc->SetSessionFactory(fakes::ScriptedSessionFactory(svc, {{"hel", "hello"}, "hello there", ""}));
  ASSERT_TRUE(svc->Start(util::Context::background()));
  ASSERT_TRUE(svc->Arm());
  EXPECT_TRUE(svc->IsActive());
  EXPECT_EQ(svc->State(), S::Recording);
  // The refused second Arm must leave the running session alone: it still finishes below with its
  // own final text.
  auto busy = svc->Arm();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "voice: another session is already active");
  svc->Finish();
  // The runner clears the active session once Run has returned.
  testing::eventually([&] { return !svc->IsActive(); });
  EXPECT_FALSE(svc->IsActive());
  // Stop has to come before the drain because it closes the bus.
  ASSERT_TRUE(svc->Stop());
  auto kinds = drainKinds(*svc);
  // The multiset compares how often each kind occurs, not the order: one PartialTranscript for
  // "hel" and one for "hello". Only the place of FinalCommitted at the end is checked separately.
  std::multiset<EventKind> got(kinds.begin(), kinds.end());
  EXPECT_EQ(got, (std::multiset<EventKind>{EventKind::Armed, EventKind::Listening, EventKind::SpeechStarted,
                                           EventKind::PartialTranscript, EventKind::PartialTranscript,
                                           EventKind::SpeechEnded, EventKind::FinalCommitted}));
  EXPECT_EQ(kinds.back(), EventKind::FinalCommitted);
}

TEST(VoiceService, CancelAndStopEndTheSession) {
  auto svc = std::make_shared<Service>(VoiceConfig{}, nullptr);
  svc->SetSessionFactory(fakes::ScriptedSessionFactory(svc, {{}, "unused", ""}));
  ASSERT_TRUE(svc->Start(util::Context::background()));
  ASSERT_TRUE(svc->Arm());
  svc->Cancel();
  // Cancel does not promise that the session is gone when it returns, so the test waits before it
  // arms again; Arm refuses while a session is active.
  testing::eventually([&] { return !svc->IsActive(); });
  EXPECT_FALSE(svc->IsActive());
  // A new session after the cancelled one; Stop waits for it to end and closes the bus.
  ASSERT_TRUE(svc->Arm());
  ASSERT_TRUE(svc->Stop());
  EXPECT_FALSE(svc->IsActive());
  auto kinds = drainKinds(*svc);
  // One Cancelled comes from the explicit Cancel and one from Stop ending the second session,
  // which shows that Stop publishes the ending before it closes the bus.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::Cancelled), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::Armed), 2);
}

TEST(VoiceService, AFailingFactoryPublishesItsError) {
  auto svc = std::make_shared<Service>(VoiceConfig{}, nullptr);
  // With an error text in the script the factory fails. Arm returns that error to its caller and
  // also publishes it, so listeners on the bus learn of it too.
  svc->SetSessionFactory(fakes::ScriptedSessionFactory(svc, {{}, "", "microphone busy"}));
  ASSERT_TRUE(svc->Start(util::Context::background()));
  auto st = svc->Arm();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "microphone busy");
  EXPECT_FALSE(svc->IsActive());
  ASSERT_TRUE(svc->Stop());
  // The event was buffered before Stop closed the bus and can still be read.
  auto e = svc->Events().Receive(util::Context::background());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, EventKind::Error);
  // The failed attempt still used up generation 1.
  EXPECT_EQ(e->Gen, 1);
  ASSERT_TRUE(e->Err);
  EXPECT_EQ(e->Err->message, "microphone busy");
}

// ---- the forwarder ----

Event ev(EventKind k, std::string text = "", std::optional<std::string> err = std::nullopt) {
  Event e;
  e.Kind = k;
  e.Text = std::move(text);
  // Err stays unset when no text is given, which differs from an error with an empty message; the
  // forwarder turns the unset one into the payload "".
  if (err) e.Err = util::Error(*err);
  return e;
}

using Emitted = std::vector<std::pair<std::string, util::Json>>;

Emitted forwardAll(const std::vector<Event>& events) {
  Emitted out;
  // One forwarder handles the whole list because it remembers a final transcript from one event to
  // the next; a new one for each event would lose that mark.
  EventForwarder f([&](const char* name, const util::Json& payload) { out.emplace_back(name, payload); });
  for (const auto& e : events) f.forward(e);
  return out;
}

TEST(VoiceForwarder, EachKindBecomesItsPageEvents) {
  // FinalTranscript is still shown as a partial; only FinalCommitted produces voice:final. Kinds
  // that end a session emit their result first and then the idle state, so the page has the
  // outcome before it goes idle. ProviderSwitched emits nothing.
  const std::vector<std::pair<Event, Emitted>> cases = {
      {ev(EventKind::Armed), {{"voice:state", "listening"}}},
      {ev(EventKind::Listening), {{"voice:state", "listening"}}},
      {ev(EventKind::SpeechStarted), {{"voice:state", "speaking"}}},
      {ev(EventKind::PartialTranscript, "hel"), {{"voice:partial", "hel"}}},
      {ev(EventKind::FinalTranscript, "hello"), {{"voice:partial", "hello"}}},
      {ev(EventKind::SpeechEnded), {{"voice:state", "finalizing"}}},
      {ev(EventKind::ServerEndpoint), {{"voice:state", "finalizing"}}},
      {ev(EventKind::FinalCommitted, "hello"), {{"voice:final", "hello"}, {"voice:state", "idle"}}},
      {ev(EventKind::Cancelled), {{"voice:cancelled", nullptr}, {"voice:state", "idle"}}},
      {ev(EventKind::Error, "", "relay closed"), {{"voice:error", "relay closed"}, {"voice:state", "idle"}}},
      {ev(EventKind::Error), {{"voice:error", ""}, {"voice:state", "idle"}}},
      {ev(EventKind::ProviderSwitched), {}},
  };
  // Each case gets a new forwarder, so the mark left by FinalCommitted cannot swallow the error of
  // a later case.
  for (const auto& [e, want] : cases) EXPECT_EQ(forwardAll({e}), want) << toString(e.Kind);
}

TEST(VoiceForwarder, TheErrorRightAfterAFinalTranscriptIsSwallowedOnce) {
  // The first error is dropped whole, without even an idle state, and uses up the mark. The second
  // is emitted as usual, which makes four page events: two from the final transcript and two from
  // this error.
  auto out = forwardAll({ev(EventKind::FinalCommitted, "done"), ev(EventKind::Error, "", "socket closed"),
                         ev(EventKind::Error, "", "second")});
  EXPECT_EQ(out, (Emitted{{"voice:final", "done"},
                          {"voice:state", "idle"},
                          {"voice:error", "second"},
                          {"voice:state", "idle"}}));
  // A new session (Armed) clears the mark: its error is shown.
  out = forwardAll({ev(EventKind::FinalCommitted, "done"), ev(EventKind::Armed), ev(EventKind::Error, "", "no mic")});
  // The five are final, idle, listening, error and idle, which puts the error at index 3.
  EXPECT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3], (std::pair<std::string, util::Json>{"voice:error", "no mic"}));
}

TEST(VoiceForwarder, RunsUntilTheBusClosesOrTheContextEnds) {
  EventBus bus;
  bus.Publish(ev(EventKind::Listening));
  bus.Publish(ev(EventKind::PartialTranscript, "a"));
  // Closed before the forwarder runs, so on this same thread it forwards the two waiting events
  // and returns.
  bus.Close();
  Emitted out;
  runVoiceEventForwarder(util::Context::background(), bus,
                         [&](const char* name, const util::Json& payload) { out.emplace_back(name, payload); });
  EXPECT_EQ(out, (Emitted{{"voice:state", "listening"}, {"voice:partial", "a"}}));

  EventBus open;
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // The context must end before the call below: this bus is never closed and holds nothing, so
  // with a live context the forwarder would not return.
  cancel();
  runVoiceEventForwarder(ctx, open, [&](const char*, const util::Json&) { ADD_FAILURE() << "nothing to forward"; });
}

}  // namespace
}  // namespace solvaren::voice
