// What the window's services share: the desktop store, the engine (or none), the sink through
// which page events leave, the pool of tasks that outlive a bound call, and the clock. App owns
// one AppCore and hands it to every service it composes; anything else belongs to one service.
#pragma once

#include <memory>
#include <mutex>

#include "agent/engine.h"
#include "desktop/store.h"
#include "platform/window/window_host.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/task.h"

namespace solvaren::desktop {

// The page's events. Until the window context is attached (Startup) nothing is emitted; after
// that, emitting is safe from any thread. `mu` guards ctx only and is never held while emitting.
class EventSink {
 public:
  void attach(platform::WindowContextPtr ctx);
  // The window context, or none before Startup.
  platform::WindowContextPtr context();
  // Emits one event when the window context is set; does nothing before Startup.
  void emit(const char* name, const util::Json& payload);

 private:
  std::mutex mu;  // guards ctx only
  platform::WindowContextPtr ctx;
};

struct AppCore {
  std::shared_ptr<Store> store;           // may be absent in tests
  std::shared_ptr<agent::Engine> engine;  // none without a key or when building it failed
  EventSink events;
  // Tasks started by bound methods that outlive the call; Shutdown waits for them within its
  // limit and App joins them before any service goes.
  util::TaskGroup workers;
  std::shared_ptr<util::Clock> clock = util::Clock::real();

  // The current time in whole seconds since 1970-01-01 UTC, as every record of the window
  // stamps it.
  int64_t nowSeconds() const { return util::unixSeconds(clock->now()); }
};

}  // namespace solvaren::desktop
