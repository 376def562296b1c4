// How the command-line programs start. They load the C library and nothing else of the system's:
// the HTTP library, the archive library and the digest library (with their own trees of
// libraries, and a library that asks the processor for its instructions as it loads) are opened on
// first use, so a program that never needs them never loads them. The console without a key says
// so before it starts anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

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

#if defined(__x86_64__)
constexpr uint32_t kStartFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kStartFilterArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kStartFilterArch = 0;
#endif

// A machine that will not start a thread for this process and the programs it becomes: clone3
// is unknown (the C library then uses clone) and clone of a thread fails with EAGAIN. In a child
// only: it cannot be undone.
bool refuseThreads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStartFilterArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Without a key the console says so and ends, having started no thread: on a machine that starts
// none it still ends with its own words, status 1.
TEST(ProgramStart, TheConsoleWithoutAKeySaysSoBeforeItStartsAThread) {
  if (kStartFilterArch == 0) GTEST_SKIP() << "no system call filter written for this processor";
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  std::string program = std::string(bin ? bin : ".") + "/apps/console/solvaren-console";
  ASSERT_TRUE(fs::exists(program)) << program;
  solvaren::testing::ScratchDir home;
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> envStore = {"HOME=" + home.path, "PATH=/usr/bin:/bin", "TERM=dumb"};
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::chdir(home.path.c_str()) != 0 || !refuseThreads()) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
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
