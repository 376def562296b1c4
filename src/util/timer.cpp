/*
 * Runs callbacks in order of due time on one thread, which sleeps until the earliest is due.
 * Pending entries sit in a queue ordered by time and in an index from id to time; both change
 * together under one mutex.
 */
#include "util/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace solvaren::util {

struct Timer::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> queue;
  std::map<uint64_t, TimePoint> byId;
  uint64_t nextId = 1;
  bool stop = false;
  std::jthread thread;

  void run() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = queue.begin();
      if (it->first > SteadyClock::now()) {
        // A copy: cancel() may erase the entry, and its key with it, while this thread waits.
        const TimePoint due = it->first;
        cv.wait_until(lk, due);
        continue;
      }
      // The entry leaves both maps before fn runs, so cancel returns false from then on, even
      // while fn is still running. Unlocking lets fn call schedule or cancel without deadlock.
      auto fn = std::move(it->second.second);
      byId.erase(it->second.first);
      queue.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }
};

Timer::Timer() : impl_(new Impl) {
  impl_->thread = std::jthread([this] { impl_->run(); });
}

// Callbacks still pending are dropped; one already running is waited for.
Timer::~Timer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  delete impl_;
}

Timer& Timer::instance() {
  static Timer t;
  return t;
}

uint64_t Timer::schedule(TimePoint t, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  uint64_t id = impl_->nextId++;
  impl_->queue.emplace(t, std::make_pair(id, std::move(fn)));
  impl_->byId[id] = t;
  // The new entry may be due before the one the thread is sleeping for.
  impl_->cv.notify_all();
  return id;
}

bool Timer::cancel(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->byId.find(id);
  if (it == impl_->byId.end()) return false;
  // Several callbacks can share one time, so the id picks the right one.
  auto [lo, hi] = impl_->queue.equal_range(it->second);
  for (auto q = lo; q != hi; ++q) {
    if (q->second.first == id) {
      impl_->queue.erase(q);
      break;
    }
  }
  impl_->byId.erase(it);
  return true;
}

}  // namespace solvaren::util
