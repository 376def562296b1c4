// What both window hosts share: the pool of worker threads that runs bound calls (several at
// once, never on the thread that drives the window), the lookup of "<Object>.<Method>", and the
// ordered queue of page events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window_host.h"
#include "util/context.h"
#include "util/json.h"

namespace solvaren::platform {

// A pool that grows as calls arrive (up to maxThreads) so that slow calls never hold up quick
// ones; idle threads wait for the next call. Threads are joined on destruction.
class CallPool {
 public:
  explicit CallPool(size_t maxThreads = 64);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  void submit(std::function<void()> fn);
  // Waits at most d until nothing is queued or running; true when idle.
  bool drain(util::Duration d);

 private:
  void worker(std::stop_token st);

  const size_t maxThreads;
  std::mutex mu;
  std::condition_variable cv;      // work arrived / stopping
  std::condition_variable idleCv;  // a call finished
  std::deque<std::function<void()>> queue;
  std::list<std::jthread> threads;
  size_t idle = 0;
  size_t busy = 0;
  bool stopping = false;
};

// The bound objects by name, and one call through them. "Method" alone names a method of the
// first object; "Object.Method" any other.
class CallTable {
 public:
  CallTable() = default;
  explicit CallTable(std::vector<BoundObject> objects) : objects(std::move(objects)) {}

  const BoundMethod* find(std::string_view target) const;
  // Runs the call; an unknown method or arguments that are not an array is an error value.
  CallResult call(std::string_view target, const util::Json& args) const;
  // {"App": ["GetVersions", ...], ...} for the page runtime.
  util::Json methodNames() const;

 private:
  std::vector<BoundObject> objects;
};

// One page event in emission order.
struct PageEvent {
  uint64_t seq = 0;
  std::string name;
  std::string payload;  // JSON text
};

// Compares two secrets in time independent of where they differ.
bool tokenEquals(std::string_view a, std::string_view b);

}  // namespace solvaren::platform
