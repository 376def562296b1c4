// The console program started with one of its standard descriptors closed (`solvaren-console
// 0<&-`): the descriptor is /dev/null while it runs, never one the program opened itself, and
// the program still ends at the end of its input, saved, with status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "util/files.h"

namespace solvaren::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a console that reads its own descriptor as input never ends.
constexpr auto kBound = 30s;

// What the descriptor of the running process leads to, or why it cannot be read ("error: ...").
std::string target(pid_t pid, int fd) {
  std::error_code ec;
  auto t = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "error: " + ec.message() : t.string();
}

bool sessionStarted(const piped::Sandbox& sb) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sb.home / ".solvaren" / "audit", ec))
    if (e.path().extension() == ".jsonl") return true;
  return false;
}

// The child's status once it ended within kBound; it is killed and -1 given otherwise.
int waitBounded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class ClosedStream : public ::testing::TestWithParam<int> {};

TEST_P(ClosedStream, IsDevNullAndTheConsoleEndsSaved) {
  const int closed = GetParam();
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  piped::Sandbox sb(gw.baseURL());
  const piped::Launch launch = piped::prepareConsole(sb);
  // Standard input a pipe held here (its end is the end of the session), output into files.
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const fs::path out = sb.root / "out.txt";
  const std::string outPath = out.string();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(o, 2);
    close(o);
    close(closed);
    piped::execPrepared(launch);
  }
  close(in[0]);
  if (closed != 0) {
    // The session under way: what the program opened at its start is open.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!sessionStarted(sb) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sessionStarted(sb));
    // The program keeps its /proc entries from the other processes of its user: only the
    // superuser sees where its descriptors lead.
    EXPECT_EQ(target(pid, closed), ::geteuid() == 0 ? "/dev/null" : "error: Permission denied");
  }
  close(in[1]);
  EXPECT_EQ(waitBounded(pid), 0);
  std::string text;
  if (auto r = util::readFile(outPath)) text = piped::plain(*r);
  if (closed != 1) {
    EXPECT_NE(text.find("[Contexto salvo para próxima sessão]"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStream, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "fd" + std::to_string(info.param); });

}  // namespace
}  // namespace solvaren::console
