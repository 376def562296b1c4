#include "util/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/timer.h"

namespace solvaren::util {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  // Set under the lock, and read without it by done(): the search workers and the walks ask for
  // every file, from many threads at once.
  std::atomic<bool> done{false};
  Error err;
  std::optional<TimePoint> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Link to the parent so it can forget this child when the child ends first.
  std::shared_ptr<ContextState> parent;
  uint64_t parentCallbackId = 0;
  uint64_t timerId = 0;
  // The callback being run by finish(), so removeOnDone can wait for it to return.
  uint64_t runningId = 0;
  std::thread::id runningThread;

  // Callbacks are taken from the map one at a time, under the lock, so removeOnDone can still
  // take out one that has not started: once it returns, its callback has run to the end or
  // never will.
  void finish(Error e) {
    std::shared_ptr<ContextState> p;
    uint64_t pid = 0, tid = 0;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      p = std::move(parent);
      pid = parentCallbackId;
      tid = timerId;
    }
    cv.notify_all();
    if (tid) Timer::instance().cancel(tid);
    if (p && pid) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(pid);
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        fn = std::move(it->second);
        runningId = it->first;
        runningThread = std::this_thread::get_id();
        callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard lk(mu);
        runningId = 0;
      }
      cv.notify_all();
    }
  }
};

Context::Context() = default;

namespace {

std::pair<Context, std::function<void()>> makeChild(const Context& parent,
                                                    std::optional<TimePoint> deadline,
                                                    auto makeContext) {
  auto st = std::make_shared<ContextState>();
  // The child's deadline is never later than the parent's.
  if (auto pd = parent.deadline(); pd && (!deadline || *pd < *deadline)) deadline = *pd;
  st->deadline = deadline;
  std::weak_ptr<ContextState> weak = st;
  if (parent.state()) {
    auto ps = parent.state();
    std::unique_lock lk(ps->mu);
    if (ps->done) {
      Error e = ps->err;
      lk.unlock();
      st->finish(e);
    } else {
      uint64_t id = ps->nextId++;
      ps->callbacks[id] = [weak, ps] {
        if (auto s = weak.lock()) s->finish(ps->err);
      };
      st->parent = ps;
      st->parentCallbackId = id;
    }
  }
  // The parent may end this child from another thread from the moment its callback is in place.
  auto finished = [&st] {
    std::lock_guard lk(st->mu);
    return st->done.load();
  };
  if (deadline && !finished()) {
    if (*deadline <= SteadyClock::now()) {
      st->finish(Error("context deadline exceeded", ErrorCode::DeadlineExceeded));
    } else {
      uint64_t tid = Timer::instance().schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->finish(Error("context deadline exceeded", ErrorCode::DeadlineExceeded));
      });
      bool ended;
      {
        std::lock_guard lk(st->mu);
        st->timerId = tid;
        ended = st->done;
      }
      // Ended before the timer was known to it: nobody else cancels the timer.
      if (ended) Timer::instance().cancel(tid);
    }
  }
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->finish(Error("context canceled", ErrorCode::Canceled));
  };
  return {makeContext(st), cancel};
}

}  // namespace

std::pair<Context, std::function<void()>> Context::withCancel(const Context& parent) {
  return makeChild(parent, std::nullopt, [](auto s) { return Context(std::move(s)); });
}

std::pair<Context, std::function<void()>> Context::withTimeout(const Context& parent, Duration d) {
  return withDeadline(parent, SteadyClock::now() + d);
}

std::pair<Context, std::function<void()>> Context::withDeadline(const Context& parent, TimePoint t) {
  return makeChild(parent, t, [](auto s) { return Context(std::move(s)); });
}

bool Context::done() const { return state_ && state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->err;
}

std::optional<TimePoint> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::waitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done.load(); });
}

void Context::wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done.load(); });
}

uint64_t Context::onDone(std::function<void()> fn) const {
  if (!state_) return 0;
  std::unique_lock lk(state_->mu);
  if (state_->done) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = state_->nextId++;
  state_->callbacks[id] = std::move(fn);
  return id;
}

void Context::removeOnDone(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::unique_lock lk(state_->mu);
  // Not started yet: it never will be.
  if (state_->callbacks.erase(id)) return;
  // Running on another thread: it may still touch what its owner is about to free. (On this
  // thread it is the caller itself, removing its own registration.)
  if (state_->runningId == id && state_->runningThread != std::this_thread::get_id())
    state_->cv.wait(lk, [&] { return state_->runningId != id; });
}

bool sleepFor(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.done();
  return !ctx.waitFor(d);
}

}  // namespace solvaren::util
