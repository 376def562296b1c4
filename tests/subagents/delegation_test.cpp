// Delegation rules and execution plans: rule choice, complexity, the rule list, plan building,
// plan runs on a scripted stream client, and the plan box.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "stream_client.h"
#include "subagents/manager.h"
#include "subagents_fixture.h"

namespace solvaren::subagents {
namespace {

using testing::SubagentsTest;

// Gives each test a manager of its own on a scripted client: answers pushed to `client` are what
// the plan steps receive, and client->requests() shows how many were asked for.
class DelegationTest : public SubagentsTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, as the manager is built on the project it prepares.
    SubagentsTest::SetUp();
    m = NewManager(project, SpawnerLimits{50, 0}, client, nullptr, nullptr);
  }
  std::shared_ptr<testing::StreamClient> client = std::make_shared<testing::StreamClient>();
  std::shared_ptr<Manager> m;
};

TEST_F(DelegationTest, TheBestRuleWins) {
  struct Case {
    std::string task;
    std::string rule;  // "" for none
  };
  const std::vector<Case> cases = {
      {"Please review the login code", "analyze-code"},
      {"Implement a feature with unit tests", "implement-feature"},
      {"Improve the PR text", "refactor"},
      {"Update the readme", "documentation"},
      {"print the address", "implement-feature"},  // "add" inside "address" wins over "pr" (3)
      {"sing a song", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto rule = m->Delegator()->ShouldDelegate(c.task);
    // No rule is compared as an empty ID, which is how the table writes it.
    EXPECT_EQ(rule ? rule->ID : "", c.rule) << c.task;
  }
  // Disabling makes a task that matched above match nothing, and Delegate() then fails with the
  // message for a task without a rule.
  m->Delegator()->Disable();
  EXPECT_FALSE(m->Delegator()->ShouldDelegate("Please review the login code").has_value());
  auto refused = m->Delegator()->Delegate(util::Context::background(), "Please review the login code");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nenhuma regra de delegação corresponde à tarefa");
}

// Matching ignores case. A pattern without a star has to equal the whole text, so "fix" does not
// match "fix it" while "fix*" does. The complexity values matter to Delegate(): "install the
// command" scores 3 here and is planned, not spawned, in the next test.
TEST(Delegation, PatternsAndComplexity) {
  EXPECT_TRUE(matchesPattern("*", "anything"));
  EXPECT_TRUE(matchesPattern("**", "anything"));
  EXPECT_TRUE(matchesPattern("*LOG*", "fix the login"));
  EXPECT_TRUE(matchesPattern("*.md", "edit readme.md"));
  EXPECT_TRUE(matchesPattern("fix*", "Fix it"));
  EXPECT_FALSE(matchesPattern("fix", "fix it"));
  EXPECT_TRUE(matchesPattern("", ""));
  EXPECT_EQ(assessComplexity("migrate all modules and redesign the architecture"), 5);
  EXPECT_EQ(assessComplexity("fix the login page"), 1);
  EXPECT_EQ(assessComplexity("install the command"), 3);
  EXPECT_EQ(assessComplexity("isso e também aquilo"), 3);
}

// The result holds either a subagent or a plan. The simple task leaves a subagent that is still
// pending, as delegating only spawns it; the complex one gives a plan and no subagent.
TEST_F(DelegationTest, AutoDelegateSpawnsOrPlans) {
  auto simple = m->Delegate(util::Context::background(), "fix the login page check");
  ASSERT_TRUE(simple);
  ASSERT_TRUE(simple->subagent);
  EXPECT_EQ(simple->subagent->Type, "analyzer");
  EXPECT_EQ(simple->subagent->GetStatus(), "pending");

  // A plan whose steps fail at once (no answers scripted) runs and ends in the background.
  auto complex = m->Delegate(util::Context::background(), "install the command");
  ASSERT_TRUE(complex);
  ASSERT_TRUE(complex->plan);
  EXPECT_FALSE(complex->subagent);

  const auto history = m->Delegator()->GetHistory(0);
  // Two tasks were delegated but one record is expected: the spawned subagent is recorded, the
  // plan is not.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Status, "spawned");
  EXPECT_EQ(history[0].RuleMatched, "analyze-code");
  EXPECT_EQ(history[0].SubagentID, simple->subagent->ID);
  EXPECT_TRUE(history[0].ID.starts_with("del-"));
}

TEST_F(DelegationTest, RulesListAndHistoryLimit) {
  auto d = m->Delegator();
  const std::string rules = d->FormatRules();
  // The keyword column is cut to 30 bytes: 27 bytes of "analis, analyz, review, aud" and three
  // dots.
  EXPECT_TRUE(rules.starts_with("\nRegras de Delegação Automática:\n"
                                "─────────────────────────────────────────────────────────\n"
                                "  ✓ Análise de Código    → analyzer     │ analis, analyz, review, aud...\n"))
      << rules;
  EXPECT_TRUE(rules.ends_with("  6 regras (6 ativas) │ 0 delegações\n")) << rules;

  DelegationRule r;
  r.ID = "exact";
  r.Name = "Exata";
  r.AgentType = "nope";  // no such type: every delegation fails and is recorded
  r.Priority = 0;
  // 10 + 2 + 10 + 2 + 6 = 30 bytes once joined with ", ", the longest list shown without dots; the
  // check below finds it whole.
  r.Keywords = {"abcdefghij", "klmnopqrst", "uvwxyz"};  // joined: exactly 30 bytes
  d->AddRule(r);
  EXPECT_NE(d->FormatRules().find("│ abcdefghij, klmnopqrst, uvwxyz\n"), std::string::npos);

  // Tasks 0 to 1000 make 1001 failures, one more than the history keeps. The newest comes first,
  // so 1000 is at the front, 1 at the back, and task 0 has been dropped. The failed count is 1000
  // too, so it follows the kept records and not the calls made.
  for (int i = 0; i < 1001; ++i) (void)d->Delegate(util::Context::background(), "abcdefghij " + std::to_string(i));
  const auto all = d->GetHistory(0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().Task, "abcdefghij 1000");
  EXPECT_EQ(all.back().Task, "abcdefghij 1");
  EXPECT_EQ(d->Stats().at("failed"), 1000);
  EXPECT_TRUE(d->RemoveRule("exact"));
  EXPECT_FALSE(d->RemoveRule("exact"));
}

// Every plan in the table begins with Análise and has a Review; the words of the task add the
// steps between and after. "subir o docker" gets a Documentação step without asking for documents,
// so a change to the word matching can alter plans in places that are easy to miss.
TEST_F(DelegationTest, PlansFollowTheWordsOfTheTask) {
  struct Case {
    std::string task;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"Olhar o sistema", {"Análise", "Review"}},
      {"Criar endpoint e documentar no README", {"Análise", "Implementação", "Testes", "Review", "Documentação"}},
      {"Refatorar o parser", {"Análise", "Refatoração", "Review"}},
      {"subir o docker", {"Análise", "Review", "Documentação"}},
  };
  for (const auto& c : cases) {
    auto plan = m->CreatePlan(c.task);
    std::vector<std::string> names;
    const auto steps = plan->Steps();
    for (size_t i = 0; i < steps.size(); ++i) {
      names.push_back(steps[i].Name);
      EXPECT_EQ(steps[i].ID, "step-" + std::to_string(i + 1));
      // The steps form a chain: each one after the first depends on exactly the step before it, so
      // step-3 waits for step-2 alone.
      if (i > 0) {
        EXPECT_EQ(steps[i].DependsOn, std::vector<std::string>{steps[i - 1].ID});
      }
    }
    EXPECT_EQ(names, c.names) << c.task;
    EXPECT_EQ(plan->Status(), "pending");
  }
  // `auto` copies the step, so it stays valid after the temporaries of this statement are gone.
  auto doc = m->CreatePlan("Criar endpoint e documentar no README")->Steps().back();
  EXPECT_TRUE(doc.Optional);
  EXPECT_EQ(doc.Task, "Documentar: Criar endpoint e documentar no README");

  const std::string box = Orchestrator::FormatPlan(*m->CreatePlan("Refatorar o parser"));
  // The task is cut to 12 characters and three dots, as in "Refatorar e " + "...". The dependency
  // note is printed for a step that has one; the first step's line ends after its task.
  EXPECT_NE(box.find("║  ○ 2. Refatoração │ refactorer   │ Refatorar e ... (após: step-1)\n"), std::string::npos) << box;
  EXPECT_NE(box.find("║  ○ 1. Análise    │ analyzer     │ Analisar o c...\n"), std::string::npos) << box;
  // The plan has not been run, so its box has neither a start nor a duration line.
  EXPECT_EQ(box.find("Iniciado"), std::string::npos);
  EXPECT_EQ(box.find("Duração"), std::string::npos);
  // "  STEPS:" takes 8 columns and the padding 52, which makes 60 between the borders.
  EXPECT_NE(box.find("║  STEPS:" + std::string(52, ' ') + "║\n"), std::string::npos);
}

// An unknown plan ID is an error from ExecutePlan() and AddStep() and a plain false from Cancel().
TEST_F(DelegationTest, PlanBadInput) {
  auto missing = m->ExecutePlan(util::Context::background(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "plano não encontrado: x");
  auto add = m->Orchestrator()->AddStep("x", PlanStep{});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message, "plano não encontrado: x");
  EXPECT_FALSE(m->Orchestrator()->Cancel("x"));

  // A plan made by another manager's orchestrator is not known here.
  auto other = NewManager(project, std::nullopt, client, nullptr, nullptr);
  auto foreign = other->CreatePlan("foreign");
  EXPECT_FALSE(m->ExecutePlan(util::Context::background(), foreign->ID));
}

TEST_F(DelegationTest, APlanRunsStepByStep) {
  // Answers are handed out in the order pushed, and the steps run one after the other, so the
  // first belongs to step-1 and the second to step-2. Each is charged 10 + 10 = 20 tokens.
  client->push("analysis done", 10, 10);
  client->push("review done", 10, 10);
  auto plan = m->CreatePlan("Olhar o sistema");
  ASSERT_TRUE(m->ExecutePlan(util::Context::background(), plan->ID));
  EXPECT_EQ(plan->Status(), "completed");
  const auto results = plan->Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results.at("step-1").Success);
  EXPECT_EQ(results.at("step-1").Output, "analysis done");
  EXPECT_EQ(results.at("step-2").Output, "review done");
  EXPECT_EQ(results.at("step-1").TokensUsed, 20);
  const std::string box = Orchestrator::FormatPlan(*plan);
  EXPECT_NE(box.find("║  ✓ 2. Review"), std::string::npos) << box;
  EXPECT_NE(box.find("║  Duração: "), std::string::npos) << box;
  // A plan that has completed takes no new steps either, and refuses them with the text used for a
  // running plan.
  auto late = m->Orchestrator()->AddStep(plan->ID, PlanStep{});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "não é possível modificar plano em execução");
}

// A failed Análise ends the plan. The error wraps the cause at each level: the step's name, the
// step failure, the model call, then the client's own words, and the caller gets the same text
// that the plan keeps.
TEST_F(DelegationTest, AFailingAnalysisEndsThePlan) {
  client->pushFailure("gateway down");
  auto plan = m->CreatePlan("Olhar o sistema");
  auto run = m->ExecutePlan(util::Context::background(), plan->ID);
  ASSERT_FALSE(run);
  EXPECT_EQ(plan->Status(), "failed");
  EXPECT_EQ(plan->Error(), "step Análise falhou: step falhou: LLM call failed: gateway down");
  EXPECT_EQ(run.error().message, plan->Error());
  // CompletedCount counts subagents that have ended, a failed one included. The ended one has also
  // left List().
  EXPECT_EQ(m->Stats().CompletedCount, 1) << "no later step is spawned";
  EXPECT_EQ(m->List().size(), 0u);
}

// A failed Review is skipped and does not end the plan, yet a skipped step does not satisfy the
// steps that depend on it. Documentação waits for step-2, nothing else is left to run, and the
// plan fails as a deadlock.
TEST_F(DelegationTest, ASkippedReviewLeavesTheDocumentationStepDeadlocked) {
  client->push("analysis done");
  client->pushFailure("review broke");
  auto plan = m->CreatePlan("document the api");
  ASSERT_EQ(plan->Steps().size(), 3u);
  auto run = m->ExecutePlan(util::Context::background(), plan->ID);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "dependency deadlock: no steps can execute");
  EXPECT_EQ(plan->Status(), "failed");
  const auto steps = plan->Steps();
  EXPECT_EQ(steps[1].Status, "skipped");
  EXPECT_EQ(steps[2].Status, "waiting");
}

// AddStep() accepts both halves of the cycle and the run does start: step-1 and step-2 are carried
// out first. The cycle shows when the two remaining steps wait for each other and none can go on.
TEST_F(DelegationTest, APlanWithACycleCannotStart) {
  auto plan = m->CreatePlan("Olhar o sistema");
  PlanStep a;
  a.ID = "step-a";
  a.Name = "A";
  a.AgentType = "analyzer";
  a.Task = "a";
  a.DependsOn = {"step-b"};
  // `b` copies the agent type and task from `a`; its ID, name and dependency are then replaced,
  // which closes the circle.
  PlanStep b = a;
  b.ID = "step-b";
  b.Name = "B";
  b.DependsOn = {"step-a"};
  ASSERT_TRUE(m->Orchestrator()->AddStep(plan->ID, a));
  ASSERT_TRUE(m->Orchestrator()->AddStep(plan->ID, b));
  client->push("analysis done");
  client->push("review done");
  auto run = m->ExecutePlan(util::Context::background(), plan->ID);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "dependency deadlock: no steps can execute");
  EXPECT_EQ(m->Stats().CompletedCount, 2) << "only the steps outside the cycle ran";
}

// A plan that is running is not run a second time beside itself: each step's subagent is
// spawned once and the first run's results stand.
TEST_F(DelegationTest, APlanRunningIsNotRunAgainBesideItself) {
  // `asked` tells the test that the first run is inside its model call, and `release` lets that
  // call go on. Together they hold the plan in the running state without any sleeping.
  std::promise<void> asked, release;
  // The callback keeps its own copy of the future, which a shared_future allows and a plain future
  // does not.
  std::shared_future<void> released = release.get_future().share();
  client->onCall([&asked, released](size_t i) {
    // Only the first call may stop here: setting `asked` a second time would throw when step-2
    // makes its call.
    if (i != 0) return;
    asked.set_value();
    released.wait();
  });
  client->push("analysis done");
  client->push("review done");
  auto plan = m->CreatePlan("Olhar o sistema");
  // Written by the first thread and read after the join, so it needs no lock.
  std::optional<util::Status> firstRun;
  std::thread first([&] { firstRun = m->ExecutePlan(util::Context::background(), plan->ID); });
  asked.get_future().wait();
  // Must return while the first run is still held. If it waited for that run, the release below
  // would never be reached.
  auto second = m->ExecutePlan(util::Context::background(), plan->ID);
  release.set_value();
  first.join();

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "plano já está em execução: " + plan->ID);
  ASSERT_TRUE(firstRun && *firstRun) << (firstRun && !*firstRun ? firstRun->error().message : "");
  EXPECT_EQ(plan->Status(), "completed");
  EXPECT_EQ(client->requests().size(), 2u);
  const auto results = plan->Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at("step-1").Output, "analysis done");
  EXPECT_EQ(results.at("step-2").Output, "review done");

  // Once it has ended it may run again; its finished steps stay as they are.
  EXPECT_TRUE(m->ExecutePlan(util::Context::background(), plan->ID));
  EXPECT_EQ(client->requests().size(), 2u);
}

// A plan that ended on a failed required step, run again, fails the same way: its steps are
// left as they are and the reason it gives stays the step's, not a deadlock.
TEST_F(DelegationTest, ARunAgainOfAFailedPlanKeepsItsReason) {
  // The two answers after the failure are there to be left over: if the second run asked the model
  // again it would get a good answer, and the request count and the failed status would show it.
  client->pushFailure("gateway down");
  client->push("analysis done");
  client->push("review done");
  auto plan = m->CreatePlan("Olhar o sistema");
  ASSERT_FALSE(m->ExecutePlan(util::Context::background(), plan->ID));
  const std::string reason = "step Análise falhou: step falhou: LLM call failed: gateway down";
  ASSERT_EQ(plan->Error(), reason);
  // Taken between the two runs, to show that the second one sends no request.
  const size_t asked = client->requests().size();

  auto again = m->ExecutePlan(util::Context::background(), plan->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, reason);
  EXPECT_EQ(plan->Error(), reason);
  EXPECT_EQ(plan->Status(), "failed");
  EXPECT_EQ(client->requests().size(), asked);
  const auto steps = plan->Steps();
  EXPECT_EQ(steps[0].Status, "failed");
  EXPECT_NE(Orchestrator::FormatPlan(*plan).find("║  Erro: step Análise falhou: "), std::string::npos)
      << Orchestrator::FormatPlan(*plan);
}

}  // namespace
}  // namespace solvaren::subagents
