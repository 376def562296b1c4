#include "rationalizer/runner/batching.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "rationalizer/dispatch_fakes.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

std::string shape(const std::vector<ToolBatch>& batches) {
  std::string out;
  for (auto& b : batches) {
    out += b.Concurrent ? "[" : "(";
    for (size_t i = 0; i < b.Calls.size(); ++i) out += (i ? " " : "") + b.Calls[i].Name;
    out += b.Concurrent ? "]" : ")";
  }
  return out;
}

types::ToolCall call(std::string name, Json params = Json::object()) { return types::ToolCall{"id", std::move(name), std::move(params)}; }

TEST(Partition, ConsecutiveSafeCallsRunTogether) {
  auto fallback = [](const std::string& id, const std::string& n, const Json& p) {
    return classifyToolConcurrencyFallback(id, n, p);
  };
  EXPECT_EQ(shape(partitionToolCallsWithClassifier(
                {call("Read"), call("Read"), call("Write"), call("Grep"), call("Grep")}, fallback)),
            "[Read Read](Write)[Grep Grep]");
  EXPECT_EQ(shape(partitionToolCallsWithClassifier({call("Read"), call("Write")}, fallback)), "(Read)(Write)");
  EXPECT_EQ(shape(partitionToolCallsWithClassifier({call("Task"), call("Task")}, fallback)), "[Task Task]");
  EXPECT_EQ(shape(partitionToolCallsWithClassifier({call("AskUser"), call("DeliverPlan")}, fallback)),
            "(AskUser)(DeliverPlan)");
  EXPECT_TRUE(partitionToolCallsWithClassifier({}, fallback).empty());
}

TEST(Partition, ShellCallsDependOnTheCommand) {
  struct Case {
    Json params;
    bool alone;
  } cases[] = {
      {{{"command", "ls -la | grep go"}}, true},
      {{{"command", "git status"}}, false},
      {{{"command", "git commit -m x"}}, true},
      {{{"command", "/usr/bin/cat notes.txt"}}, false},
      {{{"command", "python3 tool.py"}}, false},
      {{{"command", "echo hi > out.txt"}}, true},
      {{{"command", "go test ./..."}}, true},
      {{{"command", "go vet ./..."}}, false},
      {{{"command", "rm -rf build"}}, true},
      {{{"program", "git"}, {"args", Json::array({"status", "--short"})}}, false},
      {{{"cmd", "  "}}, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(classifyToolConcurrencyFallback("id", "Bash", c.params), c.alone) << c.params.dump();
    EXPECT_EQ(classifyToolConcurrencyFallback("id", "terminal", c.params), c.alone) << c.params.dump();
  }
  EXPECT_TRUE(classifyToolConcurrencyFallback("id", "shell", {{"command", "ls"}}));  // not a shell-tool name here
}

class BatchingTest : public ToolPathTest {};

TEST_F(BatchingTest, BatchesRunInOrderAndResultsKeepCallOrder) {
  std::mutex logMu;
  std::condition_variable started;
  std::vector<std::string> events;
  std::map<std::string, int> running;
  // Each call of a concurrent pair holds until its partner has started too, so the two overlap
  // whatever the machine's speed; a pair run one by one would show "end" before the second
  // "start" (after the generous limit).
  auto paired = [&](std::string name) {
    return [&, name](const tools::Params& p) -> util::Result<tools::Result> {
      {
        std::unique_lock lk(logMu);
        events.push_back("start " + name);
        ++running[name];
        started.notify_all();
        started.wait_for(lk, std::chrono::seconds(10), [&] { return running[name] >= 2; });
        events.push_back("end " + name);
      }
      return tools::Result::ok(name + ":" + (p.contains("pattern") ? p.value("pattern", "") : p.value("path", "")));
    };
  };
  add("Read", true, paired("R"));
  add("Write", false, [&](const tools::Params& p) -> util::Result<tools::Result> {
    std::lock_guard lk(logMu);
    events.push_back("start W");
    events.push_back("end W");
    return tools::Result::ok("W:" + p.value("path", ""));
  });
  add("Grep", true, paired("G"));
  auto results = runCalls({tc("1", "Read", {{"path", "a"}}), tc("2", "Read", {{"path", "b"}}),
                           tc("3", "Write", {{"path", "c"}}), tc("4", "Grep", {{"pattern", "d"}}),
                           tc("5", "Grep", {{"pattern", "e"}})});
  // Each tool is handed the place its path names (relative paths from the project folder).
  EXPECT_EQ(results, (std::vector<std::string>{"[Read] R:" + project + "/a", "[Read] R:" + project + "/b",
                                               "[Write] W:" + project + "/c", "[Grep] G:d", "[Grep] G:e"}));
  // The two reads overlap; the write starts after both ended; the greps after the write.
  EXPECT_EQ(events, (std::vector<std::string>{"start R", "start R", "end R", "end R", "start W", "end W", "start G",
                                               "start G", "end G", "end G"}));
  EXPECT_TRUE(approvals->hasActivity("tool_call|pending|batch|5"));
  // The batch activity comes once, from the executor only.
  int batchEvents = 0;
  for (auto& a : approvals->activityList()) batchEvents += a.starts_with("tool_call|pending|batch|");
  EXPECT_EQ(batchEvents, 1);
}

TEST_F(BatchingTest, AtMostTenCallsRunAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  int inFlight = 0;
  auto* reader = add("Read", true, [&](const tools::Params& p) -> util::Result<tools::Result> {
    std::unique_lock lk(m);
    ++inFlight;
    cv.notify_all();
    // Hold the slot until ten are running together (or a generous limit passes).
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return inFlight >= 10; });
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return tools::Result::ok(p.value("path", ""));
  });
  std::vector<types::ToolCall> calls;
  for (int i = 0; i < 12; ++i) calls.push_back(tc(std::to_string(i), "Read", {{"path", "f" + std::to_string(i)}}));
  auto results = runCalls(calls);
  ASSERT_EQ(results.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], "[Read] " + project + "/f" + std::to_string(i));
  EXPECT_EQ(reader->maxRunning.load(), 10);
  EXPECT_EQ(reader->count(), 12u);
}

TEST_F(BatchingTest, FailedShellCommandCancelsWaitingSiblings) {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  // "execute" passes straight to a registered tool of that name; it is a shell-tool name. The
  // first call fails once all ten slots are taken; the others finish when they see the cancel.
  addWithContext("execute", true, [&](const util::Context& ctx, const tools::Params&) -> util::Result<tools::Result> {
    std::unique_lock lk(m);
    int me = ++entered;
    cv.notify_all();
    if (me == 1) {
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return entered >= 10; });
      return tools::Result::failure("exit status 1");
    }
    lk.unlock();
    bool cancelledRunning = ctx.waitFor(std::chrono::seconds(5));
    return tools::Result::ok(cancelledRunning ? "fine" : "never cancelled");
  });
  util::LogCapture log;
  std::vector<types::ToolCall> list;
  for (int i = 0; i < 12; ++i) list.push_back(tc(std::to_string(i), "execute", {{"command", "ls"}}));
  auto results = runCalls(list);
  int failed = 0, fine = 0, cancelled = 0;
  for (auto& t : results) {
    failed += t == "[execute] ERROR: exit status 1";
    fine += t == "[execute] fine";
    // Waiting for a slot when the cancel came, or taking one just freed as it came.
    cancelled += t == "[ERROR] Operation cancelled" || t == "[ERROR] Operation cancelled or timed out";
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(fine, 9);
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(entered, 10);  // the two without a slot never ran
  EXPECT_TRUE(log.contains("[streaming-executor] concurrent bash error → cancelling siblings"));
}

TEST_F(BatchingTest, CancellationStopsLaterBatches) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context());
  add("Write", false, [&, c = cancel](const tools::Params&) -> util::Result<tools::Result> {
    c();
    return tools::Result::ok("written");
  });
  add("Delete", false);
  auto results = runCalls({tc("1", "Write", {{"path", "a"}}), tc("2", "Delete", {{"path", "b"}}),
                           tc("3", "Write", {{"path", "c"}})},
                          ctx);
  EXPECT_EQ(results, (std::vector<std::string>{"[Write] written", "[ERROR] Operation cancelled or timed out",
                                               "[ERROR] Operation cancelled or timed out"}));
}

TEST_F(BatchingTest, EmptyListReportsZero) {
  EXPECT_TRUE(runCalls({}).empty());
  EXPECT_TRUE(approvals->hasActivity("tool_call|pending|batch|0"));
}

TEST_F(BatchingTest, RegistryTraitDecidesForRegisteredNames) {
  add("Stat", true);
  add("Copy", false);
  EXPECT_FALSE(r->runner().mustRunAlone("1", "Stat", Json::object()));
  EXPECT_TRUE(r->runner().mustRunAlone("1", "Copy", Json::object()));
  // Not registered: the fallback table answers (the alias "stat" runs side by side).
  EXPECT_FALSE(r->runner().mustRunAlone("1", "stat", Json::object()));
  EXPECT_TRUE(r->runner().mustRunAlone("1", "mv", Json::object()));
}

}  // namespace
}  // namespace solvaren::rationalizer
