// WaitAny: the first of several channels and contexts; background tasks and unique time ids.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "util/background.h"
#include "util/channel.h"
#include "util/wait_any.h"

namespace solvaren::util {
namespace {

TEST(WaitAny, TakesOnlyTheChosenValue) {
  auto a = Channel<int>::make(1);
  auto b = Channel<int>::make(1);
  a->trySend(1);
  b->trySend(2);
  std::optional<int> va, vb;
  WaitAny w;
  const size_t ia = w.recv(a, &va);
  w.recv(b, &vb);
  // Both channels are ready, and the case added first is the one expected. wait() returns the
  // index that recv() gave for it.
  EXPECT_EQ(w.wait(), ia);
  EXPECT_EQ(va, 1);
  EXPECT_FALSE(vb.has_value());
  EXPECT_EQ(b->size(), 1u) << "the other channel keeps its value";
}

TEST(WaitAny, WakesForASendCloseOrContextFromAnotherThread) {
  for (int which = 0; which < 3; ++which) {
    auto values = Channel<int>::make(1);
    auto signal = Channel<bool>::make(1);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::optional<int> got;
    WaitAny w;
    const size_t onValue = w.recv(values, &got);
    const size_t onClose = w.closed(signal);
    const size_t onDone = w.done(ctx);
    // The thread joins when it goes out of scope at the end of the round, before the channels it
    // refers to are destroyed. The pause makes it likely that wait() is already blocked when the
    // event comes, but the expected index is the same either way.
    std::jthread later([&, which, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (which == 0) values->send(7);
      if (which == 1) signal->close();
      if (which == 2) cancel();
    });
    const size_t got_index = w.wait();
    EXPECT_EQ(got_index, which == 0 ? onValue : which == 1 ? onClose : onDone);
    if (which == 0) {
      EXPECT_EQ(got, 7);
    }
    // In the last round this is a second call, so cancelling twice must do no harm.
    cancel();
  }
}

TEST(WaitAny, NoCasesReturnsAtOnce) {
  WaitAny w;
  // With nothing to wake it, a wait here could otherwise block forever.
  EXPECT_EQ(w.wait(), WaitAny::kNone);
}

TEST(Background, RunsTasksAndNeverRepeatsAnId) {
  // The tasks hold the counter and the channel by shared pointer, so both outlive the test body if
  // an assertion returns early.
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto done = Channel<bool>::make(16);
  for (int i = 0; i < 8; ++i)
    goBackground([ran, done] {
      ++*ran;
      done->send(true);
    });
  // Each task counts before it sends, so after eight receives the counter must be 8. The channel
  // has room for 16, so no send blocks.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(done->recv());
  EXPECT_EQ(ran->load(), 8);
  EXPECT_FALSE(backgroundContext().done());

  std::set<int64_t> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(uniqueUnixNanos());
  // The set drops duplicates, so a full 1000 means that no id came twice, even from calls this
  // close together.
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace solvaren::util
