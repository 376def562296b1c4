// One process-wide timer thread that runs short callbacks at given times.
// Used for context deadlines and delayed actions; callbacks must not block.
#pragma once

#include <cstdint>
#include <functional>

#include "util/context.h"

namespace solvaren::util {

class Timer {
 public:
  static Timer& instance();
  // Runs fn at (or shortly after) t on the timer thread. Returns an id for cancel().
  uint64_t schedule(TimePoint t, std::function<void()> fn);
  // Drops a pending callback; returns false when it already ran or was unknown.
  bool cancel(uint64_t id);

  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace solvaren::util
