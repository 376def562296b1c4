#include "util/background.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <thread>

#include "util/clock.h"
#include "util/timer.h"

namespace solvaren::util {

namespace {

struct BackgroundSet {
  std::mutex mu;
  std::map<uint64_t, std::jthread> running;
  std::vector<uint64_t> finished;  // ids whose function has returned
  uint64_t lastID = 0;
  Context ctx;
  std::function<void()> cancel;

  BackgroundSet() {
    auto [c, cancelFn] = Context::withCancel(Context::background());
    ctx = c;
    cancel = cancelFn;
  }

  // Takes out the threads that have reported their end; called with mu held.
  std::vector<std::jthread> takeFinished() {
    std::vector<std::jthread> out;
    for (uint64_t id : finished) {
      auto it = running.find(id);
      if (it == running.end()) continue;
      out.push_back(std::move(it->second));
      running.erase(it);
    }
    finished.clear();
    return out;
  }
};

// Leaked on purpose: a thread may still be reporting its end while the process exits.
BackgroundSet& set() {
  static BackgroundSet* s = [] {
    // What background work reaches for is made before the exit handler is registered, so it is
    // destroyed only after the handler has joined that work.
    [[maybe_unused]] const auto& clock = Clock::real();
    [[maybe_unused]] auto& timer = Timer::instance();
    auto* p = new BackgroundSet();
    std::atexit([] { shutdownBackground(); });
    return p;
  }();
  return *s;
}

void joinAll(std::vector<std::jthread>& threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // never wait for ourselves
    else t.join();
  }
}

}  // namespace

void goBackground(std::function<void()> fn) {
  BackgroundSet& s = set();
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(s.mu);
    done = s.takeFinished();
    const uint64_t id = ++s.lastID;
    // The thread reports its end under the same lock, so it is in the table before it can.
    s.running.emplace(id, std::jthread([&s, id, fn = std::move(fn)] {
                        fn();
                        std::lock_guard lk2(s.mu);
                        s.finished.push_back(id);
                      }));
  }
  joinAll(done);
}

Context backgroundContext() { return set().ctx; }

void shutdownBackground() {
  BackgroundSet& s = set();
  s.cancel();
  for (;;) {
    std::vector<std::jthread> all;
    {
      std::lock_guard lk(s.mu);
      s.finished.clear();
      for (auto& [id, t] : s.running) all.push_back(std::move(t));
      s.running.clear();
    }
    if (all.empty()) return;
    joinAll(all);
  }
}

int64_t uniqueUnixNanos() {
  static std::atomic<int64_t> last{0};
  const int64_t t =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::real()->now().time_since_epoch()).count();
  int64_t prev = last.load();
  int64_t next;
  do {
    next = t > prev ? t : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

}  // namespace solvaren::util
