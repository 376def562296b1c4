// The reader's time budget per step (opening the document, each page), kept without a system call
// per step: a step only counts itself in and out, and a timer that ticks a few times a second
// looks at the count. A step still running after the budget's ticks ends the process by SIGALRM,
// as an alarm would; the time between steps (writing the text out) is not counted. One per
// process: it owns SIGALRM and the real-time interval timer. Used by the reader's program and its
// test only.
#pragma once

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace solvaren::files::pdf_reader {

class StepBudget {
 public:
  // budget: what a step may take; tick: how often the timer looks (the budget is kept to within a
  // tick). False when the signal or the timer could not be set.
  static bool start(std::chrono::milliseconds budget, std::chrono::milliseconds tick) {
    const int64_t ticks = std::max<int64_t>(1, (budget.count() + tick.count() - 1) / tick.count());
    limit().store(static_cast<uint32_t>(ticks), std::memory_order_relaxed);
    struct sigaction sa {};
    sa.sa_handler = onTick;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGALRM, &sa, nullptr) != 0) return false;
    const suseconds_t us = static_cast<suseconds_t>(tick.count() % 1000 * 1000);
    const time_t s = static_cast<time_t>(tick.count() / 1000);
    struct itimerval every {{s, us}, {s, us}};
    return ::setitimer(ITIMER_REAL, &every, nullptr) == 0;
  }
  // A step starts or has ended: no system call.
  static void stepStarts() { bump(1); }
  static void stepEnded() { bump(0); }

 private:
  // Odd while a step runs; each start and end moves it on.
  static std::atomic<uint32_t>& step() {
    static std::atomic<uint32_t> s{0};
    return s;
  }
  static std::atomic<uint32_t>& limit() {
    static std::atomic<uint32_t> l{1};
    return l;
  }
  static void bump(uint32_t wantOdd) {
    const uint32_t s = step().load(std::memory_order_relaxed);
    step().store((s & 1) == wantOdd ? s + 2 : s + 1, std::memory_order_relaxed);
  }
  static void onTick(int) {
    static uint32_t seen = 0, ticks = 0;
    const uint32_t s = step().load(std::memory_order_relaxed);
    if ((s & 1) == 0 || s != seen) {
      seen = s;
      ticks = 0;
      return;
    }
    if (++ticks < limit().load(std::memory_order_relaxed)) return;
    // The step ran past its budget: the process ends by SIGALRM, as under an alarm.
    struct itimerval off {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::signal(SIGALRM, SIG_DFL);
    ::raise(SIGALRM);
  }
};

}  // namespace solvaren::files::pdf_reader
