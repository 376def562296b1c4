// Two console programs in one project at the same time, against one loopback gateway: what each
// leaves in the shared memory store when both end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "memory/crypto.h"
#include "memory/memory.h"

namespace solvaren::console {
namespace {

using piped::answer;
using piped::Sandbox;

// One console program running with its standard input held open by the test.
class RunningConsole {
 public:
  explicit RunningConsole(const Sandbox& sb) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const piped::Launch launch = piped::prepareConsole(sb);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      piped::execPrepared(launch);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    // Drained all along, so a full pipe never stops the program.
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
  }
  ~RunningConsole() {
    if (pid_ > 0 && code_ < 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    if (reader_.joinable()) reader_.join();
    if (in_ >= 0) ::close(in_);
  }
  bool started() const { return pid_ > 0; }
  void type(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  // Ends the input (the session ends as at the end of a piped file) and waits for the exit.
  int finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (reader_.joinable()) reader_.join();
    return code_;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int code_ = -1;
  std::thread reader_;
  std::string output_;
};

size_t requestsEndingWith(const fakes::FakeGateway& gw, const std::string& marker) {
  size_t n = 0;
  for (const auto& r : gw.requests())
    if (piped::lastUserMessage(r).find(marker) != std::string::npos) ++n;
  return n;
}

// Waits (bounded) until the gateway has seen `want` requests carrying marker.
bool awaitRequests(const fakes::FakeGateway& gw, const std::string& marker, size_t want) {
  for (int i = 0; i < 6000 && requestsEndingWith(gw, marker) < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return requestsEndingWith(gw, marker) >= want;
}

// Ten turns each, both consoles open all along; then both end. Each one saves its conversation at
// its end, and neither save may drop the other's.
TEST(TwoConsoles, BothConversationsAreInTheMemoryStoreAfterBothEnd) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer("entendido"));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  constexpr int kTurns = 10;
  RunningConsole a(sb), b(sb);
  ASSERT_TRUE(a.started() && b.started());
  for (int i = 0; i < kTurns; ++i) {
    a.type(fmt::format("pergunta do console A número {:02}\n", i));
    b.type(fmt::format("pergunta do console B número {:02}\n", i));
  }
  ASSERT_TRUE(awaitRequests(gw, "console A número", kTurns)) << a.output();
  ASSERT_TRUE(awaitRequests(gw, "console B número", kTurns)) << b.output();
  // Both have read the store at their start; now both save and end.
  std::thread endA([&] { a.finish(); });
  EXPECT_EQ(b.finish(), 0) << b.output();
  endA.join();
  EXPECT_EQ(a.finish(), 0) << a.output();

  memory::setKeyPath((sb.home / ".solvaren" / "memory.key").string());
  config::MemoryConfig cfg;
  cfg.StoragePath = (sb.home / ".solvaren" / "memory").string();
  auto store = memory::New(cfg);
  memory::setKeyPath("");
  ASSERT_TRUE(store) << store.error().message;
  for (const char* who : {"A", "B"})
    for (int i = 0; i < kTurns; ++i) {
      const std::string line = fmt::format("[user] pergunta do console {} número {:02}", who, i);
      EXPECT_EQ((*store)->Search(line, 5)->size(), 1u) << line;
    }
  // Each turn files the question and the answer; nothing twice.
  EXPECT_EQ((*store)->Search("[assistant] entendido", 100)->size(), 2u * kTurns);
}

}  // namespace
}  // namespace solvaren::console
