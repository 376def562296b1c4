/*
 * Checks when a tool call must be approved and what each answer does to it, using fake tools that
 * count their runs. The autonomy level and the classified action decide whether a call asks, and
 * the firewall can demand an approval on top. The observer then answers through its decide
 * function, or, when that is null, holds the request until answer() is called with its id or the
 * wait runs out. Tests that answer by hand run the calls on a second thread, because runCalls
 * returns only when every call has its result.
 */
#include <gtest/gtest.h>

#include <thread>

#include "firewall/classify.h"
#include "rationalizer/dispatch_fakes.h"
#include "rationalizer/runner/tool_execution.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

class ApprovalsTest : public ToolPathTest {
 protected:
  void SetUp() override {
    ToolPathTest::SetUp();
    // The flag tells whether a tool may run beside others; the three marked true can share one
    // batch, which the test with several open approvals depends on.
    read = add("Read", true);
    glob = add("Glob", true);
    fetch = add("WebFetch", true);
    write = add("Write", false);
    edit = add("Edit", false);
    del = add("Delete", false);
  }
  std::vector<types::ToolCall> mixed() {
    return {tc("1", "Read", {{"path", "a.go"}}),       tc("2", "Glob", {{"pattern", "*.go"}}),
            tc("3", "WebFetch", {{"url", "https://x.org"}}), tc("4", "Write", {{"path", "b.go"}, {"content", "x"}}),
            tc("5", "Edit", {{"path", "b.go"}, {"old_str", "x"}, {"new_str", "y"}}),
            tc("6", "TodoWrite", {{"subject", "s"}}), tc("7", "Delete", {{"path", "c.go"}})};
  }
  // Keeps the tool name before the bar. Sorting removes the order of asking, which can vary
  // between calls that run together, while duplicates stay, so a tool that asked twice would show.
  std::vector<std::string> askedTools() {
    std::vector<std::string> out;
    for (auto& a : approvals->askedList()) out.push_back(a.substr(0, a.find('|')));
    std::sort(out.begin(), out.end());
    return out;
  }
  FakeTool *read, *glob, *fetch, *write, *edit, *del;
};

// Level 0 asks for every action, level 1 only for those that change or run something, and level 2
// for none.
TEST(ApprovalRule, ByAutonomyLevel) {
  for (auto action : {"read", "write", "delete", "execute", "network"}) {
    EXPECT_TRUE(approvalNeeded(0, action));
    EXPECT_FALSE(approvalNeeded(2, action));
    EXPECT_TRUE(approvalNeeded(7, action));  // an unknown level asks
  }
  EXPECT_FALSE(approvalNeeded(1, "read"));
  EXPECT_FALSE(approvalNeeded(1, "network"));
  EXPECT_TRUE(approvalNeeded(1, "write"));
  EXPECT_TRUE(approvalNeeded(1, "delete"));
  EXPECT_TRUE(approvalNeeded(1, "execute"));
}

TEST_F(ApprovalsTest, LowAsksForEveryCall) {
  r->SetAutonomy(0);
  auto results = runCalls(mixed());
  EXPECT_EQ(approvals->askedList().size(), 7u);
  for (auto& t : results) EXPECT_EQ(t.find("DENIED"), std::string::npos) << t;
}

TEST_F(ApprovalsTest, MediumAsksForWriteDeleteAndExecute) {
  r->SetAutonomy(1);
  runCalls(mixed());
  // Which calls ask follows the classifier's action for each, and a call the firewall's built-in
  // rules want confirmed asks as well: a fetch from the web (network, no rule allows it).
  std::vector<std::string> expected{"WebFetch"};
  // The expected list comes from the classifier itself, so the test follows a reclassified tool;
  // the fixed names checked below keep the list from silently losing one of them.
  for (auto& c : mixed()) {
    auto action = firewall::ClassifyTool(c.Name, c.Params).action;
    if (action == "write" || action == "delete" || action == "execute") expected.push_back(c.Name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(askedTools(), expected);
  for (auto n : {"Write", "Edit", "TodoWrite", "Delete", "WebFetch"})
    EXPECT_NE(std::find(expected.begin(), expected.end(), n), expected.end()) << n;
  for (auto n : {"Read", "Glob"})
    EXPECT_EQ(std::find(expected.begin(), expected.end(), n), expected.end()) << n;
  // The description is the action and the target.
  auto asked = approvals->askedList();
  // With the action "write" and the target "b.go", the description becomes "write b.go -> "
  // followed by the project folder and "/b.go".
  auto cls = firewall::ClassifyTool("Write", {{"path", "b.go"}, {"content", "x"}});
  // The path as written, then the place it names in the project folder.
  const std::string shown = cls.action + " " + cls.target + " -> " + project + "/b.go";
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Write|" + shown), asked.end());
  EXPECT_TRUE(approvals->hasActivity("approval|pending|Write|" + shown));
}

TEST_F(ApprovalsTest, HighAsksForNothing) {
  r->SetAutonomy(2);
  runCalls(mixed());
  EXPECT_TRUE(approvals->askedList().empty());
  // The activity stream must stay free of approvals too, not just the list of questions.
  for (auto& a : approvals->activityList()) EXPECT_FALSE(a.starts_with("approval|")) << a;
}

TEST_F(ApprovalsTest, RefusalDeniesThatCallOnlyAndWritesNothing) {
  r->SetAutonomy(0);
  approvals->decide = [](const std::string& tool, const std::string&) { return tool != "Write"; };
  auto results = runCalls({tc("1", "Read", {{"path", "a.go"}}), tc("2", "Write", {{"path", "b.go"}, {"content", "x"}}),
                           tc("3", "Glob", {{"pattern", "*"}})});
  EXPECT_EQ(results[0], "[Read] Read ok");
  EXPECT_EQ(results[1], "[Write] DENIED: negado pelo usuário");
  EXPECT_EQ(results[2], "[Glob] Glob ok");
  // The count shows the tool was never entered, which the result text alone would not prove.
  EXPECT_EQ(write->count(), 0u);
  EXPECT_TRUE(approvals->hasActivity("tool_call|denied|Write|negado pelo usuário"));
}

TEST_F(ApprovalsTest, NoAnswerWithinTheWaitDenies) {
  r->SetAutonomy(1);
  approvals->decide = nullptr;
  approvals->wait = std::chrono::milliseconds(30);  // the window waits 300 s
  auto results = runCalls({tc("1", "Write", {{"path", "b.go"}, {"content", "x"}})});
  EXPECT_EQ(results[0], "[Write] DENIED: negado pelo usuário");
  EXPECT_EQ(write->count(), 0u);
}

TEST_F(ApprovalsTest, SeveralApprovalsWaitAtOnceAndAreAnsweredById) {
  r->SetAutonomy(0);
  approvals->decide = nullptr;
  std::vector<std::string> results;
  // The thread fills results while this one answers, so results may be read only after the join.
  std::thread runner([&] {
    results = runCalls({tc("1", "Read", {{"path", "a.go"}}), tc("2", "Glob", {{"pattern", "*"}}),
                        tc("3", "WebFetch", {{"url", "https://x.org"}})});
  });
  // Three requests can be open together only if the calls run side by side; asked one after
  // another, the second would wait for the first answer.
  auto ids = approvals->awaitPending(3);
  ASSERT_EQ(ids.size(), 3u);  // all three calls of the batch ask at the same time
  // Answered newest first; the middle one is refused.
  std::map<std::string, std::string> toolOf;
  {
    // The waiting calls share the pending map, so the tool names are copied under its mutex, which
    // is released before answering. Ids need not follow call order, hence the lookup by name.
    std::lock_guard lk(approvals->mu);
    for (auto& id : ids) toolOf[id] = approvals->pending[id].tool;
  }
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) EXPECT_TRUE(approvals->answer(*it, toolOf[*it] != "Glob"));
  EXPECT_FALSE(approvals->answer("no-such-id", true));
  runner.join();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "[Read] Read ok");
  EXPECT_EQ(results[1], "[Glob] DENIED: negado pelo usuário");
  EXPECT_EQ(results[2], "[WebFetch] WebFetch ok");
}

TEST_F(ApprovalsTest, EngineLockIsFreeWhileApprovalWaits) {
  r->SetAutonomy(0);
  approvals->decide = nullptr;
  std::vector<std::string> results;
  std::thread runner([&] { results = runCalls({tc("1", "Write", {{"path", "b.go"}, {"content", "x"}})}); });
  auto ids = approvals->awaitPending(1);
  ASSERT_EQ(ids.size(), 1u);
  // A try returns empty when the lock is held, so a regression fails here instead of hanging.
  EXPECT_TRUE(r->session().trySnapshot().has_value());  // other work on the engine goes on meanwhile
  approvals->answer(ids[0], true);
  runner.join();
  EXPECT_EQ(results[0], "[Write] Write ok");
}

}  // namespace
}  // namespace solvaren::rationalizer
