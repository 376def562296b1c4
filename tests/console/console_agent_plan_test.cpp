// /agent plans in a console object, with the timing of the command and of its plan run held by
// the test: the console's output stops at a chosen text, the model client at its first request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>

#include "config/config.h"
#include "console/console.h"
#include "llm/client.h"
#include "util/json.h"
#include "util/strings.h"

namespace solvaren::console {
namespace {

using namespace std::chrono_literals;

// A one-shot gate: open() lets every wait through; a wait gives up after 30 s (a hang guard).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(mu);
      opened = true;
    }
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return opened; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
};

// Keeps what the console writes; a write holding `holdAt` waits for `pass` first.
class HeldOutput : public std::streambuf {
 public:
  explicit HeldOutput(std::string holdAt) : holdAt(std::move(holdAt)) {}
  Gate pass;
  std::string text() {
    std::lock_guard lk(mu);
    return kept;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::string_view piece(s, static_cast<size_t>(n));
    if (piece.find(holdAt) != std::string_view::npos) pass.wait();
    std::lock_guard lk(mu);
    kept.append(piece);
    return n;
  }
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    const char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::string holdAt;
  std::mutex mu;
  std::string kept;
};

// Answers every request with a short final text; the first request waits for `answerFirst`
// (and `firstAsked` opens when it arrives).
class HeldClient : public llm::Client {
 public:
  Gate firstAsked, answerFirst;

  util::Result<util::ChannelPtr<llm::StreamEvent>> ChatStream(const util::Context&,
                                                              const std::vector<types::Message>&) override {
    bool first = false;
    {
      std::lock_guard lk(mu);
      first = asked++ == 0;
    }
    if (first) {
      firstAsked.open();
      answerFirst.wait();
    }
    auto ch = util::Channel<llm::StreamEvent>::make(4);
    llm::StreamEvent content;
    content.Type = "content";
    content.Content = "Feito.";
    ch->trySend(content);
    llm::StreamEvent done;
    done.Type = "done";
    ch->trySend(done);
    ch->close();
    return ch;
  }
  util::Result<llm::Response> Chat(const util::Context&, const std::vector<types::Message>&) override {
    return util::fail("no");
  }
  util::Result<llm::ToolResponse> ChatWithTools(const util::Context&, const std::vector<types::Message>&,
                                                const llm::ToolSet&,
                                                const std::shared_ptr<util::Channel<std::string>>&,
                                                llm::ChatOptions) override {
    return util::fail("no");
  }
  util::Result<int> CountTokens(std::string_view t) override { return static_cast<int>(t.size() / 4); }
  util::Result<std::string> Summarize(const util::Context&, std::string_view) override { return util::fail("no"); }

 private:
  std::mutex mu;
  int asked = 0;
};

// A console object on the scratch home, writing into `held` (held at `holdAt` until the test lets
// it pass), with a held model client.
struct PlanConsole {
  explicit PlanConsole(std::string holdAt) : held(std::move(holdAt)), out(&held), console(engine, options()) {}
  Options options() {
    engine->services().setClient(client);
    Options o;
    o.out = &out;
    o.err = &out;
    o.exit = [](int) {};
    return o;
  }
  std::shared_ptr<rationalizer::Rationalizer> engine =
      rationalizer::Rationalizer::New(std::make_shared<config::Config>(config::DefaultConfig()));
  std::shared_ptr<HeldClient> client = std::make_shared<HeldClient>();
  HeldOutput held;
  std::ostream out;
  Console console;
};

// Waits (up to 30 s) until the console has written `needle` `times` times.
bool waitForText(HeldOutput& held, const std::string& needle, size_t times = 1) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (util::countSubstr(held.text(), needle) >= times) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The id of the plan "/agent plan" last made, as its hint names it ("" when none).
std::string madePlanID(HeldOutput& held) {
  const std::string text = held.text();
  const std::string hint = "Use /agent execute ";
  const size_t at = text.rfind(hint);
  if (at == std::string::npos) return "";
  const size_t from = at + hint.size();
  return text.substr(from, text.find(' ', from) - from);
}

// Each check runs with HOME on a scratch folder of its own.
class ConsoleAgentPlanRun : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    char tmpl[] = "/tmp/solvaren-console-plan-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", savedHome.c_str(), 1);
    std::filesystem::remove_all(home);
  }
  std::string savedHome, home;
};

// A complex delegation's plan whose first step is already under way when the command returns is
// not cut short by the command's end: the step finishes and the plan completes.
TEST_F(ConsoleAgentPlanRun, ADelegatedPlanOutlivesTheCommandThatStartedIt) {
  PlanConsole c("✓ Plano criado: ");
  auto& client = c.client;
  HeldOutput& held = c.held;
  Console& console = c.console;

  std::thread command(
      [&] { console.handleCommand("/agent delegate refactor all modules and add integration tests"); });
  // The command stops before its last line until the plan's first step has asked the model.
  const bool asked = client->firstAsked.wait();
  held.pass.open();
  command.join();
  ASSERT_TRUE(asked) << held.text();
  client->answerFirst.open();

  std::string shown;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    const size_t from = held.text().size();
    console.handleCommand("/agent ps");
    shown = held.text().substr(from);
    if (shown.find("║  Status: running") == std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(shown.find("║  Status: completed"), std::string::npos) << held.text();
  EXPECT_NE(shown.find("║  ✓ 1. Análise"), std::string::npos) << shown;
  EXPECT_NE(shown.find("║  ✓ 2. Refatoração"), std::string::npos) << shown;
}

// The plans a long session makes are kept without the subagent manager each was made in (and so
// without the run history that manager loaded): what the console holds for them does not grow
// by a manager per plan, and a plan made long before still runs by its id.
TEST_F(ConsoleAgentPlanRun, MadePlansKeepNoManagerAlive) {
  PlanConsole c("never written");
  c.client->answerFirst.open();
  auto& client = c.client;
  HeldOutput& held = c.held;
  Console& console = c.console;

  console.handleCommand("/agent plan olhar o parser");
  const std::string text = held.text();
  const size_t at = text.find("Use /agent execute ");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t from = at + std::string("Use /agent execute ").size();
  const std::string firstID = text.substr(from, text.find(' ', from) - from);
  ASSERT_TRUE(firstID.starts_with("plan-")) << text;

  // Each manager holds the model client: its holders count the managers alive.
  const long holders = client.use_count();
  for (int i = 0; i < 20; ++i) console.handleCommand("/agent plan olhar o parser " + std::to_string(i));
  EXPECT_EQ(client.use_count(), holders);

  console.handleCommand("/agent execute " + firstID);
  bool done = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !done && std::chrono::steady_clock::now() < deadline;) {
    done = held.text().find("Plano concluído com sucesso!") != std::string::npos ||
           held.text().find("Plano falhou") != std::string::npos;
    if (!done) std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(held.text().find("✓ Plano concluído com sucesso!"), std::string::npos) << held.text();
  const size_t before = held.text().size();
  console.handleCommand("/agent plan-status " + firstID);
  EXPECT_NE(held.text().find("║  Status: completed", before), std::string::npos) << held.text().substr(before);
}

// The command's own lines come before anything its run prints, however soon the run ends: an id
// nobody made fails at once, and its failure still follows the line saying the run started.
TEST_F(ConsoleAgentPlanRun, ARunsResultFollowsTheCommandsOwnLines) {
  PlanConsole c("Plano iniciado em background.");
  HeldOutput& held = c.held;
  Console& console = c.console;

  std::thread command([&] { console.handleCommand("/agent execute plan-nobody"); });
  // The command's last line is held a moment: a run already started would print meanwhile.
  for (auto until = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < until;) {
    if (held.text().find("Plano falhou") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  held.pass.open();
  command.join();
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (held.text().find("Plano falhou") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  const std::string text = held.text();
  const size_t started = text.find("Plano iniciado em background. Use /agent plan-status para acompanhar.\n");
  const size_t failed = text.find("✗ Plano falhou: plano não encontrado: plan-nobody\n");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_LT(started, failed) << text;
}

// However many plan runs a long session leaves running, the console holds the manager of a run
// only while that run lasts.
TEST_F(ConsoleAgentPlanRun, FinishedRunsLeaveNoManagerHeld) {
  PlanConsole c("never written");
  const std::string failed = "✗ Plano falhou: plano não encontrado: plan-nobody\n";
  for (size_t i = 1; i <= 40; ++i) {
    c.console.handleCommand("/agent execute plan-nobody");
    ASSERT_TRUE(waitForText(c.held, failed, i)) << c.held.text();
  }
  // The last runs' tasks may still be letting their managers go.
  EXPECT_LE(c.console.agentManagersHeld(), 4u);
}

// The results of a kept plan's steps reach the project's run history as its run goes, merged with
// what another console of the same project wrote meanwhile: the second console's run starts
// after the first's (each loading the history as it then was) and ends before it, and the file
// keeps every step of both.
TEST_F(ConsoleAgentPlanRun, PlanRunsOfTwoConsolesBothReachTheRunHistory) {
  PlanConsole first("never written"), second("never written");
  second.client->answerFirst.open();

  first.console.handleCommand("/agent plan olhar o parser");
  const std::string firstID = madePlanID(first.held);
  ASSERT_TRUE(firstID.starts_with("plan-")) << first.held.text();
  first.console.handleCommand("/agent execute " + firstID);
  ASSERT_TRUE(first.client->firstAsked.wait());

  second.console.handleCommand("/agent plan revisar o lexer");
  const std::string secondID = madePlanID(second.held);
  ASSERT_TRUE(secondID.starts_with("plan-")) << second.held.text();
  second.console.handleCommand("/agent execute " + secondID);
  ASSERT_TRUE(waitForText(second.held, "✓ Plano concluído com sucesso!")) << second.held.text();

  first.client->answerFirst.open();
  ASSERT_TRUE(waitForText(first.held, "✓ Plano concluído com sucesso!")) << first.held.text();

  namespace fs = std::filesystem;
  const fs::path file =
      fs::path(home) / ".solvaren" / "projects" / fs::current_path().filename() / "subagents_history.json";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = util::parseJson(text.str());
  ASSERT_TRUE(doc && doc->is_object()) << file << ": " << text.str();
  std::multiset<std::string> completed;
  for (const auto& [id, r] : doc->items())
    if (r.value("status", "") == "completed") completed.insert(r.value("task", ""));
  EXPECT_EQ(completed, (std::multiset<std::string>{
                           "Analise o contexto para: olhar o parser", "Revisar as mudanças para: olhar o parser",
                           "Analise o contexto para: revisar o lexer", "Revisar as mudanças para: revisar o lexer"}))
      << text.str();
}

}  // namespace
}  // namespace solvaren::console
