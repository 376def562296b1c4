// Fakes for the engine's tool-call path: scripted tools in a real registry, an observer that
// records every event and answers approvals like the window's dialog (each request pending under
// its own id until answered or until an injectable wait passes), and an engine wired to them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/observer.h"
#include "config/config.h"
#include "rationalizer/engine_fixture.h"
#include "rationalizer/rationalizer.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace solvaren::rationalizer::testing {

// A tool answering from a function; records every call's arguments and how many run at once.
class FakeTool : public tools::Tool, public tools::ConcurrencyChecker {
 public:
  using Fn = std::function<util::Result<tools::Result>(const tools::Params&)>;
  using CtxFn = std::function<util::Result<tools::Result>(const util::Context&, const tools::Params&)>;
  // At most one of the two function slots is filled, by whichever constructor is used. With
  // neither, Execute answers with the tool's name and ok, for example Grep ok.
  FakeTool(std::string name, bool concurrencySafe, Fn fn = nullptr)
      : name_(std::move(name)), safe_(concurrencySafe), fn_(std::move(fn)) {}
  FakeTool(std::string name, bool concurrencySafe, CtxFn fn)
      : name_(std::move(name)), safe_(concurrencySafe), ctxFn_(std::move(fn)) {}

  std::string Description() const override { return "fake " + name_; }
  std::string Name() const override { return name_; }
  bool IsConcurrencySafe(const tools::Params&) const override { return safe_; }
  util::Result<tools::Result> Execute(const util::Context& ctx, const tools::Params& params) override {
    int now = ++running;
    int seen = maxRunning.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen: if
    // now is 3 and another call has stored 4 meanwhile, the loop stops and the 4 stays.
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    {
      // The lock covers the record alone and is gone before the tool's function runs, so calls can
      // overlap and the function may call recorded().
      std::lock_guard lk(mu);
      tools::Params p = params;
      // Left out of the record, so tests compare just the tool's own parameters; the function
      // below still receives it.
      if (p.is_object()) p.erase("_workspace_root");
      calls.push_back(p);
    }
    auto out = ctxFn_ ? ctxFn_(ctx, params)
               : fn_  ? fn_(params)
                      : util::Result<tools::Result>(tools::Result::ok(name_ + " ok"));
    --running;
    return out;
  }

  std::vector<tools::Params> recorded() const {
    std::lock_guard lk(mu);
    return calls;
  }
  size_t count() const { return recorded().size(); }

  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};

 private:
  std::string name_;
  bool safe_;
  Fn fn_;
  CtxFn ctxFn_;
  mutable std::mutex mu;
  std::vector<tools::Params> calls;
};

// Records events; answers approvals from `decide`, or leaves them pending (by id) until
// answer(id, ...) or until `wait` passes, which denies, as the window's dialog does.
class ApprovalObserver : public agent::Observer {
 public:
  struct Pending {
    std::string tool, description;
    // Empty while the request waits, which keeps "no answer yet" apart from a denial.
    std::optional<bool> answer;
  };

  void Heartbeat() override {}
  void OnAction(const agent::ActionEvent& e) override {
    std::lock_guard lk(mu);
    actions.push_back(e);
  }
  void OnActivity(const agent::ActivityType& type, const agent::ActivityStatus& status, const std::string& message,
                  const std::string& detail) override {
    std::lock_guard lk(mu);
    activities.push_back(type + "|" + status + "|" + message + "|" + detail);
  }
  void OnDiff(const agent::DiffEvent& e) override {
    std::lock_guard lk(mu);
    diffs.push_back(e);
  }
  void OnProgress(const agent::ProgressEvent&) override {}
  void OnTaskEvent(const std::string& action, const std::string& id, const std::string& subject,
                   const std::string& description, const std::string& activeForm, const std::string& status) override {
    std::lock_guard lk(mu);
    tasks.push_back(action + "|" + id + "|" + subject + "|" + description + "|" + activeForm + "|" + status);
  }
  void OnToolResult(const std::string& name, bool success, const std::string& output, const std::string& error,
                    util::Duration) override {
    std::lock_guard lk(mu);
    toolResults.push_back(name + "|" + (success ? "ok" : "failed") + "|" + output + "|" + error);
  }

  bool RequestApproval(const std::string& tool, const std::string& description, const std::string&) override {
    // decide is called with mu held, so it must not use methods of this class that lock it, such
    // as askedList() or answer().
    if (decide) {
      std::lock_guard lk(mu);
      asked.push_back(tool + "|" + description);
      return decide(tool, description);
    }
    std::unique_lock lk(mu);
    std::string id = std::to_string(++nextID);
    asked.push_back(tool + "|" + description);
    pending[id] = Pending{tool, description, std::nullopt};
    cv.notify_all();
    // The wait gives up mu, so other requests and answer() can get in. The waiters share one cv,
    // and the predicate sends a request back to sleep when the wake-up was for another.
    bool answered = cv.wait_for(lk, wait, [&] { return pending[id].answer.has_value(); });
    // After a timeout the first operand is false and the empty answer is not read: the request
    // counts as denied.
    bool yes = answered && *pending[id].answer;
    pending.erase(id);
    return yes;
  }

  // Answers the pending request `id`; false when no such request waits.
  bool answer(const std::string& id, bool yes) {
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return false;
    it->second.answer = yes;
    cv.notify_all();
    return true;
  }
  // Waits until n requests are pending at the same time; their ids, oldest first.
  std::vector<std::string> awaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    // The outcome of the wait is dropped: after the limit the list is returned as it is, so a
    // caller has to check that it got n ids.
    cv.wait_for(lk, limit, [&] {
      // Answered entries stay in the map until their thread wakes, so they are not counted as
      // open.
      size_t open = 0;
      for (auto& [id, p] : pending)
        if (!p.answer) ++open;
      return open >= n;
    });
    std::vector<std::string> ids;
    for (auto& [id, p] : pending)
      if (!p.answer) ids.push_back(id);
    // The map orders ids as text, with 10 before 2; comparing them as numbers gives back the order
    // in which they were asked.
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    return ids;
  }

  std::vector<std::string> activityList() const {
    std::lock_guard lk(mu);
    return activities;
  }
  // Locks through activityList(), so it must not be called while the caller holds mu.
  bool hasActivity(const std::string& a) const {
    for (auto& x : activityList())
      if (x == a) return true;
    return false;
  }
  std::vector<std::string> askedList() const {
    std::lock_guard lk(mu);
    return asked;
  }

  std::function<bool(const std::string&, const std::string&)> decide;
  std::chrono::milliseconds wait{std::chrono::seconds(300)};
  // Guards the lists and pending below it. It is public so that tests can hold it while they read
  // those lists directly. decide is tested without it, so set that before requests start.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Pending> pending;
  int nextID = 0;
  std::vector<std::string> activities, asked, tasks, toolResults;
  std::vector<agent::ActionEvent> actions;
  std::vector<agent::DiffEvent> diffs;
};

// An engine with a registry of fake tools and the approval observer attached.
class ToolPathTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Starts empty, so a call finds just the tools a test adds. The engine holds the same
    // registry, which is why tools added after this point reach it.
    registry = std::make_shared<tools::Registry>();
    r->services().setRegistry(registry);
    approvals = std::make_shared<ApprovalObserver>();
    approvals->decide = [](const std::string&, const std::string&) { return true; };
    r->SetObserver(approvals);
  }

  FakeTool* add(std::string name, bool safe, FakeTool::Fn fn = nullptr) {
    return keep(std::make_unique<FakeTool>(std::move(name), safe, std::move(fn)));
  }
  FakeTool* addWithContext(std::string name, bool safe, FakeTool::CtxFn fn) {
    return keep(std::make_unique<FakeTool>(std::move(name), safe, std::move(fn)));
  }
  FakeTool* keep(std::unique_ptr<FakeTool> t) {
    // Taken before ownership moves to the registry; the pointer is good for as long as the
    // registry keeps the tool.
    FakeTool* raw = t.get();
    registry->Register(std::move(t));
    return raw;
  }

  static types::ToolCall tc(std::string id, std::string name, util::Json params = util::Json::object()) {
    return types::ToolCall{std::move(id), std::move(name), std::move(params)};
  }

  // Sends a list through the runner, as a model turn would, and returns one text per call with the
  // tool's name in front, unlike executeTool, which gives the bare result. Nothing here reads the
  // channel.
  std::vector<std::string> runCalls(const std::vector<types::ToolCall>& calls,
                                    const util::Context& ctx = util::Context::background()) {
    return r->runner().Run(calls, r->toolRun(ctx, util::Channel<std::string>::make(100)));
  }

  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<ApprovalObserver> approvals;
};

}  // namespace solvaren::rationalizer::testing
