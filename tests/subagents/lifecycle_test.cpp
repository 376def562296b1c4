// The lifecycle: supervised background runs with fake workers, pause, resume, cancel, kill,
// time-outs and dependencies; ExecuteAsync and a cancel mid-answer on a scripted stream client.
#include <gtest/gtest.h>

#include <atomic>

#include "stream_client.h"
#include "subagents/manager.h"
#include "subagents_fixture.h"
#include "util/channel.h"

namespace solvaren::subagents {
namespace {

using testing::SubagentsTest;

// Polls until pred holds; generous, so a loaded machine never fails a test by luck.
template <class Pred>
bool eventually(Pred pred) {
  // 3000 tries with 10 ms sleeps allow about 30 seconds. The check after the loop catches a
  // condition that came true during the last sleep.
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Matches the whole description, so tests must give the full text, including any error appended to
// it.
bool hasAction(const Subagent& s, const std::string& text) {
  for (const auto& a : s.GetActions())
    if (a.Description == text) return true;
  return false;
}

class LifecycleTest : public SubagentsTest {
 protected:
  void SetUp() override {
    SubagentsTest::SetUp();
    // The two nulls stand for the tool registry and the reporter, and no config is passed, so the
    // native tool loop is not selected. Runs begun with Start use the worker handed to them;
    // ExecuteAsync uses the stream client.
    m = NewManager(project, std::nullopt, client, nullptr, nullptr);
  }
  SubagentPtr spawn(const std::vector<SpawnOption>& opts = {}) { return m->Spawn("analyzer", "task", opts).value(); }
  // Stays empty until the run has been recorded as finished, which is why the tests poll it to
  // learn that a background run is over.
  std::optional<SubagentResult> result(const std::string& id) { return m->GetRegistry()->GetResult(id); }

  // A worker that waits for `release` (or its context) and then returns `outcome`.
  WorkerFunc gated(util::ChannelPtr<bool> release, std::shared_ptr<std::atomic<bool>> ctxEnded = nullptr) {
    // The captures are copies of shared pointers, because the worker runs in the background and
    // can outlast the locals of the test that started it.
    return [release, ctxEnded](const util::Context& ctx, Subagent&) -> util::Status {
      if (!release->recv(ctx)) {
        if (ctxEnded) *ctxEnded = true;
        // The fallback makes the worker return a failure even when the wait ended without an error
        // on the context.
        return util::fail(ctx.err().value_or(util::Error("context canceled")));
      }
      return util::ok();
    };
  }

  std::shared_ptr<testing::StreamClient> client = std::make_shared<testing::StreamClient>();
  std::shared_ptr<Manager> m;
};

TEST_F(LifecycleTest, StartNeedsAPendingSubagent) {
  // With room for one value, send returns at once whether or not the worker is already waiting.
  auto release = util::Channel<bool>::make(1);
  auto s = spawn();
  ASSERT_TRUE(m->Start(s->ID, gated(release)));
  auto again = m->Start(s->ID, gated(release));
  ASSERT_FALSE(again);
  // The supervisor moves the run from spawning to running in the background, so the second Start
  // may meet either status.
  EXPECT_TRUE(again.error().message == "subagent não está pendente (status=spawning)" ||
              again.error().message == "subagent não está pendente (status=running)")
      << again.error().message;

  auto waiter = spawn({[&](SpawnOptions& o) { o.DependsOn = {s->ID}; }});
  auto refused = m->Start(waiter->ID, gated(release));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "subagent aguardando dependências");
  EXPECT_EQ(waiter->GetStatus(), "waiting");

  auto unknown = m->Start("x", gated(release));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "subagent não encontrado: x");

  // One value is enough: of the Start calls sharing this channel, only the first was accepted, so
  // a single worker is waiting.
  release->send(true);
  ASSERT_TRUE(eventually([&] { return result(s->ID).has_value(); }));
  EXPECT_EQ(result(s->ID)->Status, "completed");
  // Its waiter is released by the completion.
  EXPECT_TRUE(eventually([&] { return waiter->GetStatus() == "pending"; }));
}

TEST_F(LifecycleTest, ATimeOutEndsTheRunAndCancelsTheWorker) {
  auto s = spawn();
  // Set between spawning and Start, so the run begins with the limit in place. The unit is
  // seconds, as the "1s" in the error shows.
  s->Timeout = 1;
  // Nothing is ever sent here, so the worker can return only because its context ended.
  auto never = util::Channel<bool>::make(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(m->Start(s->ID, gated(never, ended)));
  ASSERT_TRUE(eventually([&] { return result(s->ID).has_value(); }));
  EXPECT_EQ(result(s->ID)->Status, "error");
  EXPECT_EQ(result(s->ID)->Error, "timeout após 1s");
  EXPECT_EQ(s->Error(), "timeout após 1s");
  EXPECT_TRUE(hasAction(*s, "Erro: timeout após 1s"));
  // Polled separately, since the time-out may be recorded before the worker has noticed that its
  // context ended.
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_EQ(m->CostStatus().used, 0);
}

// A second pause asked while the first was being taken lands in the slot after the pause began;
// the resume that ends the pause ends it too, instead of the run pausing again by itself.
TEST_F(LifecycleTest, ARequestLeftFromBeforeAPauseOrResumeIsSpent) {
  auto s = spawn();
  auto release = util::Channel<bool>::make(1);
  WorkerFunc worker = [release](const util::Context& ctx, Subagent&) -> util::Status {
    // The outcome of the wait is ignored and success is returned either way.
    release->recv(ctx);
    return util::ok();
  };
  ASSERT_TRUE(m->Start(s->ID, worker));
  ASSERT_TRUE(eventually([&] { return s->GetStatus() == "running"; }));
  ASSERT_TRUE(m->Pause(s->ID));
  ASSERT_TRUE(eventually([&] { return s->GetStatus() == "paused"; }));
  // Called on the subagent itself, because the manager refuses to pause a run that already shows
  // as paused.
  s->Pause();  // the late second request
  ASSERT_TRUE(m->Resume(s->ID));
  ASSERT_TRUE(eventually([&] { return s->GetStatus() == "running"; }));
  release->send(true);
  // If the leftover request were still honoured, the run would pause again and no result would
  // appear. The status is printed to make that case recognisable.
  ASSERT_TRUE(eventually([&] { return result(s->ID).has_value(); })) << "status " << s->GetStatus();
  EXPECT_EQ(result(s->ID)->Status, "completed");
}

TEST_F(LifecycleTest, AResultDuringAPauseCompletesOnlyAfterResume) {
  auto s = spawn();
  auto release = util::Channel<bool>::make(1);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  WorkerFunc worker = [release, returned](const util::Context& ctx, Subagent&) -> util::Status {
    release->recv(ctx);
    *returned = true;
    return util::ok();
  };
  // The subagent is spawned but not started, and a pause is accepted only for a running one.
  auto notRunning = m->Pause(s->ID);
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().message, "subagent não está rodando");

  ASSERT_TRUE(m->Start(s->ID, worker));
  ASSERT_TRUE(eventually([&] { return s->GetStatus() == "running"; }));
  ASSERT_TRUE(m->Pause(s->ID));
  // A second request succeeds while the first is not yet taken (the run still counts as
  // running); once the run shows as paused it is refused. Either way one pause follows.
  if (auto second = m->Pause(s->ID); !second) {
    EXPECT_EQ(second.error().message, "subagent não está rodando");
  }
  ASSERT_TRUE(eventually([&] { return s->GetStatus() == "paused"; }));
  // The worker is not frozen by the pause. It can finish its work, but its result is held back
  // until the run is resumed.
  release->send(true);
  ASSERT_TRUE(eventually([&] { return returned->load(); }));
  EXPECT_EQ(s->GetStatus(), "paused");
  EXPECT_FALSE(result(s->ID).has_value());

  ASSERT_TRUE(m->Resume(s->ID));
  ASSERT_TRUE(eventually([&] { return result(s->ID).has_value(); }));
  EXPECT_EQ(result(s->ID)->Status, "completed");
  EXPECT_TRUE(hasAction(*s, "Pausado"));
  EXPECT_TRUE(hasAction(*s, "Retomado"));
  EXPECT_TRUE(hasAction(*s, "Concluído com sucesso"));
  auto again = m->Resume(s->ID);
  ASSERT_FALSE(again);
  // A completed run has left the active set, so Resume reports it as not found rather than as
  // finished.
  EXPECT_EQ(again.error().message, "subagent não encontrado: " + s->ID);
}

TEST_F(LifecycleTest, CancelAndKill) {
  auto s = spawn();
  auto never = util::Channel<bool>::make(1);
  ASSERT_TRUE(m->Start(s->ID, gated(never)));
  ASSERT_TRUE(eventually([&] { return s->GetStatus() == "running"; }));
  ASSERT_TRUE(m->Cancel(s->ID));
  // The predicate first checks that a record exists, since reading the error of an empty optional
  // would be undefined.
  ASSERT_TRUE(eventually([&] { return result(s->ID) && result(s->ID)->Error == "cancelado pelo usuário"; }));
  EXPECT_EQ(result(s->ID)->Status, "cancelled");
  auto gone = m->Cancel(s->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "subagent não encontrado: " + s->ID);

  auto paused = spawn();
  ASSERT_TRUE(m->Start(paused->ID, gated(never)));
  ASSERT_TRUE(eventually([&] { return paused->GetStatus() == "running"; }));
  ASSERT_TRUE(m->Pause(paused->ID));
  ASSERT_TRUE(eventually([&] { return paused->GetStatus() == "paused"; }));
  ASSERT_TRUE(m->Cancel(paused->ID));
  // Cancelling during a pause is recorded with its own error text, different from that of a
  // running child.
  ASSERT_TRUE(eventually([&] { return result(paused->ID) && result(paused->ID)->Error == "cancelado durante pausa"; }));

  auto idle = spawn();
  // ShutdownAll reaches a subagent that was spawned but never started and has no worker to stop.
  m->Lifecycle()->ShutdownAll();
  EXPECT_EQ(idle->GetStatus(), "cancelled");
  auto finished = m->Cancel(idle->ID);
  ASSERT_FALSE(finished);
  // Unlike the cancelled run above, this one is still known to the manager, so Cancel answers
  // "already finished" instead of "not found".
  EXPECT_EQ(finished.error().message, "subagent já finalizado");
  // Kill also accepts a finished subagent. It removes the instance and leaves no result behind, as
  // the next two checks show.
  EXPECT_TRUE(m->Kill(idle->ID));
  EXPECT_EQ(m->Get(idle->ID), nullptr);
  EXPECT_FALSE(result(idle->ID).has_value());
}

TEST_F(LifecycleTest, CheckDependenciesFailsAWaiterWhoseDependencyFailed) {
  auto dep = spawn();
  auto other = spawn();
  auto waiter = spawn({[&](SpawnOptions& o) { o.DependsOn = {dep->ID}; }});
  auto patient = spawn({[&](SpawnOptions& o) { o.DependsOn = {other->ID}; }});
  m->Lifecycle()->CheckDependencies();
  EXPECT_EQ(waiter->GetStatus(), "waiting");

  // No worker runs in this test, so the failure is staged by hand: the status is set first, then
  // the instance is recorded as complete with it.
  dep->SetStatus("error");
  m->GetRegistry()->Complete(*dep);
  m->Lifecycle()->CheckDependencies();
  EXPECT_EQ(waiter->GetStatus(), "error");
  EXPECT_EQ(result(waiter->ID)->Error, "dependência " + dep->ID + " falhou");
  // Its dependency is `other`, which has not failed, so the same check must leave this one
  // waiting.
  EXPECT_EQ(patient->GetStatus(), "waiting");

  // The last two characters are cut off to show that GetStatus also finds a subagent by the
  // beginning of its ID.
  auto st = m->GetStatus(patient->ID.substr(0, patient->ID.size() - 2));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->DependsOn, std::vector<std::string>{other->ID});
  auto done = m->GetStatus(waiter->ID);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->IsCompleted);
  auto missing = m->GetStatus("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "subagent não encontrado: x");
}

TEST_F(LifecycleTest, ExecuteAsyncDeliversOneResultAndChargesOnce) {
  client->push("the answer", 100, 20);
  auto run = m->ExecuteAsync("analyzer", "describe");
  ASSERT_TRUE(run);
  auto first = run->results->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "completed");
  EXPECT_EQ(first->Output, "the answer");
  EXPECT_EQ(first->Task, "describe");
  // The second receive comes back empty instead of blocking, so the channel is closed after its
  // one result.
  EXPECT_FALSE(run->results->recv().has_value());
  // The result can reach the channel before the registry has its record, hence the wait before the
  // budget is read.
  ASSERT_TRUE(eventually([&] { return result(run->id).has_value(); }));
  // 100 + 20 tokens, charged once; a second charge for the same run would show 240.
  EXPECT_EQ(m->CostStatus().used, 120);

  auto bad = m->ExecuteAsync("nope", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("spawn failed: ")) << bad.error().message;
}

TEST_F(LifecycleTest, CancellingAChildMidAnswer) {
  auto asked = util::Channel<bool>::make(1);
  // trySend does not wait for room, so the callback cannot block the model call even if nobody has
  // read the earlier signal.
  client->onCall([asked](size_t) { asked->trySend(true); });
  client->pushHang("half an ans");
  auto run = m->ExecuteAsync("analyzer", "long job");
  ASSERT_TRUE(run);
  // Waits until the model has been asked, so the cancel lands during the answer and not before the
  // call.
  ASSERT_TRUE(asked->recv());
  ASSERT_TRUE(m->Cancel(run->id));
  auto r = run->results->recv();
  ASSERT_TRUE(r);
  // The two views differ: the channel delivers the interrupted run as "error", while the registry
  // ends up with "cancelled" and the user's cancel as the reason.
  EXPECT_EQ(r->Status, "error");
  EXPECT_FALSE(run->results->recv().has_value());
  ASSERT_TRUE(eventually([&] { return result(run->id) && result(run->id)->Error == "cancelado pelo usuário"; }));
  EXPECT_EQ(result(run->id)->Status, "cancelled");
}

}  // namespace
}  // namespace solvaren::subagents
