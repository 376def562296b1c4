/*
 * Keeps at most one voice session on record, runs it on a task of its own and reports through the
 * event bus; the settings and the relay address are worked out here too. Start supplies the parent
 * context and must come before Arm, which has the factory build a session, records it in active
 * and spawns its run. Finish, Cancel and the destructor copy callbacks out of that record under mu
 * and call them after releasing it. When a run returns, its task clears the record, and only then
 * can Arm succeed again, unless Stop dropped the record earlier.
 */
#include "voice/service.h"

#include <charconv>
#include <cstdlib>

#include "config/site.h"
#include "util/gofmt.h"
#include "util/http.h"
#include "voice/debug_log.h"

namespace solvaren::voice {

std::optional<util::Error> CaptureBackendError() { return util::Error(kCaptureBackendError); }

// ---- settings ----

namespace {

// The field keeps its default unless the whole text is an integer above zero: "300" is taken; "0",
// "-5" and "300ms" are ignored without an error.
void positiveInt(const EnvLookup& lookup, const char* name, int64_t& field) {
  auto v = lookup(name);
  if (!v || v->empty()) return;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n <= 0) return;
  field = n;
}

void nonEmptyText(const EnvLookup& lookup, const char* name, std::string& field) {
  if (auto v = lookup(name); v && !v->empty()) field = *v;
}

}  // namespace

EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
  };
}

VoiceConfig ConfigFromEnv(const EnvLookup& lookup) {
  VoiceConfig c;
  // Only these exact spellings switch voice off; another text, "False" included, leaves the
  // default.
  if (auto v = lookup("SOLVAREN_VOICE_ENABLED"); v && (*v == "0" || *v == "false" || *v == "no")) c.Enabled = false;
  positiveInt(lookup, "SOLVAREN_VOICE_SILENCE_MS", c.SilenceMs);
  positiveInt(lookup, "SOLVAREN_VOICE_MIN_HOLD_MS", c.MinHoldMs);
  positiveInt(lookup, "SOLVAREN_VOICE_SAMPLE_RATE", c.SampleRate);
  nonEmptyText(lookup, "SOLVAREN_VOICE_LANGUAGE_MODE", c.LanguageMode);
  nonEmptyText(lookup, "SOLVAREN_VOICE_LANGUAGE_HINT", c.LanguageHint);
  positiveInt(lookup, "SOLVAREN_VOICE_RELAY_BUFFER", c.RelayBufferSize);
  positiveInt(lookup, "SOLVAREN_VOICE_FINAL_TIMEOUT_MS", c.ServerFinalTimeoutMs);
  return c;
}

std::string toString(EventKind k) {
  // Indexed by the kind's number: the names must stay in the enum's order, with Error last because
  // the range test ends there.
  static constexpr const char* names[] = {"Armed",          "Listening",      "SpeechStarted",    "PartialTranscript",
                                          "FinalTranscript", "SpeechEnded",   "ServerEndpoint",   "FinalCommitted",
                                          "ProviderSwitched", "Cancelled",    "Error"};
  int i = static_cast<int>(k);
  return i >= 0 && i <= static_cast<int>(EventKind::Error) ? names[i] : "Unknown";
}

// ---- the bus ----

EventBus::EventBus(std::shared_ptr<util::Clock> c) : clock(c ? std::move(c) : util::Clock::real()) {}

bool EventBus::Publish(Event e) {
  // A time the publisher set is kept.
  if (!e.Timestamp) e.Timestamp = clock->now();
  return ch.trySend(std::move(e));
}

std::optional<Event> EventBus::Receive(const util::Context& ctx) { return ch.recv(ctx); }

void EventBus::Close() { ch.close(); }

// ---- the relay address ----

const std::string& DefaultRelayURL() {
  // Built once, on the first call, so the reference stays valid for later callers.
  static const std::string u = "wss://" + config::ProductSiteHost() + kRelayPath;
  return u;
}

std::string RelayURLFromEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return DefaultRelayURL();
  auto u = util::parseUrl(endpoint);
  if (!u || u->host.empty()) {
    debugf("[voice] sttURLFromEndpoint: malformed endpoint {}, using default", util::quote(endpoint));
    return DefaultRelayURL();
  }
  const std::string& baseHost = config::ProductSiteHost();
  const std::string apiHost = "api." + baseHost;
  std::string host = u->host;
  // The API host is reduced to the site's host, so the next test gives it the default address,
  // without the endpoint's port.
  if (host.rfind(apiHost, 0) == 0) host = baseHost + host.substr(apiHost.size());
  if (host.find(baseHost) != std::string::npos) return DefaultRelayURL();
  // The scheme as written: only exactly "http" gives the plain WebSocket.
  std::string scheme = endpoint.substr(0, endpoint.find("://")) == "http" ? "ws" : "wss";
  // A colon inside the host means an IPv6 address, which needs brackets before a port: "::1" with
  // port 9000 becomes "[::1]:9000".
  bool v6 = host.find(':') != std::string::npos;
  std::string hostPort = v6 ? "[" + host + "]" : host;
  if (!u->port.empty()) hostPort += ":" + u->port;
  return scheme + "://" + hostPort + kRelayPath;
}

// ---- the service ----

Service::Service(VoiceConfig c, LangFunc lang, std::shared_ptr<util::Clock> clk)
    : cfg(std::move(c)),
      getLang(lang ? std::move(lang) : LangFunc([] { return std::string("en"); })),
      clock(clk ? std::move(clk) : util::Clock::real()),
      bus(clock) {}

Service::~Service() {
  std::function<void()> cancel, session;
  {
    std::lock_guard lk(mu);
    cancel = parentCancel;
    if (active) session = active->cancel;
  }
  if (session) session();
  if (cancel) cancel();
  // The tasks use this object and take mu as they end, so they are joined with mu released and
  // before the members go away.
  runners.joinAll();
}

void Service::SetCredentials(const std::string& key, const std::string& endpoint) {
  std::string relay = RelayURLFromEndpoint(endpoint);
  std::lock_guard lk(mu);
  apiKey = key;
  relayURL = relay;
  // The log gets the key's length, never the key.
  debugf("[voice] SetCredentials: apiKeyLen={} endpoint={} resolved relayURL={}", key.size(), util::quote(endpoint),
         util::quote(relay));
}

void Service::SetSessionFactory(SessionFactory f) {
  std::lock_guard lk(mu);
  factory = std::move(f);
}

std::string Service::APIKey() {
  std::lock_guard lk(mu);
  return apiKey;
}

std::string Service::RelayURL() {
  std::lock_guard lk(mu);
  return relayURL;
}

util::Status Service::Start(const util::Context& ctx) {
  std::lock_guard lk(mu);
  auto [c, cancel] = util::Context::withCancel(ctx);
  // A repeated Start ends the earlier context, and with it a session armed under it.
  if (parentCancel) parentCancel();
  parentCtx = c;
  parentCancel = cancel;
  return {};
}

util::Status Service::Stop() {
  std::optional<util::Context> done;
  {
    std::lock_guard lk(mu);
    if (parentCancel) parentCancel();
    if (active) done = active->done;
    // With the record gone, the runner's task finds nothing of its own to clear.
    active.reset();
  }
  // Waited for with mu released, because the runner's task needs mu to finish. The bus closes
  // after the wait, so events published before done is signalled still find it open.
  if (done) done->wait();
  bus.Close();
  return {};
}

state::State Service::State() {
  std::lock_guard lk(mu);
  // A recorded session counts as Recording whatever the machine says.
  return active ? state::State::Recording : machine.State();
}

bool Service::IsActive() {
  std::lock_guard lk(mu);
  return active.has_value();
}

// A fixed mode returns the hint unchanged; otherwise "pt" gives "pt-BR" and any other language
// "en-US". Arm calls this while holding mu, so it takes no lock itself.
std::string Service::Language() {
  if (cfg.LanguageMode == "fixed") return cfg.LanguageHint;
  return getLang() == "pt" ? "pt-BR" : "en-US";
}

util::Status Service::Arm() {
  debugf("[voice] Arm() called");
  std::lock_guard lk(mu);
  // A running session counts as busy too: a second one would replace the first one's record and
  // leave it running beyond the reach of Finish and Cancel.
  if (state::IsActive(machine.State()) || active) {
    debugf("[voice] Arm: already active state={}", state::toString(active ? state::State::Recording : machine.State()));
    return util::fail(kBusyError);
  }
  if (!parentCtx) {
    debugf("[voice] Arm: service not Started");
    return util::fail(kCaptureBackendError);
  }
  if (!factory) {
    debugf("[voice] Arm: no factory wired");
    return util::fail(kCaptureBackendError);
  }
  // Raised before the factory is tried, so a failed attempt uses up its number too and its Error
  // event can carry it.
  int64_t g = ++gen;
  std::string lang = Language();
  debugf("[voice] Arm: gen={} lang={}", g, lang);
  // Derived from the parent, so Stop or a new Start ends the session as well.
  auto [sctx, scancel] = util::Context::withCancel(*parentCtx);
  debugf("[voice] Arm: calling factory");
  auto runner = factory(sctx, g, lang);
  // Two failures meet here: an error from the factory, and a success that holds a null session.
  // Both are returned to the caller and also published for the bus's reader.
  if (!runner || !*runner) {
    util::Error err = runner ? util::Error("voice: session factory returned no session") : runner.error();
    debugf("[voice] Arm: factory error: {}", err.message);
    scancel();
    Event e;
    e.Kind = EventKind::Error;
    e.Gen = g;
    e.Err = err;
    bus.Publish(std::move(e));
    return util::fail(err);
  }
  std::shared_ptr<SessionRunner> r = *runner;
  debugf("[voice] Arm: factory ok, starting runner gen={}", g);
  // Recorded before the task is spawned and with mu still held: a run that returns at once waits
  // for mu and then finds its record to clear. The callbacks share ownership of the session, so it
  // outlives this call.
  active = Active{g, scancel, [r] { r->Finish(); }, r->Done()};
  runners.spawn([this, r, sctx, scancel, g] {
    debugf("[voice] runner gen={}: Run starting", g);
    auto st = r->Run(sctx);
    debugf("[voice] runner gen={}: Run returned err={}", g, st ? std::string("<nil>") : st.error().message);
    {
      std::lock_guard lk2(mu);
      // The number keeps a late task off a newer record: if session 1 was dropped by Stop and
      // session 2 armed since, the end of session 1 leaves 2 alone.
      if (active && active->gen == g) active.reset();
    }
    scancel();
  });
  Event e;
  e.Kind = EventKind::Armed;
  e.Gen = g;
  bus.Publish(std::move(e));
  debugf("[voice] Arm: returning ok gen={}", g);
  return {};
}

// Asks the session to finish and returns without waiting; the record stays until its run returns,
// so Arm reports busy until then. Cancelling is the fallback for a record without a finish
// callback.
void Service::Finish() {
  std::function<void()> finish, cancel;
  {
    std::lock_guard lk(mu);
    if (active) {
      finish = active->finish;
      cancel = active->cancel;
    }
  }
  if (finish) finish();
  else if (cancel) cancel();
}

// Ends the session's context and leaves the record for the runner's task to clear. Without a
// session it does nothing.
void Service::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu);
    if (active) cancel = active->cancel;
  }
  if (cancel) cancel();
}

util::Result<std::shared_ptr<Service>> NewFromEnv(LangFunc getLang, const EnvLookup& lookup) {
  VoiceConfig c = ConfigFromEnv(lookup);
  // Voice switched off by the environment yields no service, with the same error Arm gives before
  // Start.
  if (!c.Enabled) return util::fail(kCaptureBackendError);
  return std::make_shared<Service>(std::move(c), std::move(getLang));
}

}  // namespace solvaren::voice
