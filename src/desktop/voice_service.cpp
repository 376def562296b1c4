/*
 * Passes the page's voice calls to the attached voice service and runs one thread that sends that
 * service's events to the page. Calls into the service use a copy of its pointer taken under `mu`,
 * so the lock is free while they run. SetVoice has to come before startForwarder, which does
 * nothing without a service.
 */
#include "desktop/voice_service.h"

#include "platform/window/binding.h"
#include "voice/forwarder.h"

namespace solvaren::desktop {

VoiceService::VoiceService(AppCore& c) : core(c) {}

VoiceService::~VoiceService() {
  std::jthread t;
  {
    std::lock_guard lk(mu);
    // Moved out so that the join does not wait while holding `mu`. The stop request cancels the
    // forwarder's context, and the join keeps this object alive until the thread has stopped using
    // it.
    t = std::move(forwarder);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void VoiceService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("SetVoice", this, &VoiceService::SetVoiceFromPage));
  methods.push_back(bindMethod("VoiceAvailable", this, &VoiceService::VoiceAvailable));
  methods.push_back(bindMethod("VoiceCancel", this, &VoiceService::VoiceCancel));
  methods.push_back(bindMethod("VoiceIsActive", this, &VoiceService::VoiceIsActive));
  methods.push_back(bindMethod("VoiceToggle", this, &VoiceService::VoiceToggle));
}

std::shared_ptr<voice::Service> VoiceService::current() {
  std::lock_guard lk(mu);
  return svc;
}

bool VoiceService::VoiceAvailable() { return current() != nullptr; }

std::string VoiceService::VoiceToggle() {
  auto s = current();
  if (!s) return kVoiceUnavailable;
  if (s->IsActive()) {
    s->Finish();
    return "";
  }
  auto st = s->Arm();
  return st ? "" : st.error().message;
}

void VoiceService::VoiceCancel() {
  if (auto s = current()) s->Cancel();
}

bool VoiceService::VoiceIsActive() {
  auto s = current();
  return s && s->IsActive();
}

void VoiceService::SetVoiceFromPage(const util::Json&) {}

void VoiceService::SetVoice(std::shared_ptr<voice::Service> s) {
  std::lock_guard lk(mu);
  // A forwarder already running keeps its own pointer to the earlier service.
  svc = std::move(s);
}

void VoiceService::startForwarder(const platform::WindowContextPtr& ctx) {
  std::lock_guard lk(mu);
  // A thread stays joinable after its function has returned, so a second call starts no other
  // forwarder even when the first has ended.
  if (!svc || !ctx || forwarder.joinable()) return;
  forwarder = std::jthread([this, s = svc, ctx](std::stop_token st) {
    // Ends with the window or when the forwarder is stopped, whichever comes first.
    auto [fctx, cancel] = util::Context::withCancel(ctx->done());
    // Declared after `cancel`, so it is unregistered before the function it refers to goes away.
    std::stop_callback onStop(st, [&cancel] { cancel(); });
    voice::runVoiceEventForwarder(fctx, s->Events(),
                                  [this](const char* name, const util::Json& payload) { core.events.emit(name, payload); });
    cancel();
  });
}

}  // namespace solvaren::desktop
