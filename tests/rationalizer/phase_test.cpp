// Switching the engine's phase: the notes dropped on the way back to execute, the system
// message rewritten for the new phase, the project snapshot made once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "rationalizer/engine_fixture.h"
#include "rationalizer/prompt/prompt_texts.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::rationalizer::testing {
namespace {

using types::Message;

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Which phase directive the system message holds: "execute", "plan", "ask", or "" when none or
// several.
std::string directiveOf(const std::vector<Message>& ms) {
  if (ms.empty() || ms[0].Role != "system") return "";
  const std::string& p = ms[0].Content;
  const bool e = has(p, prompt::kExecDirective), pl = has(p, prompt::kPlanDirective), a = has(p, prompt::kAskDirective);
  if (e + pl + a != 1) return "";
  return e ? "execute" : pl ? "plan" : "ask";
}

std::vector<std::string> roleContents(const std::vector<Message>& ms, size_t from = 1) {
  std::vector<std::string> out;
  for (size_t i = from; i < ms.size(); ++i) out.push_back(ms[i].Role + ":" + ms[i].Content);
  return out;
}

class PhaseTest : public EngineTest {
 protected:
  // A plan-mode run that leaves the plan-mode note, then a few hand-made messages around the
  // "[SYSTEM]" prefix.
  void planConversation() {
    r->SetPhase(types::Phase::Plan);
    client->pushCalls({call("w1", "Edit", {{"path", "a.go"}})});
    client->pushText("Plano pronto.");
    run("planeje");
    auto add = [&](const std::string& role, types::MessageKind kind, const std::string& content) {
      Message m;
      m.Role = role;
      m.Kind = kind;
      m.Content = content;
      r->session().append(m);
    };
    add("user", types::KindPlain, "[SYSTEM] digitado pelo usuário");
    add("assistant", types::KindAssistantText, "[SYSTEM] dito pelo modelo");
    add("user", types::KindPlain, " [SYSTEM] com espaço antes");
    add("user", types::KindSystemInjection, "[SYSTEM] Output token limit hit. Resume directly.");
    add("user", types::KindPlain, "pergunta normal");
  }
};

TEST_F(PhaseTest, BackToExecuteDropsTheNotesAndRewritesThePrompt) {
  planConversation();
  auto before = r->Messages();
  ASSERT_EQ(directiveOf(before), "plan");
  const std::string note = "user:[SYSTEM] Write tools blocked in plan mode. Use read-only tools, then call DeliverPlan.";
  auto want = roleContents(before);
  ASSERT_EQ(std::count(want.begin(), want.end(), note), 1);
  std::erase(want, note);
  std::erase(want, "user:[SYSTEM] digitado pelo usuário");
  std::erase(want, "user:[SYSTEM] Output token limit hit. Resume directly.");
  ASSERT_EQ(want.size(), before.size() - 1 - 3);

  r->SetPhase(types::Phase::Execute);

  auto after = r->Messages();
  EXPECT_EQ(roleContents(after), want);
  EXPECT_EQ(directiveOf(after), "execute");
  EXPECT_EQ(r->GetPhase(), types::Phase::Execute);
  EXPECT_FALSE(r->GetPlanMode());
  // The rest of the system message is the same prompt.
  EXPECT_TRUE(has(after[0].Content, prompt::kIdentity));
  EXPECT_TRUE(has(after[0].Content, prompt::kDynamicBoundary));

  // The next message runs in execute: no DeliverPlan offered, writes carried out.
  client->pushCalls({call("w2", "Edit", {{"path", "a.go"}})});
  client->pushText("feito");
  EXPECT_EQ(run("execute").stop, "done");
  auto reqs = client->requests();
  for (auto& d : reqs.back().tools) EXPECT_NE(d.Name, "DeliverPlan");
  // Only the plan run's own blocked result remains; the new Edit was not blocked.
  auto ms = r->Messages();
  EXPECT_EQ(std::count_if(ms.begin(), ms.end(), [](const Message& m) { return has(m.Content, "blocked: write tools"); }),
            1);
}

TEST_F(PhaseTest, OtherSwitchesKeepEveryMessage) {
  struct Case {
    const char* name;
    std::function<void()> apply;
    types::Phase phase;
    std::string directive;
  };
  const std::vector<Case> cases = {
      {"ask", [&] { r->SetPhase(types::Phase::Ask); }, types::Phase::Ask, "ask"},
      {"plan again", [&] { r->SetPhase(types::Phase::Plan); }, types::Phase::Plan, "plan"},
      {"plan mode on", [&] { r->SetPlanMode(true); }, types::Phase::Plan, "plan"},
      // An unknown value behaves as execute everywhere but keeps the notes.
      {"unknown value", [&] { r->SetPhase(static_cast<types::Phase>(7)); }, static_cast<types::Phase>(7), "execute"},
  };
  planConversation();
  const auto before = roleContents(r->Messages());
  for (const auto& c : cases) {
    c.apply();
    auto ms = r->Messages();
    EXPECT_EQ(roleContents(ms), before) << c.name;
    EXPECT_EQ(r->GetPhase(), c.phase) << c.name;
    EXPECT_EQ(directiveOf(ms), c.directive) << c.name;
    EXPECT_EQ(r->GetPlanMode(), c.phase == types::Phase::Plan) << c.name;
  }
}

TEST_F(PhaseTest, PlanModeOffIsExecute) {
  planConversation();
  r->SetPlanMode(false);
  auto ms = r->Messages();
  EXPECT_EQ(r->GetPhase(), types::Phase::Execute);
  EXPECT_EQ(directiveOf(ms), "execute");
  for (auto& m : ms) EXPECT_FALSE(m.Role == "user" && m.Content.starts_with("[SYSTEM]")) << m.Content;
}

TEST_F(PhaseTest, UnknownPhaseRunsAsExecute) {
  r->SetPhase(static_cast<types::Phase>(7));
  client->pushCalls({call("w1", "Edit", {{"path", "a.go"}})});
  client->pushText("feito");
  EXPECT_EQ(run("faça").stop, "done");
  auto ms = r->Messages();
  EXPECT_EQ(directiveOf(ms), "execute");
  const auto reqs = client->requests();
  for (auto& d : reqs.at(0).tools) EXPECT_NE(d.Name, "DeliverPlan");
  for (auto& m : ms) EXPECT_FALSE(has(m.Content, "blocked: write tools")) << m.Content;
}

TEST_F(PhaseTest, AnEmptyConversationStaysEmptyAndTheNextMessageUsesTheNewPhase) {
  r->SetPhase(types::Phase::Ask);
  EXPECT_TRUE(r->Messages().empty());
  client->pushText("resposta");
  run("pergunta");
  EXPECT_EQ(directiveOf(r->Messages()), "ask");
}

TEST_F(PhaseTest, TheFirstSwitchToPlanMakesTheSnapshotOnce) {
  const std::string dir = util::joinPath(project, ".solvaren");
  const std::string snap = util::joinPath(dir, "SNAPSHOT.md");
  // No project folder: nothing is made.
  r->SetPhase(types::Phase::Plan);
  EXPECT_FALSE(util::fileExists(dir));
  r->SetPhase(types::Phase::Execute);

  util::mkdirAll(dir).value();
  r->SetPhase(types::Phase::Ask);
  EXPECT_FALSE(util::fileExists(snap));
  r->SetPhase(types::Phase::Plan);
  EXPECT_TRUE(util::fileExists(snap));

  std::filesystem::remove(snap);
  r->SetPhase(types::Phase::Execute);
  r->SetPhase(types::Phase::Plan);
  EXPECT_FALSE(util::fileExists(snap));
  // The first message shares the same once-only snapshot.
  client->pushText("plano");
  run("planeje");
  EXPECT_FALSE(util::fileExists(snap));
}

TEST_F(PhaseTest, AFailedSnapshotIsLoggedAndNotTriedAgain) {
  // Something named .solvaren that is not a folder: the snapshot cannot be written.
  util::atomicWrite(util::joinPath(project, ".solvaren"), "x").value();
  util::LogCapture logs;
  r->SetPhase(types::Phase::Plan);
  EXPECT_EQ(r->GetPhase(), types::Phase::Plan);
  EXPECT_TRUE(logs.contains("[snapshot] generation failed: "));
  r->SetPhase(types::Phase::Execute);
  r->SetPhase(types::Phase::Plan);
  EXPECT_EQ(util::countSubstr(logs.text(), "[snapshot] generation failed"), 1u);
  EXPECT_EQ(util::readFile(util::joinPath(project, ".solvaren")).value(), "x");
}

TEST_F(PhaseTest, SwitchingDuringARunLeavesAWholeConversation) {
  for (int i = 0; i < 6; ++i) client->pushCalls({call("l" + std::to_string(i), "LS", {{"path", "."}})});
  client->pushText("fim");
  std::atomic<bool> stop{false};
  std::jthread flipper([&] {
    for (int i = 0; !stop; ++i) {
      r->SetPhase(static_cast<types::Phase>(i % 3));
      std::this_thread::yield();
    }
  });
  auto res = run("liste");
  stop = true;
  flipper.join();
  // The run kept whichever phase it started with and ended normally.
  EXPECT_TRUE(res.stop == "done" || res.stop == "plan_review_ready") << res.stop;
  auto ms = r->Messages();
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms[0].Role, "system");
  EXPECT_EQ(ms.back().Content, "fim");
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
