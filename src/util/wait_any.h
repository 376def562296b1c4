// Waiting for the first of several things: a value on a channel, a channel's close, the end of a
// context. A supervisor that must react to whichever of a pause request, a cancel signal, a
// deadline or a worker's result comes first builds one WaitAny with those cases and calls wait().
//
// wait() blocks until a case is ready and returns its index; when several are ready at once the
// one added first wins. A value case takes the value off its channel (into the slot given) only
// when it is the case returned; no other channel is touched. The sources are watched only for
// the duration of wait(). A WaitAny belongs to one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/channel.h"
#include "util/context.h"

namespace solvaren::util {

class WaitAny {
 public:
  WaitAny() : wake_(std::make_shared<Wake>()) {}

  // Ready when a value can be taken from ch; wait() then stores it in *out. A closed and drained
  // channel is never ready through this case.
  template <class T>
  size_t recv(const ChannelPtr<T>& ch, std::optional<T>* out) {
    Case c;
    c.ready = [ch, out] {
      auto v = ch->tryRecv();
      if (!v) return false;
      if (out) *out = std::move(v);
      return true;
    };
    c.watch = [ch](std::function<void()> fn) {
      const uint64_t id = ch->watch(std::move(fn));
      return std::function<void()>([ch, id] { ch->unwatch(id); });
    };
    return add(std::move(c));
  }

  // Ready once ch is closed.
  template <class T>
  size_t closed(const ChannelPtr<T>& ch) {
    Case c;
    c.ready = [ch] { return ch->closed(); };
    c.watch = [ch](std::function<void()> fn) {
      const uint64_t id = ch->watch(std::move(fn));
      return std::function<void()>([ch, id] { ch->unwatch(id); });
    };
    return add(std::move(c));
  }

  // Ready once ctx has ended.
  size_t done(const Context& ctx);

  // The index of the first ready case, waiting as long as it takes. With no case it returns
  // kNone at once.
  size_t wait();

  static constexpr size_t kNone = static_cast<size_t>(-1);

 private:
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;
  };
  struct Case {
    std::function<bool()> ready;
    // Starts watching with fn as the wake-up; returns the function that stops watching.
    std::function<std::function<void()>(std::function<void()>)> watch;
  };
  size_t add(Case c) {
    cases_.push_back(std::move(c));
    return cases_.size() - 1;
  }

  std::shared_ptr<Wake> wake_;
  std::vector<Case> cases_;
};

}  // namespace solvaren::util
