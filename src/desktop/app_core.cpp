/*
 * Hands page events to the attached window context, using a pointer copied under the lock and
 * called after its release.
 */
#include "desktop/app_core.h"

namespace solvaren::desktop {

void EventSink::attach(platform::WindowContextPtr c) {
  std::lock_guard lk(mu);
  ctx = std::move(c);
}

platform::WindowContextPtr EventSink::context() {
  std::lock_guard lk(mu);
  return ctx;
}

void EventSink::emit(const char* name, const util::Json& payload) {
  if (auto c = context()) c->emit(name, payload);
}

}  // namespace solvaren::desktop
