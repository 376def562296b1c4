// Background processes by id: their kept output, the running test, and kills that reach the
// whole process group.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "util/strings.h"

namespace solvaren::platform {
namespace {

using namespace std::chrono_literals;

using solvaren::testing::eventually;

// Starts real commands with startBackground and follows them by id through
// platformIsProcessRunning, whose result says whether the process runs, whether it is tracked and
// what output was kept. A child runs beside the test, so checks that depend on its progress poll
// through eventually. Kills go to ids returned by startBackground, and the refusal cases use
// invalid, ended or unused ids. The test program's own id serves as a live process that was not
// started here.
TEST(Process, BackgroundOutputIsKeptWhileRunningAndAfter) {
  auto pid = startBackground({"/bin/bash", "-c", "echo hello; echo oops >&2; sleep 30"}, "");
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  // The shell writes "oops" second, so once it shows up, the whole output is there to compare.
  ASSERT_TRUE(eventually([&] { return platformIsProcessRunning(*pid).output.find("oops") != std::string::npos; }));
  auto st = platformIsProcessRunning(*pid);
  EXPECT_TRUE(st.running);
  EXPECT_TRUE(st.tracked);
  EXPECT_EQ(st.output, "hello\noops\n");  // both streams, in order

  ASSERT_TRUE(platformKillProcess(util::Context::background(), *pid).has_value());
  // There is no polling here: once the kill has returned, the next query must already report the
  // end.
  st = platformIsProcessRunning(*pid);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.output, "hello\noops\n");  // still readable after the end

  // Keeping the output does not keep the id killable, so a second kill has to fail with an error.
  auto again = platformKillProcess(util::Context::background(), *pid);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "kill: (" + std::to_string(*pid) + ") - No such process");
}

TEST(Process, KillEndsTheWholeGroup) {
  // $! is the id of the background sleep, so the output names the grandchild. The wait keeps the
  // shell alive until it is killed.
  auto pid = startBackground({"/bin/bash", "-c", "sleep 30 & echo $!; wait"}, "");
  ASSERT_TRUE(pid.has_value());
  std::string child;
  ASSERT_TRUE(eventually([&] {
    child = std::string(util::trimSpace(platformIsProcessRunning(*pid).output));
    return !child.empty();
  }));
  pid_t grandchild = std::stoi(child);
  EXPECT_TRUE(platformIsProcessRunning(grandchild).running);
  ASSERT_TRUE(platformKillProcess(util::Context::background(), *pid).has_value());
  // The sleep is not a direct child of the test and its end may show a little later than the
  // shell's, so it is polled for.
  EXPECT_TRUE(eventually([&] { return !platformIsProcessRunning(grandchild).running; }));
}

// A program a background command left behind in its group ("nohup server > log 2>&1 &"), the
// command itself already ended, still ends with the session.
TEST(Process, EndingTheSessionEndsWhatAnEndedCommandLeftInItsGroup) {
  // Without a wait the shell ends at once. The redirection keeps the sleep from holding the
  // shell's output open after that.
  auto pid = startBackground({"/bin/bash", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, "");
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(eventually([&] { return !platformIsProcessRunning(*pid).running; }));
  const std::string child(util::trimSpace(platformIsProcessRunning(*pid).output));
  ASSERT_FALSE(child.empty());
  const pid_t left = std::stoi(child);
  // If the sleep had ended along with its shell, the check after endBackgroundProcesses would pass
  // without proving anything.
  ASSERT_TRUE(platformIsProcessRunning(left).running);
  endBackgroundProcesses();
  const bool gone = eventually([&] { return !platformIsProcessRunning(left).running; });
  EXPECT_TRUE(gone) << "the command's background sleep outlived the session";
  if (!gone) ::kill(left, SIGKILL);
}

TEST(Process, WorkingFolderAndStartFailure) {
  solvaren::testing::ScratchDir scratch;
  std::string dir = scratch.path;
  auto pid = startBackground({"pwd"}, dir);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(eventually([&] { return !platformIsProcessRunning(*pid).running; }));
  EXPECT_EQ(platformIsProcessRunning(*pid).output, dir + "\n");

  // A program that cannot be found fails the start itself, so there is no id to follow.
  auto bad = startBackground({"no-such-program-solvaren"}, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "exec: \"no-such-program-solvaren\": executable file not found in $PATH");
}

TEST(Process, AnyProcessOfTheMachineIsSeen) {
  auto st = platformIsProcessRunning(getpid());
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.tracked);
  EXPECT_NE(st.listing.find(std::to_string(getpid())), std::string::npos);
  EXPECT_TRUE(st.output.empty());
}

TEST(Process, IdsBelowOneAreRefusedAndSignalNothing) {
  // To kill(2), 0 means the caller's own process group and -1 every process it may signal, so
  // passing either on would hit the test itself.
  for (pid_t bad : {0, -1}) {
    auto st = platformIsProcessRunning(bad);
    EXPECT_FALSE(st.running);
    EXPECT_TRUE(st.listing.empty());
    auto k = platformKillProcess(util::Context::background(), bad);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().message, "kill: (" + std::to_string(bad) + ") - invalid process id");
  }
  // Still alive to tell.
  EXPECT_TRUE(platformIsProcessRunning(getpid()).running);
}

TEST(Process, UnknownIdIsNotRunning) {
  // Above the largest id the kernel hands out.
  pid_t unused = 1 << 22 | 12345;
  // The shift binds tighter than the or, so the id is 4194304 + 12345 = 4206649.
  EXPECT_FALSE(platformIsProcessRunning(unused).running);
  auto k = platformKillProcess(util::Context::background(), unused);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message, "kill: (" + std::to_string(unused) + ") - No such process");
}

}  // namespace
}  // namespace solvaren::platform
