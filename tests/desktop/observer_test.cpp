/*
 * Checks how the dialog observer turns reports into page events and how it settles approval
 * requests. A request blocks its caller, so the rig runs it on a second thread, waits until the
 * event log has received the request, and hands the test a future for the verdict. The test then
 * reads the id from the log and answers it, lets it time out, closes the window or the observer,
 * or starts a denial hold. Where something other than the timeout must end the wait, the timeout
 * is raised first, so that an expiry cannot pass for the expected denial.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "chat_fixture.h"
#include "desktop/dialog_observer.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::EventLog;
using util::Json;

struct ObserverRig {
  // The member initialisers below run before this body, so `obs` and `log` already exist here.
  ObserverRig() {
    // Short enough for the test that lets a request expire; the other tests that call `ask` raise
    // it before asking.
    obs->setApprovalTimeout(std::chrono::milliseconds(80));
    obs->SetContext(log);
  }
  // Starts RequestApproval on a task and returns the id the page received.
  std::future<bool> ask(const std::string& tool, size_t nth) {
    // `launch::async` forces a real thread; a deferred task would not start until `get`, and the
    // wait below would find no event. `tool` is copied because the task outlives this call. The
    // future's destructor waits for the task, so a future declared after the rig is finished
    // before the rig goes away.
    auto f = std::async(std::launch::async, [this, tool] { return obs->RequestApproval(tool, "write a.txt", ""); });
    // `nth` counts the requests logged so far, starting at 1, while `idOf` takes an index starting
    // at 0. Waiting here fixes the order: the request of `ask(tool, 2)` is found at `idOf(1)`.
    EXPECT_TRUE(log->waitFor("approval_request", nth));
    return f;
  }
  std::string idOf(size_t i) { return log->named("approval_request").at(i).second["id"]; }

  std::shared_ptr<DialogObserver> obs = NewDialogObserver();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
};

TEST(Observer, NothingBeforeTheWindowContextAndApprovalsDenied) {
  auto obs = NewDialogObserver();
  // The time limit tells an immediate denial from one that sat out a timeout, since both return
  // false.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(obs->RequestApproval("Write", "write a", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  obs->OnActivity("thinking", "running", "x", "");
  obs->Heartbeat();
  auto log = std::make_shared<EventLog>();
  obs->SetContext(log);
  // Reports made before the context was set are dropped, not kept and sent once it arrives.
  EXPECT_TRUE(log->all().empty());
}

TEST(Observer, EachReportBecomesItsPageEvent) {
  ObserverRig r;
  r.obs->Heartbeat();
  r.obs->OnActivity("reading", "running", "lendo", "a.txt");
  // Durations are cut to whole milliseconds, not rounded: 1900 µs is reported as 1, and the 2999
  // µs of the action below as 2.
  r.obs->OnToolResult("Read", true, "out", "", std::chrono::microseconds(1900));
  r.obs->OnTaskEvent("create", "1", "Sub", "Desc", "Doing", "pending");
  r.obs->OnProgress({"op-1", 2, 5, "Label", "Detail", {}});
  r.obs->OnAction({"file_write", "a.txt", true, "wrote", std::chrono::microseconds(2999)});
  // The two texts sit on either side of the limit: 10,000 bytes and one byte more.
  r.obs->OnDiff({"a.txt", "edit", std::string(10000, 'b'), std::string(10001, 'a'), {}});

  auto ev = r.log->all();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[0], (std::pair<std::string, Json>{"heartbeat", nullptr}));
  EXPECT_EQ(ev[1].first, "activity");
  EXPECT_EQ(ev[1].second, (Json{{"type", "reading"}, {"status", "running"}, {"message", "lendo"}, {"detail", "a.txt"}}));
  EXPECT_EQ(ev[2].second,
            (Json{{"name", "Read"}, {"success", true}, {"output", "out"}, {"error", ""}, {"duration_ms", 1}}));
  EXPECT_EQ(ev[3].second, (Json{{"action", "create"}, {"id", "1"}, {"subject", "Sub"}, {"description", "Desc"},
                                {"active_form", "Doing"}, {"status", "pending"}}));
  EXPECT_EQ(ev[4].second, (Json{{"operation_id", "op-1"}, {"step", 2}, {"total_steps", 5}, {"label", "Label"},
                                {"detail", "Detail"}}));
  EXPECT_EQ(ev[5].second, (Json{{"type", "file_write"}, {"path", "a.txt"}, {"success", true}, {"summary", "wrote"},
                                {"duration_ms", 2}}));
  EXPECT_EQ(ev[6].first, "diff");
  EXPECT_EQ(ev[6].second["before"], std::string(10000, 'b')) << "10,000 bytes pass unchanged";
  EXPECT_EQ(ev[6].second["after"], std::string(10000, 'a') + "\n... [truncated]");
  // The key must be absent altogether; a null value under it would still fail.
  EXPECT_FALSE(ev[6].second.contains("timestamp"));
}

TEST(Observer, DiffCutNeverSplitsACharacter) {
  // In UTF-8 é takes two bytes, here at offsets 9999 and 10000. A cut after exactly 10,000 bytes
  // would keep its first half, so the cut moves back to 9,999 bytes.
  std::string s = std::string(9999, 'a') + "é" + "z";  // é straddles the limit
  EXPECT_EQ(cutDiffText(s), std::string(9999, 'a') + "\n... [truncated]");
}

TEST(Observer, TwoPendingApprovalsAnsweredInTheOppositeOrder) {
  ObserverRig r;
  r.obs->setApprovalTimeout(std::chrono::seconds(10));
  auto first = r.ask("Write", 1);
  auto second = r.ask("Execute", 2);
  // The pattern of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string id1 = r.idOf(0), id2 = r.idOf(1);
  EXPECT_TRUE(std::regex_match(id1, uuid)) << id1;
  EXPECT_NE(id1, id2);
  EXPECT_EQ(r.log->named("approval_request")[1].second,
            (Json{{"id", id2}, {"tool", "Execute"}, {"description", "write a.txt"}, {"risk", ""}}));
  EXPECT_EQ(r.obs->pendingCount(), 2u);

  // Answering the newer request first shows that answers are matched by id and not by order of
  // arrival.
  ASSERT_TRUE(r.obs->ResolveApproval(id2, false));
  EXPECT_FALSE(second.get());
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "the other one still waits";
  ASSERT_TRUE(r.obs->ResolveApproval(id1, true));
  EXPECT_TRUE(first.get());

  // An id is used up by its first answer, so a repeated one is an error even with the same
  // verdict.
  auto again = r.obs->ResolveApproval(id1, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no pending approval with id " + id1);
  EXPECT_EQ(r.obs->pendingCount(), 0u);
}

TEST(Observer, NoAnswerInTimeDeniesAndALateAnswerIsRefused) {
  ObserverRig r;
  auto f = r.ask("Write", 1);
  // Blocks until the rig's 80 ms have passed, after which the request counts as denied.
  EXPECT_FALSE(f.get());
  auto late = r.obs->ResolveApproval(r.idOf(0), true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "no pending approval with id " + r.idOf(0));
  EXPECT_EQ(r.obs->pendingCount(), 0u);
}

TEST(Observer, TheWindowsEndOrCloseDenyWhatWaits) {
  {
    ObserverRig r;
    r.obs->setApprovalTimeout(std::chrono::seconds(30));
    auto f = r.ask("Write", 1);
    r.log->close();
    // Two seconds against a timeout of thirty: being ready by then means the closed log ended the
    // wait.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  ObserverRig r;
  r.obs->setApprovalTimeout(std::chrono::seconds(30));
  auto f1 = r.ask("Write", 1);
  auto f2 = r.ask("Read", 2);
  r.obs->Close();
  EXPECT_FALSE(f1.get());
  EXPECT_FALSE(f2.get());
  EXPECT_FALSE(r.obs->RequestApproval("Write", "later", "")) << "after Close every request is denied at once";
  // The request made after Close reached no page, so the count stays at the two asked before it.
  EXPECT_EQ(r.log->named("approval_request").size(), 2u);
}

// While a project is being left, what waits is denied and what asks meanwhile is denied at once;
// afterwards approvals are asked again.
TEST(Observer, ADenialHoldDeniesWhatWaitsAndWhatAsksUntilItEnds) {
  ObserverRig r;
  r.obs->setApprovalTimeout(std::chrono::seconds(30));
  auto waiting = r.ask("Write", 1);
  r.obs->beginDenying();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(r.obs->RequestApproval("Execute", "execute ls", "")) << "denied at once, without a dialog";
  EXPECT_EQ(r.log->named("approval_request").size(), 1u);
  EXPECT_FALSE(r.obs->ResolveApproval(r.idOf(0), true)) << "the denied request is no longer pending";
  r.obs->endDenying();
  // This is the second event although it is the third request, because the one refused during the
  // hold was never sent to the page.
  auto next = r.ask("Read", 2);
  ASSERT_TRUE(r.obs->ResolveApproval(r.idOf(1), true));
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace solvaren::desktop
