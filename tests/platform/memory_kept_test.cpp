// A process that keeps its memory from other processes (keepMemoryFromOtherProcesses, the start
// of every program) is closed to the programs it starts, as the tools start them (a shell
// command line, as the same user): they cannot read its memory through /proc/<pid>/mem or
// process_vm_readv, nor its environment, nor attach to it as a tracer (ptrace, gdb -p, strace
// -p); and a crash of it writes no core dump. The superuser passes every such check, so the
// attacks run as an ordinary user. A program whose kernel will not keep its memory so ends at
// once, saying why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/shell.h"
#include "support/filtered_start.h"
#include "support/ordinary_user.h"
#include "support/scratch.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::platform {
namespace {

namespace fs = std::filesystem;

// What the process holds that no other may read.
char secret[] = "sk-kept-in-memory-0f3a9c71e2b84d56";

std::string singleQuoted(const std::string& s) { return "'" + util::replaceAll(s, "'", "'\\''") + "'"; }

// A command line run as the shell tool runs one: under the machine's shell, in a process group of
// its own, with this process's environment as children inherit it; stdout and stderr together.
util::ProcessResult runAsATool(const std::string& command, const std::vector<std::string>& env = {}) {
  util::ProcessOptions o;
  o.argv = shellArgv(commandShell(), command);
  o.extraEnv = env;
  o.mergeStderr = true;
  o.timeout = std::chrono::seconds(120);
  auto r = util::runProcess(util::Context::background(), o);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : util::ProcessResult{};
}

// Runs only as the program the test below starts: each way it knows into the process
// SOLVAREN_ATTACK_PID, one line each: "<route>: read <what it read>", or the system's refusal.
TEST(MemoryAttack, FromAProgramItStarted) {
  const char* pidText = std::getenv("SOLVAREN_ATTACK_PID");
  if (pidText == nullptr) GTEST_SKIP() << "runs only as the program MemoryKept.AProgramItStartsReadsNothingOfIt starts";
  const pid_t pid = static_cast<pid_t>(std::atoi(pidText));
  const uintptr_t address = std::strtoull(std::getenv("SOLVAREN_ATTACK_ADDRESS"), nullptr, 16);
  const size_t size = sizeof secret - 1;
  auto say = [](const char* route, bool ok, const std::string& what) {
    std::printf("%s: %s\n", route, ok ? ("read " + what).c_str() : std::strerror(errno));
  };
  std::string got(size, '\0');
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  say("mem", mem >= 0 && ::pread(mem, got.data(), size, static_cast<off_t>(address)) == static_cast<ssize_t>(size),
      got);
  if (mem >= 0) ::close(mem);

  const int envFd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  say("environ", envFd >= 0, "its environment");
  if (envFd >= 0) ::close(envFd);

  got.assign(size, '\0');
  iovec local{got.data(), size}, remote{reinterpret_cast<void*>(address), size};
  say("process_vm_readv", ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size), got);

  const bool attached = ::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0;
  say("ptrace", attached, "nothing: attached");
  if (attached) {
    // Lets it go on as it was: its stop taken and dropped.
    int status = 0;
    ::waitpid(pid, &status, __WALL);
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  }
  std::fflush(stdout);
}

TEST(MemoryKept, AProgramItStartsReadsNothingOfIt) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  solvaren::testing::asOrdinaryUser([&] {
    // For good: the test has a process of its own under CTest (as root, the body a child).
    ASSERT_TRUE(keepMemoryFromOtherProcesses());
    const std::string pid = std::to_string(::getpid());
    const std::string address = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(secret));

    auto r = runAsATool(singleQuoted(self) + " --gtest_filter=MemoryAttack.FromAProgramItStarted",
                        {"SOLVAREN_ATTACK_PID=" + pid, "SOLVAREN_ATTACK_ADDRESS=" + address});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    for (const char* refusal : {"\nmem: Permission denied\n", "\nenviron: Permission denied\n",
                                "\nprocess_vm_readv: Operation not permitted\n",
                                "\nptrace: Operation not permitted\n"}) {
      EXPECT_NE(r.out.find(refusal), std::string::npos) << refusal << r.out;
    }

    // The debugging tools a command line may name, where the machine has them.
    struct Tool {
      const char* program;
      std::string command;
    };
    const std::vector<Tool> tools = {
        {"gdb", "gdb -nx -batch --readnever -p " + pid + " -ex 'x/s " + address + "'"},
        // strace traces until it is interrupted; attached, it would wait till then.
        {"strace", "timeout -s INT 5 strace -e trace=none -p " + pid}};
    for (const auto& t : tools) {
      if (util::lookPath(t.program).empty()) continue;
      SCOPED_TRACE(t.command);
      auto tr = runAsATool(t.command);
      EXPECT_EQ(tr.out.find(secret), std::string::npos) << tr.out;
      EXPECT_EQ(tr.out.find("attached"), std::string::npos) << tr.out;
      EXPECT_NE(tr.out.find("Operation not permitted"), std::string::npos) << tr.out;
    }
  });
}

// How a process that crashes in folder ended: whether the kernel says it dumped its core, and the
// files named core* the folder holds then.
struct Crash {
  bool dumped = false;
  std::vector<std::string> cores;
};

Crash crashIn(const std::string& folder, bool kept) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (kept && !keepMemoryFromOtherProcesses()) ::_exit(3);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    if (::chdir(folder.c_str()) != 0) ::_exit(4);
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
    ::_exit(5);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "ended with status " << WEXITSTATUS(status);
  Crash c;
  c.dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("core")) c.cores.push_back(e.path().filename().string());
  return c;
}

// Whether a crash here writes its core as a file in its working folder (the kernel's pattern a
// plain name), so that a process that does not keep its memory shows the check can see a dump.
bool coresGoToTheWorkingFolder() {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  return !pattern.empty() && pattern.find('/') == std::string::npos && pattern.find('|') == std::string::npos;
}

TEST(MemoryKept, ACrashWritesNoCoreDump) {
  const bool visible = coresGoToTheWorkingFolder();
  auto check = [visible](const std::string& folder) {
    if (visible) {
      // The same crash without it, as a witness that this machine writes cores.
      const Crash plain = crashIn(folder, false);
      EXPECT_TRUE(plain.dumped);
      for (const auto& name : plain.cores) fs::remove(fs::path(folder) / name);
    }
    const Crash kept = crashIn(folder, true);
    EXPECT_FALSE(kept.dumped);
    EXPECT_TRUE(kept.cores.empty()) << kept.cores.front();
  };
  {
    SCOPED_TRACE("as " + std::to_string(::geteuid()));
    solvaren::testing::ScratchDir dir;
    check(dir.path);
  }
  solvaren::testing::asOrdinaryUser([&] {
    SCOPED_TRACE("as an ordinary user");
    const std::string folder = std::string(std::getenv("TMPDIR")) + "/crash";
    fs::create_directories(folder);
    check(folder);
  });
}

// A machine whose kernel will not make the process non-dumpable: prctl(PR_SET_DUMPABLE, ...) of
// this process and the programs it becomes answers `answer` (SECCOMP_RET_ERRNO's data: an error
// number, or 0 for a success that did nothing).
solvaren::testing::SyscallFilter refusingNonDumpable(uint16_t answer) {
  return {
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_DUMPABLE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | answer),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
}

// On such a machine each program says why and ends before it reads or writes anything: its home
// stays empty.
TEST(MemoryKept, AProgramThatCannotKeepItEndsAtItsStart) {
  if (solvaren::testing::kFilterArch == 0) GTEST_SKIP() << "no system call filter written for this processor";
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  const std::string dir = bin ? bin : ".";
  struct Program {
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Program> programs = {{dir + "/apps/console/solvaren-console", {}, 1},
                                         {dir + "/apps/desktop/solvaren-desktop", {}, 1},
                                         {dir + "/tests/probe/probe", {"config"}, 2}};
  struct Machine {
    uint16_t answer;
    std::string why;
  };
  const std::vector<Machine> machines = {
      {EPERM, "keep memory from other processes: prctl PR_SET_DUMPABLE: operation not permitted"},
      {0, "keep memory from other processes: the process is dumpable still"}};
  for (const auto& program : programs) {
    if (!fs::exists(program.path)) continue;  // a build without the window
    for (const auto& machine : machines) {
      SCOPED_TRACE(program.path + ": " + machine.why);
      solvaren::testing::ScratchDir home;
      std::vector<std::string> words{program.path};
      words.insert(words.end(), program.args.begin(), program.args.end());
      const auto run = solvaren::testing::runFiltered(
          words, {"HOME=" + home.path, "PATH=/usr/bin:/bin", "TERM=dumb"}, home.path, refusingNonDumpable(machine.answer));
      ASSERT_TRUE(run.started);
      const std::string& said = run.said;
      ASSERT_TRUE(WIFEXITED(run.status)) << said;
      EXPECT_EQ(WEXITSTATUS(run.status), program.status) << said;
      EXPECT_NE(said.find(machine.why), std::string::npos) << said;
      EXPECT_TRUE(fs::is_empty(home.path)) << fs::directory_iterator(home.path)->path();
    }
  }
}

}  // namespace
}  // namespace solvaren::platform
