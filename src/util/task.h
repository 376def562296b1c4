// Tasks: threads owned by the object that starts them. A WaitGroup counts running work; a
// TaskGroup starts tasks and joins them all when asked or when it is destroyed.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "util/context.h"

namespace solvaren::util {

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
  }
  void done() {
    std::lock_guard lk(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // False when d passed first.
  bool waitFor(Duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    wg_.add();
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      wg_.done();
    });
  }
  void joinAll() {
    std::list<std::jthread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts)
      if (t.joinable()) t.join();
  }
  // Waits at most d for every task to finish; true when they all did.
  bool waitFor(Duration d) { return wg_.waitFor(d); }

 private:
  std::mutex mu_;
  std::list<std::jthread> threads_;
  WaitGroup wg_;
};

}  // namespace solvaren::util
