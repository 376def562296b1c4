// A bounded, closable channel between tasks, in the manner of a Go channel.
// send blocks while full and gives up when the context ends or the channel closes; recv blocks
// until a value arrives, the channel is closed and drained (nullopt), or the context ends (nullopt).
// close() succeeds exactly once. Share a channel through std::shared_ptr.
// watch() lets a waiter that serves several sources at once (util/wait_any.h) hear of every send
// and of the close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "util/context.h"

namespace solvaren::util {

template <class T>
class Channel {
 public:
  // A capacity of 0 behaves as 1: a send waits only while one value is pending.
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  static std::shared_ptr<Channel<T>> make(size_t capacity) { return std::make_shared<Channel<T>>(capacity); }

  // Blocks while full. False when the channel is closed or ctx ends first (the value is dropped).
  bool send(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    if (!waitCond(lk, ctx, [&] { return closed_ || q_.size() < cap_; }, std::nullopt)) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    notifyWatchers();
    lk.unlock();
    cv_.notify_all();
    return true;
  }
  bool send(T v) { return send(Context::background(), std::move(v)); }

  // Never blocks; false when full or closed.
  bool trySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notifyWatchers();
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Never blocks, and while the channel is open never refuses v: when it is full, the oldest
  // queued value for which mayGo holds makes room (moved into *gone when given); when none may
  // go, v is queued beyond the capacity (a send then waits until the channel is below it again).
  // False only when closed.
  template <class Pred>
  bool sendMakingRoom(T v, Pred mayGo, std::optional<T>* gone = nullptr) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (q_.size() >= cap_) {
      for (auto it = q_.begin(); it != q_.end(); ++it) {
        if (!mayGo(*it)) continue;
        if (gone) *gone = std::move(*it);
        q_.erase(it);
        break;
      }
    }
    q_.push_back(std::move(v));
    notifyWatchers();
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  std::optional<T> recv(const Context& ctx) {
    std::unique_lock lk(mu_);
    waitCond(lk, ctx, [&] { return !q_.empty() || closed_; }, std::nullopt);
    if (q_.empty()) return std::nullopt;
    return takeFront(lk);
  }
  std::optional<T> recv() { return recv(Context::background()); }

  // Waits at most d. nullopt on time-out, close or context end; timedOut tells them apart.
  std::optional<T> recvFor(const Context& ctx, Duration d, bool* timedOut = nullptr) {
    std::unique_lock lk(mu_);
    if (timedOut) *timedOut = false;
    bool ready = waitCond(lk, ctx, [&] { return !q_.empty() || closed_; }, SteadyClock::now() + d);
    if (!ready && timedOut && !ctx.done()) *timedOut = true;
    if (q_.empty()) return std::nullopt;
    return takeFront(lk);
  }

  std::optional<T> tryRecv() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    return takeFront(lk);
  }

  // Closes the channel; values already queued can still be received. True only the first time.
  bool close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      closed_ = true;
      notifyWatchers();
    }
    cv_.notify_all();
    return true;
  }

  // Drops everything queued; returns how many values were dropped.
  size_t drain() {
    std::lock_guard lk(mu_);
    size_t n = q_.size();
    q_.clear();
    cv_.notify_all();
    return n;
  }

  // Calls fn after every value that arrives and after the close, until unwatch. fn runs with the
  // channel's lock held: it must be short and must not touch this channel. Once unwatch returns,
  // fn is not running and never runs again.
  uint64_t watch(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    const uint64_t id = ++lastWatch_;
    watchers_.emplace(id, std::move(fn));
    return id;
  }
  void unwatch(uint64_t id) {
    std::lock_guard lk(mu_);
    watchers_.erase(id);
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  // Takes the front value (the queue is not empty) and wakes the senders waiting for room.
  T takeFront(std::unique_lock<std::mutex>& lk) {
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  // Waits on cv_ until pred holds, ctx ends or `until` passes; returns pred(). The context
  // callback is registered and removed with mu_ released, since it takes mu_ itself.
  template <class Pred>
  bool waitCond(std::unique_lock<std::mutex>& lk, const Context& ctx, Pred pred, std::optional<TimePoint> until) {
    // The state can change while mu_ is released around the callback's registration, so the
    // wait repeats until pred holds, the context ends or the time is up.
    auto ready = [&] { return pred() || ctx.done(); };
    auto waitHere = [&] {
      if (until) cv_.wait_until(lk, *until, ready);
      else cv_.wait(lk, ready);
    };
    while (!pred()) {
      if (ctx.done()) return false;
      if (until && SteadyClock::now() >= *until) return false;
      if (!ctx.state()) {  // a context that never ends needs no callback
        waitHere();
        continue;
      }
      lk.unlock();
      {
        OnDoneGuard g(ctx, [this] { wake(); });
        lk.lock();
        waitHere();
        lk.unlock();
      }
      lk.lock();
    }
    return true;
  }

  void notifyWatchers() {
    for (auto& [id, fn] : watchers_) fn();
  }

  void wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t lastWatch_ = 0;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace solvaren::util
