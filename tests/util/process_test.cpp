#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/scratch.h"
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
  solvaren::testing::ScratchDir scratch;
  std::string marker = scratch / "marker";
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

// Standard input, two output pipes, the wake-up and the process descriptor are polled at once.
TEST(Process, LargeStandardInputWithSeparateErrorStreamArrivesWhole) {
  std::string input;
  for (int i = 0; i < 50000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessOptions o;
  o.argv = {"bash", "-c", "cat; echo done >&2"};
  o.stdinData = input;
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, "done\n");
}

TEST(Process, AnEnvironmentEntryWithoutANameOrEqualsSignIsRefused) {
  for (const std::string bad : {"PATH", "=value", "", "NO_EQUALS_SIGN"}) {
    SCOPED_TRACE(bad);
    ProcessOptions o;
    o.argv = {"env"};
    o.extraEnv = {"SOLVAREN_OK=1", bad};
    auto r = runProcess(Context::background(), o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorCode::InvalidArgument));
    EXPECT_EQ(r.error().message, "exec: invalid environment entry \"" + bad + "\": want NAME=value");
    EXPECT_FALSE(BackgroundProcess::start(o));
  }
  // A good entry replaces its own variable and nothing else.
  setenv("SOLVAREN_KEEP_ME", "kept", 1);
  setenv("SOLVAREN_REPLACE_ME", "old", 1);
  ProcessOptions o;
  o.argv = {"env"};
  o.extraEnv = {"SOLVAREN_REPLACE_ME=new"};
  auto r = runProcess(Context::background(), o);
  unsetenv("SOLVAREN_KEEP_ME");
  unsetenv("SOLVAREN_REPLACE_ME");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->out.find("SOLVAREN_KEEP_ME=kept\n"), std::string::npos);
  EXPECT_NE(r->out.find("SOLVAREN_REPLACE_ME=new\n"), std::string::npos);
  EXPECT_EQ(r->out.find("SOLVAREN_REPLACE_ME=old"), std::string::npos);
  EXPECT_NE(r->out.find("PATH="), std::string::npos);
}

// A descriptor handed to a program is open there at its own number, whatever its close-on-exec
// flag here, which stays as it was; other descriptors are not; a number that is not open, or
// one of the standard three, starts nothing.
TEST(Process, AHandedDescriptorIsOpenInTheProgramAtItsNumber) {
  solvaren::testing::ScratchDir dir;
  dir.write("handed.txt", "handed text");
  dir.write("kept.txt", "kept text");
  const int handed = ::open((dir / "handed.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int kept = ::open((dir / "kept.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handed, 3);
  ASSERT_GE(kept, 3);
  ProcessOptions o;
  o.argv = {"bash", "-c",
            "cat /proc/self/fd/" + std::to_string(handed) + "; [ -e /proc/$$/fd/" + std::to_string(kept) +
                " ] && echo ' and the other'; true"};
  o.handedDescriptors = {handed};
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "handed text");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(::fcntl(handed, F_GETFD), FD_CLOEXEC);

  ::close(kept);
  for (const int bad : {kept, -1, 0, 2}) {
    SCOPED_TRACE(bad);
    o.handedDescriptors = {handed, bad};
    auto refused = runProcess(Context::background(), o);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorCode::InvalidArgument));
    EXPECT_EQ(refused.error().message, "exec: descriptor " + std::to_string(bad) +
                                           " cannot be handed on: want an open one above the standard three");
    EXPECT_FALSE(BackgroundProcess::start(o));
  }
  ::close(handed);
}

// A descriptor this process holds without its close-on-exec flag (as a library holds its sockets:
// the model client's connection to the gateway was one) is not open in a program it starts, by
// any of the ways it starts one; a handed descriptor still is, whether the others lie below or
// above it.
TEST(Process, DescriptorsNotHandedOnStayHere) {
  solvaren::testing::ScratchDir dir;
  dir.write("handed.txt", "handed text");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // no close-on-exec, as a library's
  const int below = pair[0];
  const int handed = ::open((dir / "handed.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int above = ::fcntl(pair[1], F_DUPFD, handed + 1);  // the copy has no close-on-exec either
  ASSERT_GE(below, 3);
  ASSERT_GT(handed, below);
  ASSERT_GT(above, handed);
  ASSERT_EQ(::fcntl(below, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::fcntl(above, F_GETFD) & FD_CLOEXEC, 0);
  // Prints each of the three numbers that is open in the program.
  std::string numbers;
  for (const int fd : {below, handed, above}) numbers += " " + std::to_string(fd);
  const std::string check = "for n in" + numbers + "; do [ -e /proc/$$/fd/$n ] && echo $n; done; true";

  ProcessOptions o;
  o.argv = {"bash", "-c", check};
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "");

  o.handedDescriptors = {handed};
  r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, std::to_string(handed) + "\n");

  o.handedDescriptors = {};
  auto bg = BackgroundProcess::start(o);
  ASSERT_TRUE(bg) << bg.error().message;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  ASSERT_TRUE((*bg)->wait(ctx));
  EXPECT_EQ((*bg)->output(), "");

  // A program sharing this process's standard streams: its exit status says what it found.
  auto pid = spawnInheriting("bash", {"-c", "for n in" + numbers + "; do [ -e /proc/$$/fd/$n ] && exit 1; done; exit 0"});
  ASSERT_TRUE(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  for (const int fd : {pair[0], pair[1], handed, above}) ::close(fd);
}

// A name no variable can have takes nothing and changes nothing; a variable set again after it
// was taken is taken anew, and the kept value answers once it is gone.
TEST(Process, TakeFromEnvironmentRefusesNamesNoVariableHas) {
  setenv("SOLVAREN_TAKE_A", "first-value", 1);
  for (const std::string bad : {"", "SOLVAREN_TAKE_A=first-value", "="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(takeFromEnvironment(bad), std::nullopt);
    EXPECT_STREQ(getenv("SOLVAREN_TAKE_A"), "first-value");
  }
  EXPECT_EQ(takeFromEnvironment("SOLVAREN_TAKE_NEVER_SET"), std::nullopt);
  EXPECT_EQ(takeFromEnvironment("SOLVAREN_TAKE_A"), "first-value");
  EXPECT_EQ(getenv("SOLVAREN_TAKE_A"), nullptr);
  EXPECT_EQ(takeFromEnvironment("SOLVAREN_TAKE_A"), "first-value");
  setenv("SOLVAREN_TAKE_A", "second-value", 1);
  EXPECT_EQ(takeFromEnvironment("SOLVAREN_TAKE_A"), "second-value");
  EXPECT_EQ(getenv("SOLVAREN_TAKE_A"), nullptr);
}

// The runner's wake-up registration on the caller's context ends with the call: a context that
// ends afterwards writes into nothing (before, a queued wake-up wrote 8 bytes into whatever file
// the descriptor number had been given to by then).
TEST(Process, AContextEndingAfterTheCallTouchesNoReusedDescriptor) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Other callbacks on the same context, so the runner's is queued behind them.
    for (int i = 0; i < 8; ++i) ctx.onDone([] {});
    ProcessOptions o;
    o.argv = {"true"};
    std::jthread canceller([c = cancel] { c(); });
    auto r = runProcess(ctx, o);
    ASSERT_TRUE(r);
    // The number the runner's wake-up used is free again: a socket pair may get it now.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    canceller.join();
    char buf[16];
    EXPECT_EQ(::read(sv[1], buf, sizeof buf), -1) << "something wrote into a descriptor it no longer owned";
    EXPECT_EQ(::read(sv[0], buf, sizeof buf), -1);
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

// In a child (the test's own descriptors stay as they are): which of 0-2 are closed before the
// call (a bit each), and the child's report, one byte: bit n set when descriptor n is afterwards
// /dev/null opened for reading (0) or writing (1, 2), not closed on exec; 0x80 when the call failed.
static int standardStreamsAfter(int closedMask) {
  int report[2];
  if (pipe(report) != 0) return -1;
  struct stat null {};
  if (stat("/dev/null", &null) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // The open ones lead to the report pipe: known not to be /dev/null, they must stay so.
    for (int fd = 0; fd <= 2; ++fd) {
      if (closedMask & (1 << fd)) close(fd);
      else dup2(report[1], fd);
    }
    unsigned char r = openMissingStandardStreams() ? 0 : 0x80;
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st {};
      const int fl = fcntl(fd, F_GETFL);
      const bool isNull = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
      const bool mode = (fl & O_ACCMODE) == (fd == 0 ? O_RDONLY : O_WRONLY);
      if (isNull && mode && fcntl(fd, F_GETFD) == 0) r |= static_cast<unsigned char>(1 << fd);
    }
    _exit(write(report[1], &r, 1) == 1 ? 0 : 1);
  }
  close(report[1]);
  unsigned char r = 0;
  const bool got = read(report[0], &r, 1) == 1;
  close(report[0]);
  waitpid(pid, nullptr, 0);
  return got ? r : -1;
}

TEST(Process, MissingStandardStreamsOpenOnDevNull) {
  // Every combination of closed descriptors: exactly those become /dev/null, in the right mode;
  // the open ones are left as they are.
  for (int mask = 0; mask < 8; ++mask) EXPECT_EQ(standardStreamsAfter(mask), mask) << "closed mask " << mask;
}
