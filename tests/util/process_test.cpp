#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "util/process.h"

using namespace solvaren::util;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputExitCodeStdinAndFolder) {
  ProcessOptions o;
  o.argv = {"bash", "-c", "cat; echo err >&2; pwd; exit 3"};
  o.stdinData = "input\n";
  o.cwd = "/tmp";
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "input\n/tmp\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->timedOut);
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  std::string marker = "/tmp/solvaren-proc-" + std::to_string(getpid());
  std::filesystem::remove(marker);
  ProcessOptions o;
  // The grandchild would write the marker after 1.5 s if it survived.
  o.argv = {"bash", "-c", "(sleep 1.5; touch " + marker + ") & sleep 30"};
  o.timeout = 200ms;
  auto start = SteadyClock::now();
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  std::this_thread::sleep_for(1800ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, CancellationEndsPromptly) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::jthread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto start = SteadyClock::now();
  auto r = runProcess(ctx, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_LT(SteadyClock::now() - start, 1s);
}

TEST(Process, LeftoverBackgroundChildDoesNotHoldTheCall) {
  ProcessOptions o;
  o.argv = {"bash", "-c", "sleep 5 & echo done"};
  auto start = SteadyClock::now();
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

TEST(Process, MissingProgramIsAnError) {
  ProcessOptions o;
  o.argv = {"no-such-program-solvaren"};
  auto r = runProcess(Context::background(), o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("executable file not found"), std::string::npos);
}

TEST(BackgroundProcess, KeepsNewestOutputAndKillsGroup) {
  ProcessOptions o;
  o.argv = {"bash", "-c", "for i in $(seq 1 2000); do echo line$i; done; sleep 30"};
  o.maxOutput = 100;
  auto p = BackgroundProcess::start(o);
  ASSERT_TRUE(p);
  const size_t allBytes = 16893;  // "line1\n" ... "line2000\n": the last line must have arrived
  for (int i = 0; i < 200 && (*p)->totalBytes() < allBytes; ++i) std::this_thread::sleep_for(10ms);
  std::string out = (*p)->output();
  EXPECT_LE(out.size(), 100u);
  EXPECT_NE(out.find("line2000"), std::string::npos);
  EXPECT_TRUE((*p)->running());
  EXPECT_TRUE((*p)->kill(SIGKILL));
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
  EXPECT_TRUE((*p)->wait(ctx));
  EXPECT_FALSE((*p)->running());
}
