#include "util/wait_any.h"

namespace solvaren::util {

size_t WaitAny::done(const Context& ctx) {
  Case c;
  c.ready = [ctx] { return ctx.done(); };
  c.watch = [ctx](std::function<void()> fn) {
    const uint64_t id = ctx.onDone(std::move(fn));
    return std::function<void()>([ctx, id] { ctx.removeOnDone(id); });
  };
  return add(std::move(c));
}

size_t WaitAny::wait() {
  if (cases_.empty()) return kNone;
  std::shared_ptr<Wake> w = wake_;
  // Every source bumps the generation under the wake lock; a check that found nothing ready then
  // sleeps only while the generation is the one read before the check, so no wake-up is lost.
  auto bump = [w] {
    {
      std::lock_guard lk(w->mu);
      ++w->generation;
    }
    w->cv.notify_all();
  };
  std::vector<std::function<void()>> stops;
  stops.reserve(cases_.size());
  for (auto& c : cases_) stops.push_back(c.watch(bump));
  size_t chosen = kNone;
  while (chosen == kNone) {
    uint64_t seen;
    {
      std::lock_guard lk(w->mu);
      seen = w->generation;
    }
    for (size_t i = 0; i < cases_.size(); ++i) {
      if (cases_[i].ready()) {
        chosen = i;
        break;
      }
    }
    if (chosen != kNone) break;
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->generation != seen; });
  }
  for (auto& stop : stops) stop();
  return chosen;
}

}  // namespace solvaren::util
