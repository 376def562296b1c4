/*
 * Runs submitted tasks on a growing set of worker threads and resolves page call names to bound
 * methods. submit and worker hand tasks over through the queue, which shares one mutex with the
 * counters and the stopping flag. CallTable takes no lock, and its methods only read the bound
 * objects.
 */
#include "platform/window/call_pool.h"

#include <fmt/format.h>

#include "util/log.h"

namespace solvaren::platform {

// With a limit of 0 submit could never start a worker, so at least one is allowed.
CallPool::CallPool(size_t max) : maxThreads(max == 0 ? 1 : max) {}

CallPool::~CallPool() {
  {
    std::lock_guard lk(mu);
    stopping = true;
  }
  cv.notify_all();
  std::list<std::jthread> ts;
  {
    // The threads are joined from a swapped-out list with mu released, because each worker needs
    // mu to finish. Tasks already queued still run first.
    std::lock_guard lk(mu);
    ts.swap(threads);
  }
  for (auto& t : ts) t.join();
}

void CallPool::submit(std::function<void()> fn) {
  std::unique_lock lk(mu);
  if (stopping) return;
  queue.push_back(std::move(fn));
  // The queue already counts the new task: with 1 idle worker and 2 queued tasks another thread
  // starts, if the limit permits.
  if (idle < queue.size() && threads.size() < maxThreads) {
    threads.emplace_back([this](std::stop_token st) { worker(st); });
  }
  lk.unlock();
  cv.notify_one();
}

void CallPool::worker(std::stop_token) {
  std::unique_lock lk(mu);
  for (;;) {
    ++idle;
    cv.wait(lk, [&] { return stopping || !queue.empty(); });
    --idle;
    if (queue.empty()) return;  // stopping with nothing left
    auto fn = std::move(queue.front());
    queue.pop_front();
    // Raised under the same lock as the pop, so drain cannot see an empty queue and busy 0 while
    // this task is pending.
    ++busy;
    lk.unlock();
    fn();
    lk.lock();
    --busy;
    idleCv.notify_all();
  }
}

bool CallPool::drain(util::Duration d) {
  std::unique_lock lk(mu);
  return idleCv.wait_for(lk, d, [&] { return queue.empty() && busy == 0; });
}

const BoundMethod* CallTable::find(std::string_view target) const {
  // "App.Save" splits at its first dot into App and Save; without a dot objName stays empty.
  std::string_view objName, method = target;
  if (auto dot = target.find('.'); dot != std::string_view::npos) {
    objName = target.substr(0, dot);
    method = target.substr(dot + 1);
  }
  for (const auto& o : objects) {
    if (!objName.empty() && o.name != objName) continue;
    for (const auto& m : o.methods)
      if (m.name == method) return &m;
    if (objName.empty()) break;  // a bare method name belongs to the first object
  }
  return nullptr;
}

CallResult CallTable::call(std::string_view target, const util::Json& args) const {
  const BoundMethod* m = find(target);
  if (!m) return util::failf("unknown method {}", target);
  if (!args.is_array()) return util::failf("{}: arguments must be an array", m->name);
  // A method that throws must not take the worker (and the window) down with it.
  try {
    return m->call(args);
  } catch (const std::exception& e) {
    util::logf("[window] {} failed: {}", m->name, e.what());
    return util::failf("{}: internal error", m->name);
  }
}

util::Json CallTable::methodNames() const {
  util::Json j = util::Json::object();
  for (const auto& o : objects) {
    util::Json names = util::Json::array();
    for (const auto& m : o.methods) names.push_back(m.name);
    j[o.name] = std::move(names);
  }
  return j;
}

bool tokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the full length, with no early exit at the first one.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace solvaren::platform
