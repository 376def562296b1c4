/*
 * Drives the checklist tool by sending it JSON calls with an action and comparing the exact text
 * that comes back. The list is shared by the tool objects of the process, so the fixture empties
 * it before and after each test; without that, a task left by one test would change the totals and
 * indexes of the next. Failures come in two forms: an index out of range is a Result with Success
 * false, a missing or mistyped parameter an error of the call itself.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/todo/todo_tool.h"

namespace solvaren::tools::todo {
namespace {

using testing::run;
using testing::runOk;

class TodoWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { resetTodoList(); }
  void TearDown() override { resetTodoList(); }
  TodoWriteTool tool;
};

TEST_F(TodoWriteTest, AddCompleteRemoveAndList) {
  EXPECT_EQ(runOk(tool, util::Json::object()).Output, "No tasks");
  EXPECT_EQ(runOk(tool, {{"action", "add"}, {"task", "write tests"}}).Output, "Added: write tests\nTotal: 1 tasks");
  EXPECT_EQ(runOk(tool, {{"action", "list"}}).Output, "0. [ ] write tests\n");
  EXPECT_EQ(runOk(tool, {{"action", "complete"}, {"index", 0}}).Output, "Completed: [x] write tests");
  // A fractional index is cut to a whole number, 0.7 to 0, and completing a finished task leaves
  // it finished instead of toggling it back.
  EXPECT_EQ(runOk(tool, {{"action", "complete"}, {"index", 0.7}}).Output, "Completed: [x] write tests");
  // Another tool object sees the same list.
  TodoWriteTool other;
  // An unknown action lists the tasks; its other parameters add nothing.
  EXPECT_EQ(runOk(other, {{"action", "create"}, {"subject", "ignored"}}).Output, "0. [x] write tests\n");
  EXPECT_EQ(runOk(tool, {{"action", "remove"}, {"index", 0}}).Output, "Removed: [x] write tests");
  EXPECT_EQ(runOk(tool, {{"action", 5}}).Output, "No tasks");
}

TEST_F(TodoWriteTest, SetReplacesTheListAsGiven) {
  // Items are trimmed, blank lines skipped, and no "[ ]" is put before an item that came without
  // one.
  EXPECT_EQ(runOk(tool, {{"action", "set"}, {"todos", "  first \n\n[x] second\n"}}).Output, "Todo list set with 2 items");
  EXPECT_EQ(runOk(tool, {{"action", "list"}}).Output, "0. first\n1. [x] second\n");
  EXPECT_EQ(runOk(tool, {{"action", "set"}, {"todos", ""}}).Output, "Todo list set with 0 items");
  EXPECT_EQ(runOk(tool, {{"action", "clear"}}).Output, "Todo list cleared");
}

TEST_F(TodoWriteTest, BadIndexesAndMissingParameters) {
  runOk(tool, {{"action", "add"}, {"task", "t"}});
  for (int idx : {-1, 1}) {
    Result r = runOk(tool, {{"action", "remove"}, {"index", idx}});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, "Invalid index");
  }
  EXPECT_EQ(run(tool, {{"action", "remove"}, {"index", "1"}}).error().message, "index is required for remove action");
  EXPECT_EQ(run(tool, {{"action", "complete"}}).error().message, "index is required for complete action");
  EXPECT_EQ(run(tool, {{"action", "add"}, {"task", ""}}).error().message, "task is required for add action");
  EXPECT_EQ(run(tool, {{"action", "set"}, {"todos", 3}}).error().message, "todos string is required for set action");
}

TEST_F(TodoWriteTest, ParallelAddsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      TodoWriteTool local;
      for (int i = 0; i < 50; ++i) (void)run(local, {{"action", "add"}, {"task", "x"}});
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 50 adds plus this one make 401; a lost update would give less.
  EXPECT_EQ(runOk(tool, {{"action", "add"}, {"task", "last"}}).Output, "Added: last\nTotal: 401 tasks");
}

}  // namespace
}  // namespace solvaren::tools::todo
