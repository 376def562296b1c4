#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/channel.h"
#include "util/context.h"
#include "util/task.h"
#include "util/timer.h"

using namespace solvaren::util;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  std::atomic<int> calls{0};
  child.onDone([&] { ++calls; });
  EXPECT_FALSE(child.done());
  cancel();
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->message, "context canceled");
  EXPECT_TRUE(child.err()->is(ErrorCode::Canceled));
  EXPECT_EQ(calls.load(), 1);
  cancelChild();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  cancel();
}

TEST(Context, DeadlineEndsWaitsAndInheritsToChildren) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
  auto [child, c2] = Context::withTimeout(ctx, 10s);
  ASSERT_TRUE(child.deadline());
  EXPECT_LE(*child.deadline(), *ctx.deadline());
  auto start = SteadyClock::now();
  EXPECT_TRUE(child.waitFor(5s));
  EXPECT_LT(SteadyClock::now() - start, 1s);
  EXPECT_EQ(child.err()->message, "context deadline exceeded");
  EXPECT_FALSE(sleepFor(ctx, 1s));
}

TEST(Context, AlreadyCancelledParentMakesDoneChild) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  cancel();
  auto [child, c2] = Context::withCancel(parent);
  EXPECT_TRUE(child.done());
  bool ran = false;
  child.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Channel, BoundedSendBlocksUntilReceiveOrContextEnd) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.size(), 2u);

  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto start = SteadyClock::now();
  EXPECT_FALSE(ch.send(ctx, 3));  // full: gives up when the context ends
  EXPECT_LT(SteadyClock::now() - start, 2s);

  std::jthread reader([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*ch.recv(), 1);
  });
  EXPECT_TRUE(ch.send(4));  // unblocked by the reader
  reader.join();
  EXPECT_EQ(*ch.recv(), 2);
  EXPECT_EQ(*ch.recv(), 4);
}

// A value sent making room is never refused while the channel is open: the oldest value that may
// go gives way, or the channel holds it beyond its capacity, and a plain send then waits until the
// channel is below its capacity again.
TEST(Channel, SendMakingRoomEvictsTheOldestThatMayGoElseHoldsBeyondTheCapacity) {
  Channel<int> ch(3);
  for (int v : {1, 2, 3}) ASSERT_TRUE(ch.trySend(v));
  auto odd = [](int v) { return v % 2 == 1; };
  std::optional<int> gone;
  ASSERT_TRUE(ch.sendMakingRoom(10, odd, &gone));
  EXPECT_EQ(gone, 1);  // the oldest odd one
  ASSERT_TRUE(ch.sendMakingRoom(12, odd, &gone));
  EXPECT_EQ(gone, 3);
  gone.reset();
  ASSERT_TRUE(ch.sendMakingRoom(14, odd, &gone));
  EXPECT_FALSE(gone) << "nothing may go: held beyond the capacity";
  EXPECT_EQ(ch.size(), 4u);
  EXPECT_FALSE(ch.trySend(5));
  auto [soon, cancel] = Context::withTimeout(Context::background(), 20ms);
  EXPECT_FALSE(ch.send(soon, 5));
  cancel();
  std::vector<int> got;
  while (auto v = ch.tryRecv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{2, 10, 12, 14}));
  ch.close();
  EXPECT_FALSE(ch.sendMakingRoom(1, odd));
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, CloseOnceThenDrainThenEnd) {
  Channel<std::string> ch(10);
  ch.send("a");
  EXPECT_TRUE(ch.close());
  EXPECT_FALSE(ch.close());
  EXPECT_FALSE(ch.send("b"));
  EXPECT_EQ(*ch.recv(), "a");
  EXPECT_FALSE(ch.recv().has_value());
}

TEST(Channel, ReceiveGivesUpOnCancellationAndWakesOnClose) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = SteadyClock::now();
  EXPECT_FALSE(ch.recv(ctx).has_value());
  EXPECT_LT(SteadyClock::now() - start, 1s);

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.close();
  });
  EXPECT_FALSE(ch.recv().has_value());

  bool timedOut = false;
  Channel<int> empty(1);
  EXPECT_FALSE(empty.recvFor(Context::background(), 10ms, &timedOut).has_value());
  EXPECT_TRUE(timedOut);
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  auto ch = Channel<int>::make(4);
  TaskGroup g;
  for (int p = 0; p < 4; ++p)
    g.spawn([&, p] {
      for (int i = 0; i < 500; ++i) ch->send(p * 1000 + i);
    });
  long sum = 0;
  for (int i = 0; i < 2000; ++i) sum += *ch->recv();
  g.joinAll();
  long want = 0;
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 500; ++i) want += p * 1000 + i;
  EXPECT_EQ(sum, want);
}

// A callback still queued behind a running one, when removeOnDone returns, must never run: its
// owner frees what it touches right after.
TEST(Context, RemovedCallbackQueuedBehindARunningOneNeverRuns) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  bool firstStarted = false, releaseFirst = false;
  std::atomic<bool> secondRan{false};
  ctx.onDone([&] {
    std::unique_lock lk(mu);
    firstStarted = true;
    cv.notify_all();
    cv.wait(lk, [&] { return releaseFirst; });
  });
  uint64_t second = ctx.onDone([&] { secondRan = true; });
  std::jthread canceller([c = cancel] { c(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return firstStarted; });
  }
  ctx.removeOnDone(second);  // the first callback is running, the second is queued
  {
    std::lock_guard lk(mu);
    releaseFirst = true;
  }
  cv.notify_all();
  canceller.join();
  EXPECT_FALSE(secondRan.load());
}

// Many callbacks on one context, each removed by its owner while another thread ends the context:
// after its removeOnDone returns, an owner's state is poisoned, and no callback may see that. The
// first callback holds the end until the owners start removing theirs, so the removals meet the
// end while it is running the callbacks, not before it began.
TEST(Context, RemoveOnDoneRacingTheEndNeverLeavesACallbackBehind) {
  constexpr int kOwners = 64;
  struct Owner {
    std::atomic<bool> freed{false};
    std::atomic<int> ranAfterFree{0};
  };
  for (int round = 0; round < 100; ++round) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::mutex gateMu;
    std::condition_variable gate;
    bool ending = false, removing = false;
    std::vector<std::unique_ptr<Owner>> owners;
    std::vector<uint64_t> ids;
    for (int i = 0; i < kOwners; ++i) {
      owners.push_back(std::make_unique<Owner>());
      Owner* o = owners.back().get();
      ids.push_back(ctx.onDone([o, first = i == 0, &gateMu, &gate, &ending, &removing] {
        if (first) {
          std::unique_lock lk(gateMu);
          ending = true;
          gate.notify_all();
          gate.wait(lk, [&] { return removing; });
        }
        if (o->freed) ++o->ranAfterFree;
      }));
    }
    std::jthread canceller([c = cancel] { c(); });
    {
      std::unique_lock lk(gateMu);
      gate.wait(lk, [&] { return ending; });
      removing = true;
    }
    gate.notify_all();
    for (int i = kOwners - 1; i >= 0; --i) {
      ctx.removeOnDone(ids[static_cast<size_t>(i)]);
      owners[static_cast<size_t>(i)]->freed = true;
    }
    canceller.join();
    for (int i = 0; i < kOwners; ++i) ASSERT_EQ(owners[static_cast<size_t>(i)]->ranAfterFree.load(), 0) << "round " << round;
  }
}

// 64 receivers wait on one channel under one context, ended from another thread. Once every
// receiver has returned, the channel may go at once: no wake-up queued on the context reaches it
// afterwards (the context may still be running its other callbacks).
TEST(Channel, ManyWaitersOnOneContextEndCleanly) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto ch = std::make_unique<Channel<int>>(1);
    std::atomic<int> ended{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 64; ++i)
      waiters.emplace_back([&, c = ctx] {
        EXPECT_FALSE(ch->recv(c).has_value());
        ++ended;
      });
    std::jthread canceller([c = cancel] { c(); });
    for (auto& w : waiters) w.join();
    EXPECT_EQ(ended.load(), 64);
    ch.reset();
    canceller.join();
  }
}

// The deadline timer waits for the earliest entry while a deadline context that ends early
// cancels it (every Execute, Grep and KillProcess call does): later deadlines still fire.
TEST(Timer, CancellingTheEntryBeingWaitedForIsSafe) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 1h);
    cancel();
    EXPECT_TRUE(ctx.done());
  }
  auto [shortCtx, c2] = Context::withTimeout(Context::background(), 20ms);
  EXPECT_TRUE(shortCtx.waitFor(10s));
  EXPECT_EQ(shortCtx.err()->message, "context deadline exceeded");

  Timer t;
  std::atomic<int> fired{0};
  for (int i = 0; i < 200; ++i) {
    uint64_t far = t.schedule(SteadyClock::now() + 1h, [&] { fired += 1000; });
    EXPECT_TRUE(t.cancel(far));
    EXPECT_FALSE(t.cancel(far));
    auto [done, finish] = Context::withCancel(Context::background());
    t.schedule(SteadyClock::now(), [f = finish, &fired] {
      ++fired;
      f();
    });
    ASSERT_TRUE(done.waitFor(10s));
  }
  EXPECT_EQ(fired.load(), 200);
}
