// How the command-line programs start. They load the C library and nothing else of the system's:
// the HTTP library, the archive library and the digest library (with their own trees of
// libraries, and a library that asks the processor for its instructions as it loads) are opened on
// first use, so a program that never needs them never loads them. The console without a key says
// so before it starts anything.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/filtered_start.h"
#include "support/scratch.h"
#include "util/process.h"

namespace solvaren::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProgramStart, TheCommandLineProgramsLoadNoLibraryTheyOpenOnFirstUse) {
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  const std::string dir = bin ? bin : ".";
  const std::vector<std::string> programs = {dir + "/apps/console/solvaren-console", dir + "/tests/probe/probe"};
  const std::vector<std::string> openedOnFirstUse = {"libnettle", "libhogweed", "libcurl",   "libarchive",
                                                     "libcrypto", "libssl",     "libgnutls"};
  int seen = 0;
  for (const std::string& program : programs) {
    if (!fs::exists(program)) continue;
    ++seen;
    // The loader lists the libraries it would load for the program, and runs nothing of it.
    util::ProcessOptions o;
    o.argv = {program};
    o.extraEnv = {"LD_TRACE_LOADED_OBJECTS=1"};
    o.timeout = std::chrono::seconds(30);
    auto run = util::runProcess(util::Context::background(), o);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exitCode, 0) << run->err;
    EXPECT_NE(run->out.find("libc.so"), std::string::npos) << program << ":\n" << run->out;
    for (const std::string& lib : openedOnFirstUse)
      EXPECT_EQ(run->out.find(lib), std::string::npos) << program << " loads " << lib << " at its start:\n" << run->out;
  }
  EXPECT_EQ(seen, 2) << "the programs are built beside the tests";
}

// A machine that will not start a thread for this process and the programs it becomes: clone3
// is unknown (the C library then uses clone) and clone of a thread fails with EAGAIN.
solvaren::testing::SyscallFilter noThreads() {
  return {
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
}

// Without a key the console says so and ends, having started no thread: on a machine that starts
// none it still ends with its own words, status 1.
TEST(ProgramStart, TheConsoleWithoutAKeySaysSoBeforeItStartsAThread) {
  if (solvaren::testing::kFilterArch == 0) GTEST_SKIP() << "no system call filter written for this processor";
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  std::string program = std::string(bin ? bin : ".") + "/apps/console/solvaren-console";
  ASSERT_TRUE(fs::exists(program)) << program;
  solvaren::testing::ScratchDir home;
  const auto run = solvaren::testing::runFiltered({program}, {"HOME=" + home.path, "PATH=/usr/bin:/bin", "TERM=dumb"},
                                                  home.path, noThreads());
  ASSERT_TRUE(run.started);
  const std::string& said = run.said;
  ASSERT_TRUE(WIFEXITED(run.status)) << said;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << said;
  EXPECT_NE(said.find("Error: creating LLM client: cloud API key is required for model"), std::string::npos) << said;
  EXPECT_NE(said.find("set cloud.api_key in ~/.solvaren/config.yaml"), std::string::npos) << said;
}

// A model client starts loading the HTTP library beside the program's work. A program that ends
// at once (here: a child agent of a type that does not exist, refused before any request) ends
// while that loading may be under way, and must still end with its own status, not a crash.
TEST(ProgramStart, AProgramEndingWhileTheHttpLibraryLoadsEndsWithItsOwnStatus) {
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  const std::string probe = std::string(bin ? bin : ".") + "/tests/probe/probe";
  ASSERT_TRUE(fs::exists(probe)) << "the programs are built beside the tests";
  solvaren::testing::ScratchDir home;
  for (int i = 0; i < 40; ++i) {
    util::ProcessOptions o;
    o.argv = {probe, "subagent", "--gateway", "http://127.0.0.1:9/api", "nope", "x"};
    o.cwd = home.path;
    o.extraEnv = {"HOME=" + home.path};
    o.timeout = std::chrono::seconds(30);
    auto run = util::runProcess(util::Context::background(), o);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exitCode, 1) << "run " << i << ":\n" << run->err;
    ASSERT_NE(run->err.find("spawn failed: tipo de subagent não encontrado: nope"), std::string::npos) << run->err;
  }
}

}  // namespace
}  // namespace solvaren::platform
