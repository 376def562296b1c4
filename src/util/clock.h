// Time as the program reads it. Production code asks a Clock for the time and for sleeps, so
// tests can replace long waits (back-off, idle limits, approvals) by an instant fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/context.h"
#include "util/gofmt.h"

namespace solvaren::util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const { return WallClock::now(); }
  virtual TimePoint steadyNow() const { return SteadyClock::now(); }
  // Sleeps d unless ctx ends first; false when the context ended.
  virtual bool sleep(const Context& ctx, Duration d) const { return sleepFor(ctx, d); }

  static const std::shared_ptr<Clock>& real();
};

// A wall time as whole seconds and milliseconds since 1970-01-01 UTC (rounded down).
inline int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A clock whose sleeps return at once and move its time forward (tests).
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallClock::now()) : wall_(start), steady_(SteadyClock::now()) {}
  WallTime now() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  TimePoint steadyNow() const override {
    std::lock_guard lk(mu_);
    return steady_;
  }
  bool sleep(const Context& ctx, Duration d) const override {
    if (ctx.done()) return false;
    advance(d);
    return true;
  }
  void advance(Duration d) const {
    std::lock_guard lk(mu_);
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
    steady_ += d;
    slept_ += d;
  }
  Duration slept() const {
    std::lock_guard lk(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;
  mutable WallTime wall_;
  mutable TimePoint steady_;
  mutable Duration slept_{0};
};

}  // namespace solvaren::util
