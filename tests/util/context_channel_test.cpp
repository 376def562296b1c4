#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/channel.h"
#include "util/context.h"
#include "util/task.h"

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
