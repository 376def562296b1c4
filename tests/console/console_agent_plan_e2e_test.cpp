// Plans made with /agent on a terminal and run later in the same console, against the loopback
// gateway: the id the console prints is the id the next commands use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "console/pty_console.h"
#include "fakes/gateway/fake_gateway.h"

namespace solvaren::console {
namespace {

using piped::answer;
using piped::Sandbox;
using pty::kPrompt;
using pty::PtyRun;

// What the program printed from the last mark up to the end of the first of `ends` to appear
// (the whole output so far when none does in time).
std::string until(PtyRun& run, std::initializer_list<std::string> ends) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const size_t from = run.mark;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t best = std::string::npos;
    for (const auto& e : ends)
      if (size_t p = run.seen.find(e, from); p != std::string::npos) best = std::min(best, p + e.size());
    if (best != std::string::npos) {
      run.mark = best;
      return run.seen.substr(from, best - from);
    }
    run.drain(50);
  }
  ADD_FAILURE() << "none of the ends seen\n--- output ---\n" << run.seen.substr(from);
  return run.seen.substr(from);
}

// A plan's box as /agent plan-status prints it, or the line saying there is none.
std::string planStatus(PtyRun& run, const std::string& args) {
  run.send("/agent " + args + "\n");
  return until(run, {"╝", "Nenhum plano encontrado."});
}

// The plan id in the console's hint "Use /agent execute <id> para executar o plano.".
std::string hintedPlanID(PtyRun& run) {
  if (!run.waitFor("Use /agent execute ")) return "";
  const size_t from = run.mark;
  if (!run.waitFor(" para executar o plano.")) return "";
  return run.seen.substr(from, run.mark - from - std::string(" para executar o plano.").size());
}

TEST(ConsoleAgentPlan, APlanMadeInTheConsoleIsFoundAndRunByItsID) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer("Tudo certo."));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());

  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("/agent plan olhar o parser\n");
  const std::string id = hintedPlanID(run);
  ASSERT_TRUE(id.starts_with("plan-")) << id;
  ASSERT_TRUE(run.waitFor(kPrompt));

  std::string shown = planStatus(run, "plan-status " + id);
  EXPECT_NE(shown.find("║  PLANO: " + id), std::string::npos) << shown;
  EXPECT_NE(shown.find("║  Status: pending"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Nenhum plano encontrado."), std::string::npos) << shown;

  run.send("/agent execute " + id + "\n");
  ASSERT_TRUE(run.waitFor("Executando plano " + id + "..."));
  ASSERT_TRUE(run.waitFor("✓ Plano concluído com sucesso!"));
  EXPECT_EQ(run.seen.find("plano não encontrado"), std::string::npos) << run.seen;

  // Both steps asked the gateway, each with its own task.
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("Analise o contexto para: olhar o parser"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[1].body.find("Revisar as mudanças para: olhar o parser"), std::string::npos) << reqs[1].body;

  // Without an id: the plan this console ran last.
  shown = planStatus(run, "ps");
  EXPECT_NE(shown.find("║  PLANO: " + id), std::string::npos) << shown;
  EXPECT_NE(shown.find("║  Status: completed"), std::string::npos) << shown;
  EXPECT_NE(shown.find("║  ✓ 1. Análise"), std::string::npos) << shown;
  EXPECT_NE(shown.find("║  ✓ 2. Review"), std::string::npos) << shown;

  // A finished plan run again keeps its steps: nothing more reaches the gateway.
  run.send("/agent execute " + id + "\n");
  ASSERT_TRUE(run.waitFor("✓ Plano concluído com sucesso!"));
  EXPECT_EQ(gw.requestCount(), 2u);

  run.send("/exit\n");
  EXPECT_EQ(run.wait(), 0);
}

// A plan's result that comes while a line is being typed at the prompt goes above that line; the
// line is drawn again after it, prompt first, without waiting for the next key.
TEST(ConsoleAgentPlan, APlanResultArrivingWhileTypingGoesAboveTheLine) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(util::Json{
      {"events", {util::Json{{"sleep_ms", 700}}, util::Json{{"text", "Tudo certo."}}, util::Json{{"done", true}}}}});
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());

  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("/agent plan olhar o parser\n");
  const std::string id = hintedPlanID(run);
  ASSERT_TRUE(id.starts_with("plan-")) << id;
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("/agent execute " + id + "\n");
  ASSERT_TRUE(run.waitFor("Plano iniciado em background."));
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("rascunho");
  ASSERT_TRUE(run.waitFor("rascunho"));
  ASSERT_TRUE(run.waitFor("✓ Plano concluído com sucesso!"));
  // The typed line, drawn again below the result with its prompt mark.
  EXPECT_TRUE(run.waitFor("❯\033[0m rascunho", std::chrono::seconds(5))) << run.seen.substr(run.mark);

  run.send("\x15/exit\n");
  EXPECT_EQ(run.wait(), 0);
}

// Another console never sees this one's plans; an id nobody made stays unknown.
TEST(ConsoleAgentPlan, APlanIsKnownOnlyToTheConsoleThatMadeIt) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer("Tudo certo."));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());

  PtyRun first(sb);
  ASSERT_TRUE(first.waitFor(kPrompt));
  first.send("/agent plan olhar o parser\n");
  const std::string id = hintedPlanID(first);
  ASSERT_TRUE(id.starts_with("plan-")) << id;

  PtyRun second(sb);
  ASSERT_TRUE(second.waitFor(kPrompt));
  second.send("/agent plan-status " + id + "\n");
  ASSERT_TRUE(second.waitFor("Nenhum plano encontrado."));
  second.send("/agent execute " + id + "\n");
  ASSERT_TRUE(second.waitFor("✗ Plano falhou: plano não encontrado: " + id));
  second.send("/agent ps\n");
  ASSERT_TRUE(second.waitFor("Nenhum plano encontrado."));
  second.send("/exit\n");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(gw.requestCount(), 0u);

  first.send("/exit\n");
  EXPECT_EQ(first.wait(), 0);
}

// A plan a delegation started is followed by its id while it runs, and not run a second time
// beside itself; leaving the console ends it at once.
TEST(ConsoleAgentPlan, ADelegatedPlanIsFollowedWhileItRunsAndNotRunTwice) {
  fakes::FakeGateway gw;
  gw.push(util::Json{{"events", {util::Json{{"text", "Analisando "}}, util::Json{{"hang", true}}}}});
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());

  PtyRun run(sb);
  ASSERT_TRUE(run.waitFor(kPrompt));
  run.send("/agent delegate refactor all modules and add integration tests\n");
  ASSERT_TRUE(run.waitFor("✓ Plano criado: "));
  const size_t from = run.mark;
  ASSERT_TRUE(run.waitFor(" ("));
  const std::string id = run.seen.substr(from, run.mark - from - 2);
  ASSERT_TRUE(id.starts_with("plan-")) << id;

  // Its first step is under way: the gateway holds its answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gw.requestCount() == 0 && std::chrono::steady_clock::now() < deadline) run.drain(50);
  ASSERT_EQ(gw.requestCount(), 1u);

  std::string shown = planStatus(run, "ps");
  EXPECT_NE(shown.find("║  PLANO: " + id), std::string::npos) << shown;
  EXPECT_NE(shown.find("║  Status: running"), std::string::npos) << shown;
  EXPECT_NE(shown.find("║  ► 1. Análise"), std::string::npos) << shown;

  run.send("/agent execute " + id + "\n");
  ASSERT_TRUE(run.waitFor("✗ Plano falhou: plano já está em execução: " + id));
  shown = planStatus(run, "plan-status " + id);
  EXPECT_NE(shown.find("║  Status: running"), std::string::npos) << shown;
  EXPECT_EQ(gw.requestCount(), 1u);

  run.send("/exit\n");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(gw.requestCount(), 1u);
}

}  // namespace
}  // namespace solvaren::console
