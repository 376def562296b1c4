// The manager: inline runs under the limits, the history it reads and writes, and a project
// switch.
#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "fakes/scripted_client/scripted_client.h"
#include "subagents/manager.h"
#include "subagents_fixture.h"
#include "support/eventually.h"
#include "tools/registry.h"
#include "util/files.h"
#include "util/json.h"

namespace solvaren::subagents {
namespace {

using testing::SubagentsTest;

// Drives a Manager with a scripted client in place of a model, so a test decides beforehand which
// answer, error or hang a run meets. A run first has to pass the spawner's checks on type, free
// slots and token budget; only then does it reach the client, and its outcome goes into the
// registry behind Stats. Shutdown writes those outcomes to the project's history file, which the
// next manager of that project reads. Responses are used up in the order they were pushed, so they
// must be scripted before the run that needs them.
class ManagerTest : public SubagentsTest {
 protected:
  // By default eight subagents at once and 512000 tokens. Managers made within one test share the
  // fixture's client, and with it the script and the recorded requests.
  std::shared_ptr<Manager> manager(std::optional<SpawnerLimits> limits = SpawnerLimits{8, 512000},
                                   bool withConfig = true) {
    return NewManager(project, limits, client, tools::NewRegistry(), nullptr,
                      withConfig ? cfg : nullptr, testing::allowAll().fn());
  }
  std::shared_ptr<fakes::ScriptedClient> client = std::make_shared<fakes::ScriptedClient>();
  std::shared_ptr<const config::Config> cfg = std::make_shared<const config::Config>(config::DefaultConfig());
};

TEST_F(ManagerTest, TimeoutsOfTheLoadedDefinitions) {
  writeDefinition("slow", "type: slow\ntimeout: 7\n");
  auto m = manager();
  EXPECT_EQ(m->GetTypeTimeout("explorer"), 120);
  EXPECT_EQ(m->GetTypeTimeout("analyzer"), 300);
  EXPECT_EQ(m->GetTypeTimeout("reviewer"), 300);
  EXPECT_EQ(m->GetTypeTimeout("slow"), 7);
  // An unknown type gives 0 and not an error, so a caller has to treat 0 as no timeout known.
  EXPECT_EQ(m->GetTypeTimeout("nope"), 0);
  // Read once: a later edit changes the timeout only for a new manager.
  writeDefinition("slow", "type: slow\ntimeout: 9\n");
  EXPECT_EQ(m->GetTypeTimeout("slow"), 7);
  EXPECT_EQ(m->ListTypes().size(), 8u);
}

TEST_F(ManagerTest, RefusedSpawnsRecordNothing) {
  auto m = manager();
  auto out = m->ExecuteInline(util::Context::background(), "nope", "t");
  // A refused spawn has an error and no result, while a run that started and failed has both. That
  // is how a caller tells them apart.
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.error->message, "spawn failed: tipo de subagent não encontrado: nope");
  EXPECT_EQ(m->Stats().CompletedCount, 0);
  EXPECT_EQ(client->calls(), 0u);
}

TEST_F(ManagerTest, EightHeldInTheClientAndTheNinthRefusedAtOnce) {
  for (int i = 0; i < 8; ++i) client->pushHang({});
  auto m = manager();
  // All eight runs share this context, so a single cancel ends them together.
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // Given its full size before the threads start: each thread writes only its own element, so no
  // lock is needed and nothing moves in memory.
  std::vector<InlineOutcome> outcomes(8);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < 8; ++i)
      runs.emplace_back([&, i, c = ctx] { outcomes[i] = m->ExecuteInline(c, "explorer", "t"); });
    // The ninth run may start only once all eight are held in the client. Earlier it could find a
    // free slot and would not be refused.
    ASSERT_TRUE(solvaren::testing::eventually([&] { return client->calls() == 8; }));
    auto ninth = m->ExecuteInline(ctx, "explorer", "t");
    EXPECT_EQ(ninth.error->message, "spawn failed: limite de 8 subagents atingido");
    EXPECT_FALSE(ninth.result);
    // Has to come before the end of the block, where the threads are joined: the held calls return
    // only when their context ends.
    cancel();
  }
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message, "LLM call failed (iteration 0): context canceled");
    EXPECT_EQ(o.result->Status, "error");  // an ended context is an error, never "cancelled"
  }
  // The refused ninth run is not counted: it never became a subagent.
  EXPECT_EQ(m->Stats().ErrorCount, 8);
  EXPECT_EQ(m->GetRegistry()->Count().first, 0);
  // The slots are free again.
  client->pushText("ok");
  EXPECT_TRUE(m->ExecuteInline(util::Context::background(), "explorer", "t").ok());
}

TEST_F(ManagerTest, AUsedUpBudgetRefusesEveryLaterRun) {
  // The budget is checked before a run and not during it, so one answer may go past the limit:
  // 600000 + 1 = 600001 of 512000 is recorded, and the refusal starts with the next run.
  client->pushText("big answer", 600000, 1);
  auto m = manager();
  ASSERT_TRUE(m->ExecuteInline(util::Context::background(), "explorer", "t").ok());
  EXPECT_EQ(m->CostStatus().used, 600001);
  EXPECT_EQ(m->ExecuteInline(util::Context::background(), "explorer", "t").error->message,
            "spawn failed: budget de tokens excedido (600001/512000)");
  // Another project: the budget carries over.
  const std::string other = home.dir.path + "/other";
  util::mkdirAll(other).value();
  m->SetProjectDir(other);
  EXPECT_EQ(m->ExecuteInline(util::Context::background(), "explorer", "t").error->message,
            "spawn failed: budget de tokens excedido (600001/512000)");
}

TEST_F(ManagerTest, ShutdownWritesTheHistory) {
  client->pushText("fine");
  client->pushError("broken");
  auto m = manager();
  auto ok = m->ExecuteInline(util::Context::background(), "explorer", "first");
  auto bad = m->ExecuteInline(util::Context::background(), "reviewer", "second");
  ASSERT_TRUE(ok.ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(util::fileExists(historyFile()));  // only a shutdown writes it
  m->Shutdown();

  // The ordered parser keeps the keys as they stand in the file. A parser that sorts them itself
  // would make the check of their order pass for any file.
  auto doc = util::parseOrderedJson(util::readFile(historyFile()).value()).value();
  std::vector<std::string> ids;
  for (auto& [k, v] : doc.items()) ids.push_back(k);
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ids, sorted);
  ASSERT_EQ(ids.size(), 2u);
  const auto& good = doc[ok.result->ID];
  // No changed files are written as null with the key present, while a missing error leaves its
  // key out altogether.
  EXPECT_TRUE(good["files_changed"].is_null());
  EXPECT_FALSE(good.contains("error"));
  EXPECT_EQ(good["status"], "completed");
  EXPECT_EQ(good["output"], "fine");
  EXPECT_EQ(doc[bad.result->ID]["error"], "LLM call failed (iteration 0): broken");

  // The next manager of the project reads them back and writes them again with its own.
  client->pushText("third");
  auto next = manager();
  // One of the two runs failed, so CompletedCount covers finished runs whatever their outcome;
  // failures are counted again in ErrorCount.
  EXPECT_EQ(next->Stats().CompletedCount, 2);
  ASSERT_TRUE(next->ExecuteInline(util::Context::background(), "analyzer", "third").ok());
  next->Shutdown();
  auto again = util::parseJson(util::readFile(historyFile()).value()).value();
  EXPECT_EQ(again.size(), 3u);
}

TEST_F(ManagerTest, ShutdownCancelsTheActive) {
  auto m = manager();
  // The option gets the SpawnOptions with the task already filled in, so it can append to it:
  // "waiting" becomes "waiting forever".
  auto s = m->Spawn("explorer", "waiting", {[](SpawnOptions& o) { o.Task += " forever"; }});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Task, "waiting forever");
  // The start of an ID is enough to find a subagent. Eleven characters are "explorer-" and two
  // more.
  EXPECT_EQ(m->Get((*s)->ID.substr(0, 11)), *s);
  m->Shutdown();
  EXPECT_EQ((*s)->GetStatus(), "cancelled");
  EXPECT_TRUE((*s)->CancelChan()->closed());
  // A cancelled subagent stays in the list; Shutdown ends it but does not forget it.
  EXPECT_EQ(m->List().size(), 1u);
}

TEST_F(ManagerTest, WithoutAConfigurationTheRunUsesTheTextProtocolLoop) {
  auto m = manager(std::nullopt, false);
  auto out = m->ExecuteInline(util::Context::background(), "explorer", "t");
  ASSERT_FALSE(out.ok());
  // Nothing is scripted: the one request, a streamed one of the text loop, fails; the native
  // loop never asked.
  EXPECT_EQ(out.error->message, "LLM call failed: scripted client: no more responses");
  EXPECT_EQ(out.result->Status, "error");
  const auto reqs = client->requests();
  // Exactly one request shows that the failed call was neither repeated nor handed on to the other
  // loop.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].streamed);
}

TEST_F(ManagerTest, AProjectSwitchBringsItsDefinitionsAndHistory) {
  const std::string other = home.dir.path + "/other";
  util::mkdirAll(other + "/.solvaren/subagents/explorer").value();
  util::atomicWrite(other + "/.solvaren/subagents/explorer/SUBAGENT.yaml",
                    "type: explorer\ntimeout: 33\ncontext:\n  system_prompt: Other project\n")
      .value();
  // Histories live in the home folder under the last part of the project's path, here "other", and
  // not inside the project. The entry must be on disk before the switch, which is when it is read.
  util::mkdirAll(home.dir.path + "/.solvaren/projects/other").value();
  util::atomicWrite(home.dir.path + "/.solvaren/projects/other/subagents_history.json",
                    R"({"explorer-abcdef": {"id": "explorer-abcdef", "type": "explorer", "status": "completed"}})")
      .value();
  client->pushText("one");
  client->pushText("two");
  auto m = manager();
  ASSERT_TRUE(m->ExecuteInline(util::Context::background(), "explorer", "t").ok());
  EXPECT_EQ(m->GetTypeTimeout("explorer"), 120);
  m->SetProjectDir(other);
  EXPECT_EQ(m->ProjectDir(), other);
  EXPECT_EQ(m->GetTypeTimeout("explorer"), 33);
  EXPECT_EQ(m->Stats().CompletedCount, 1);  // the other project's history, not this one's
  ASSERT_TRUE(m->GetRegistry()->GetResult("explorer-abcdef"));
  ASSERT_TRUE(m->ExecuteInline(util::Context::background(), "explorer", "t").ok());
  // Index 1 is the second run, the first one after the switch. Its system message starts with the
  // prompt from the other project's definition and names the new working directory.
  const std::string system = client->requests()[1].messages[0].Content;
  EXPECT_TRUE(system.starts_with("Other project\n")) << system;
  EXPECT_NE(system.find("- Working directory: " + other + "\n"), std::string::npos);
  // The sum of both runs: the tokens used before the switch still count after it.
  EXPECT_EQ(m->CostStatus().used, 30);
  m->Shutdown();
  // The first run belonged to the project left behind, and neither the switch nor this shutdown
  // writes a history file for that project.
  EXPECT_FALSE(util::fileExists(historyFile()));
  EXPECT_TRUE(util::fileExists(home.dir.path + "/.solvaren/projects/other/subagents_history.json"));
}

TEST_F(ManagerTest, CreatingThroughTheManager) {
  auto m = manager();
  // The loader's refusals arrive unchanged, without a prefix such as the "spawn failed: " that
  // runs put before theirs.
  EXPECT_EQ(m->Create("explorer", "d", "routine").error().message, "subagent 'explorer' já existe");
  EXPECT_EQ(m->Create("../x", "d", "routine").error().message, "nome não pode conter espaços ou barras");
  ASSERT_TRUE(m->Create("mine", "d", "routine"));
  EXPECT_TRUE(util::fileExists(project + "/.solvaren/subagents/mine/SUBAGENT.yaml"));
}

}  // namespace
}  // namespace solvaren::subagents
