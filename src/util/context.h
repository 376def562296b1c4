// Cancellation and deadlines for everything that blocks.
// A Context is a cheap handle; children end when their parent ends. A cancelled context reports
// "context canceled", an expired one "context deadline exceeded". Callbacks registered with
// onDone run exactly once, on the thread that ended the context (or the deadline timer thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "util/error.h"

namespace solvaren::util {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

struct ContextState;

class Context {
 public:
  Context();  // the background context: never ends

  static Context background() { return Context(); }

  // A child that ends when cancel() is called or the parent ends.
  static std::pair<Context, std::function<void()>> withCancel(const Context& parent);
  static std::pair<Context, std::function<void()>> withTimeout(const Context& parent, Duration d);
  static std::pair<Context, std::function<void()>> withDeadline(const Context& parent, TimePoint t);

  bool done() const;
  // The reason once done ("context canceled" / "context deadline exceeded"), else nullopt.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const;

  // Blocks until the context ends or d passes. Returns true when the context ended.
  bool waitFor(Duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs fn once when the context ends (at once when it already has). Returns a handle for
  // removeOnDone; removing after it ran is harmless.
  uint64_t onDone(std::function<void()> fn) const;
  // Once this returns, fn has either run to its end or will never run: a callback that has not
  // started is dropped, one running on another thread is waited for.
  void removeOnDone(uint64_t id) const;

  const std::shared_ptr<ContextState>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;  // null for background
};

// Runs fn when ctx ends, for as long as this guard lives.
class OnDoneGuard {
 public:
  OnDoneGuard(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.onDone(std::move(fn))) {}
  ~OnDoneGuard() { ctx_.removeOnDone(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  Context ctx_;
  uint64_t id_;
};

// Sleeps for d unless ctx ends first. Returns false when the context ended.
bool sleepFor(const Context& ctx, Duration d);

}  // namespace solvaren::util
