/*
 * Drives the token window, kill switch, worker slots and cost counter of a governor built by New,
 * then the process-wide one behind Global, then an auditor's paths and empty log. The governor
 * tests built on GovernorTest share one manual clock with the object under test, so times left in
 * the window can be compared exactly. The governor also runs a task on another thread that sleeps
 * on that clock. A test that depends on the task's tick must first see it asleep, then advance,
 * then poll for the result.
 */
#include "governor/governor.h"

#include <condition_variable>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "governor/auditor.h"
#include "support/eventually.h"
#include "support/scratch.h"

namespace solvaren::governor {
namespace {

using namespace std::chrono_literals;

// A clock whose time moves only when the test advances it; a sleep waits until the time it asked
// for has come (or its context ends), so the window task ticks exactly when the test says.
class ManualClock : public util::Clock {
 public:
  util::WallTime now() const override {
    std::lock_guard lk(mu);
    return wall;
  }
  util::TimePoint steadyNow() const override {
    std::lock_guard lk(mu);
    return steady;
  }
  bool sleep(const util::Context& ctx, util::Duration d) const override {
    // The callback locks mu, so the guard is built before lk and destroyed after it; holding mu at
    // either point could deadlock with a callback running then. Locking before the notify also
    // means a cancellation can't slip between the predicate's check and the wait.
    util::OnDoneGuard wake(ctx, [this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    // The deadline counts from the time at entry, so an advance made before the sleep began
    // doesn't shorten it.
    const util::TimePoint until = steady + d;
    // Raised under the same lock that fixed the deadline, so whoever reads a count of 1 knows the
    // next advance will count towards this sleep.
    sleeping++;
    cv.wait(lk, [&] { return ctx.done() || steady >= until; });
    sleeping--;
    // An ended context wins even if the deadline has come too.
    return !ctx.done();
  }
  int sleepers() const {
    std::lock_guard lk(mu);
    return sleeping;
  }
  void advance(util::Duration d) {
    std::lock_guard lk(mu);
    steady += d;
    wall += std::chrono::duration_cast<util::WallClock::duration>(d);
    cv.notify_all();
  }

 private:
  // Mutable, with cv and sleeping, because the const overrides lock, wait and count.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  util::WallTime wall = util::WallClock::now();
  util::TimePoint steady = util::SteadyClock::now();
  mutable int sleeping = 0;
};

class GovernorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(GovernorTest, ZeroLimitsTakeTheDefaults) {
  auto g = New({}, clock);
  clock->advance(500ms);
  const util::Json stats = g->Stats();
  // 500 ms into a 60 s window leaves 59.5 s.
  EXPECT_EQ(stats, (util::Json{{"killed", false},
                               {"kill_reason", ""},
                               {"tokens_used", 0},
                               {"tokens_limit", 256000},
                               {"tokens_reset_in", "59.5s"},
                               {"workers_active", 0},
                               {"workers_max", 10},
                               {"cost_cents", 0}}));
}

TEST_F(GovernorTest, TheBudgetRefusesBeyondTheLimitUntilTheWindowEnds) {
  auto g = New({}, clock);
  std::vector<std::pair<int64_t, int64_t>> hits;
  g->OnBudgetHit([&](int64_t used, int64_t limit) { hits.emplace_back(used, limit); });

  // A request that lands exactly on the limit is granted; the next token would make 256001.
  ASSERT_TRUE(g->RequestTokens(256000));
  auto refused = g->RequestTokens(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "token budget exceeded: 256000/256000");
  EXPECT_EQ(hits, (std::vector<std::pair<int64_t, int64_t>>{{256000, 256000}}));
  EXPECT_EQ(g->GetTokenUsage().used, 256000) << "a refusal counts nothing";

  // 61 s is past the 60 s window. Nothing waits for the task here, so the request itself has to
  // notice that the window is over.
  clock->advance(61s);
  EXPECT_TRUE(g->RequestTokens(1)) << "a new window";
  EXPECT_EQ(hits.size(), 1u);
}

TEST_F(GovernorTest, TheWindowTaskEmptiesTheWindowOnItsOwn) {
  auto g = New({}, clock);
  ASSERT_TRUE(g->RequestTokens(1000));
  // Without this wait the task could start its sleep after the advance, count from the new time
  // and never wake, as nothing advances the clock again.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(60s);  // the window's very end: only the task's tick resets it
  EXPECT_TRUE(testing::eventually([&] { return g->GetTokenUsage().used == 0; }));
  // The clock stands still after the tick, so the new window still has its full length.
  EXPECT_EQ(g->GetTokenUsage().resetIn, 60s);
}

TEST_F(GovernorTest, ReportedTokensPassTheLimitAndGiveTokensBack) {
  auto g = New({}, clock);
  ASSERT_TRUE(g->RequestTokens(250000));
  // Reported tokens are already spent, so they are counted rather than refused: 250000 + 10000
  // gives 260000, above the 256000 limit.
  g->ReportTokens(10000);
  EXPECT_EQ(g->GetTokenUsage().used, 260000);
  EXPECT_FALSE(g->RequestTokens(1));
  g->ReportTokens(-10000);
  EXPECT_EQ(g->GetTokenUsage().used, 250000);
  EXPECT_TRUE(g->RequestTokens(6000));
}

TEST_F(GovernorTest, KillStopsRequestsAndWorkersUntilReset) {
  auto g = New({}, clock);
  std::vector<std::string> kills;
  g->OnKill([&](const std::string& reason) { kills.push_back(reason); });
  ASSERT_TRUE(g->RequestTokens(100));

  g->Kill("Pausado pelo usuário");
  EXPECT_TRUE(g->IsKilled());
  EXPECT_EQ(g->GetKillReason(), "Pausado pelo usuário");
  EXPECT_EQ(g->RequestTokens(1).error().message, "execution killed: Pausado pelo usuário");
  EXPECT_EQ(g->AcquireWorker().error().message, "execution killed: Pausado pelo usuário");
  EXPECT_EQ(g->CheckContext(util::Context::background()).error().message, "execution killed: Pausado pelo usuário");
  // Reports still count while killed, which is why usage is 105 after the reset: 100 granted plus
  // 5, with the refused request adding nothing.
  g->ReportTokens(5);
  // A second kill replaces the reason and calls the callback again.
  g->Kill("again");
  EXPECT_EQ(kills, (std::vector<std::string>{"Pausado pelo usuário", "again"}));
  EXPECT_EQ(g->Stats()["kill_reason"], "again");

  g->Reset();
  EXPECT_FALSE(g->IsKilled());
  EXPECT_EQ(g->GetKillReason(), "");
  EXPECT_EQ(g->GetTokenUsage().used, 105) << "usage is kept";
  EXPECT_TRUE(g->RequestTokens(1));
  EXPECT_TRUE(g->AcquireWorker());

  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  EXPECT_TRUE(g->CheckContext(ctx));
  cancel();
  EXPECT_EQ(g->CheckContext(ctx).error().message, "context canceled");
}

TEST_F(GovernorTest, WorkerSlotsAreCountedAndReleased) {
  auto g = New({}, clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(g->AcquireWorker()) << i;
  auto eleventh = g->AcquireWorker();
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().message, "max workers reached: 10/10");
  g->ReleaseWorker();
  EXPECT_TRUE(g->AcquireWorker());
  EXPECT_EQ(g->GetWorkerUsage(), (std::pair<int32_t, int32_t>{10, 10}));
  g->ReportCost(250);
  g->ReportCost(-50);
  EXPECT_EQ(g->GetCost(), 200);
  EXPECT_EQ(g->Stats()["cost_cents"], 200);
}

TEST_F(GovernorTest, ConcurrentRequestsNeverPassTheLimits) {
  auto g = New({.Tokens = 1000, .Workers = 3}, clock);
  std::atomic<int> granted{0}, slots{0};
  {
    // The block's end joins the threads, so the totals below are final. They ask for 8 × 500 =
    // 4000 tokens and 8 × 10 = 80 slots; the clock never moves, so no new window adds to the 1000.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i)
          if (g->RequestTokens(1)) granted++;
        for (int i = 0; i < 10; ++i)
          if (g->AcquireWorker()) slots++;
      });
    }
  }
  EXPECT_EQ(granted.load(), 1000);
  EXPECT_EQ(g->GetTokenUsage().used, 1000);
  EXPECT_EQ(slots.load(), 3);
  EXPECT_EQ(g->GetWorkerUsage().first, 3);
}

TEST(GovernorGlobalTest, GlobalMakesOneDefaultUntilInitGlobalStoresAnother) {
  // Expects the default limits, so nothing in the process may have called InitGlobal earlier.
  auto first = Global();
  EXPECT_EQ(Global(), first);
  EXPECT_EQ(first->Stats()["tokens_limit"], 256000);
  auto made = InitGlobal({.Tokens = 100000});
  EXPECT_EQ(Global(), made);
  EXPECT_NE(made, first);
  EXPECT_EQ(Global()->Stats()["tokens_limit"], 100000);
}

TEST(AuditorTest, AFreshAuditorIsEmptyAndKnowsItsFile) {
  testing::ScratchHome home;
  Auditor a = NewAuditor();
  const std::string path = home.dir / ".solvaren/governor/audit.log";
  EXPECT_EQ(a.GetLogPath(), path);
  EXPECT_TRUE(std::filesystem::is_directory(home.dir / ".solvaren/governor"));
  EXPECT_FALSE(std::filesystem::exists(path)) << "the file itself is not created";
  EXPECT_TRUE(a.GetEntries(10, "", "").empty());
  EXPECT_TRUE(a.GetEntries(10, "tool", "ERROR").empty());
  EXPECT_EQ(a.GetStats(), (std::map<std::string, int64_t>{{"total", 0}}));
  EXPECT_EQ(a.GetLogSize(), 0);

  // The size is read from the file at each call: the same auditor gave 0 before the file existed.
  home.dir.write(".solvaren/governor/audit.log", "12345");
  EXPECT_EQ(a.GetLogSize(), 5);

  Auditor own = NewAuditor(AuditorConfig{.LogPath = home.dir / "logs/deep/a.log"});
  EXPECT_EQ(own.GetLogPath(), home.dir / "logs/deep/a.log");
  EXPECT_TRUE(std::filesystem::is_directory(home.dir / "logs/deep"));
  // A folder that cannot be made is ignored.
  home.dir.write("file", "x");
  // "file" is a regular file, so no folder can be made under it; construction still succeeds and
  // the size reads as 0.
  Auditor blocked = NewAuditor(AuditorConfig{.LogPath = home.dir / "file/sub/a.log"});
  EXPECT_EQ(blocked.GetLogSize(), 0);
}

}  // namespace
}  // namespace solvaren::governor
