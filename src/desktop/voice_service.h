// VoiceService: the page methods of voice input and the forwarding of the voice service's events
// to the page. The voice service itself (voice/service.h) is attached by the program's entry
// when a capture backend can run it; this build carries none, so nothing is attached, voice is
// reported unavailable and the page keeps its voice button hidden.
// Lock: `mu` guards svc and the forwarder task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/service.h"
#include "util/json.h"
#include "voice/service.h"

namespace solvaren::desktop {

inline constexpr const char* kVoiceUnavailable = "voice unavailable";

class VoiceService : public Service {
 public:
  explicit VoiceService(AppCore& core);
  // Stops and joins the forwarder.
  ~VoiceService() override;
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  bool VoiceAvailable();
  // "voice unavailable" without a service; while a session runs it is finished (""), otherwise
  // a new one is armed ("" or the error's text).
  std::string VoiceToggle();
  void VoiceCancel();
  bool VoiceIsActive();
  // Bound for the page, which has no service to give: a page argument attaches nothing.
  void SetVoiceFromPage(const util::Json& ignored);

  // ---- the entry and start-up ----
  void SetVoice(std::shared_ptr<voice::Service> svc);
  // With a service attached, starts the forwarder of its events to the page; it runs until the
  // window context ends or the service's bus closes.
  void startForwarder(const platform::WindowContextPtr& ctx);

 private:
  std::shared_ptr<voice::Service> current();

  AppCore& core;
  std::mutex mu;  // guards svc and forwarder
  std::shared_ptr<voice::Service> svc;
  std::jthread forwarder;
};

}  // namespace solvaren::desktop
