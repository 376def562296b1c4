// The engine object: construction, wiring, the workspace switch, clearing and the model switch.
#include <gtest/gtest.h>

#include "config/version.h"
#include "rationalizer/engine_fixture.h"
#include "tools/registry.h"
#include "util/json.h"

namespace solvaren::rationalizer::testing {
namespace {

// Exercises the engine through its public calls and then looks at the state it leaves in its
// session, services, event bus and shared config. Some tests build a bare engine of their own to
// watch the wiring from empty slots, while the others use the one the fixture has already wired.
// Where a conversation is needed, a reply is scripted on the client before run() sends the
// message. A finished exchange leaves three messages: system prompt, user message and answer, and
// several checks index into that order.
class EngineObjectTest : public EngineTest {};

TEST_F(EngineObjectTest, BareEngine) {
  // Has to be set before New, since the level is read back from the engine without any further
  // call.
  cfg->Rationalizer.DefaultLevel = "routine";
  auto e = Rationalizer::New(cfg);
  EXPECT_TRUE(e->SessionID().starts_with("session-"));
  // The prefix takes 8 characters, so more than 18 means at least 11 characters of identifier
  // follow it.
  EXPECT_GT(e->SessionID().size(), 18u);
  EXPECT_EQ(e->GetLevel(), "routine");
  // The default model, kordexis-code: its 262,144-token window less the 16,384 of the answer.
  EXPECT_EQ(e->GetContextStats(), (std::pair<int64_t, int64_t>{0, 245760}));
  // A new engine starts at 0; the 2 seen in other tests comes from the fixture's rebuild().
  EXPECT_EQ(e->GetAutonomy(), 0);
  EXPECT_EQ(e->GetPhase(), types::Phase::Execute);
  // New leaves the service slots empty. They are filled by InitForTUI or, as the fixture does, by
  // hand.
  EXPECT_FALSE(e->services().client());
  EXPECT_FALSE(e->services().registry());
  EXPECT_FALSE(e->services().workspace());
  EXPECT_EQ(e->GetEventBus(), e->Events());
}

TEST_F(EngineObjectTest, AutonomyOutsideTheLevelsReadsHigh) {
  // Both sides of the range are covered: 5 and -1 each read back as 2, so a negative value does
  // not fall to the lowest level.
  for (auto [stored, read] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {5, 2}, {-1, 2}}) {
    r->SetAutonomy(stored);
    EXPECT_EQ(r->GetAutonomy(), read) << stored;
  }
}

TEST_F(EngineObjectTest, InitWithAClientDoesNothing) {
  ASSERT_TRUE(r->InitForTUI().has_value());
  EXPECT_EQ(r->services().client(), client);
  // The fixture sets a client but no registry, so a registry appearing here would mean that the
  // call had gone on to wire things.
  EXPECT_FALSE(r->services().registry());
}

TEST_F(EngineObjectTest, InitWiresClientMemoryRegistryAndWorkspace) {
  // Needs an engine without a client, because the fixture's engine already has one and InitForTUI
  // would leave it alone.
  auto e = Rationalizer::New(cfg);
  ::testing::internal::CaptureStdout();
  auto st = e->InitForTUI();
  // Collected before the first ASSERT, which may leave the test early and would otherwise leave
  // stdout captured for the tests after it.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_TRUE(e->services().client());
  EXPECT_TRUE(e->services().memory());
  EXPECT_TRUE(e->services().smartContext());
  ASSERT_TRUE(e->services().registry());
  ASSERT_TRUE(e->services().workspace());
  EXPECT_EQ(e->services().registry()->WorkspaceRoot(), e->services().workspace()->Path);
  // Without a workspace given, the engine takes the process's current folder, not the fixture's
  // project folder.
  EXPECT_EQ(e->GetWorkspacePath(), util::currentDir());
  // The test folder holds no project folder: no workspace line.
  if (!util::fileExists(util::joinPath(util::currentDir(), ".solvaren"))) {
    EXPECT_EQ(out, "");
  }
}

TEST_F(EngineObjectTest, InitFailures) {
  // Both copies of the key are cleared, so that creating the client, the first wiring step checked
  // here, fails.
  cfg->Cloud.APIKey.clear();
  cfg->LLM.CloudAPIKey.clear();
  auto noKey = Rationalizer::New(cfg);
  auto st = noKey->InitForTUI();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("creating LLM client: cloud API key is required for model kordexis-code"))
      << st.error().message;
  EXPECT_FALSE(noKey->services().client());

  // The key in the LLM settings is enough for the client to be created, which lets the second
  // engine get as far as the memory step.
  cfg->LLM.CloudAPIKey = "K";
  // A plain file stands where a parent folder is needed, so the storage folder below it cannot be
  // created, whatever the user's rights are.
  std::string blocker = util::joinPath(tmp.path, "file");
  util::atomicWrite(blocker, "x").value();
  cfg->Memory.StoragePath = util::joinPath(blocker, "mem");
  auto badMem = Rationalizer::New(cfg);
  st = badMem->InitForTUI();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("creating memory system: ")) << st.error().message;
  // The failure comes after the client was set, and the client is not taken back; the next call
  // relies on that.
  EXPECT_TRUE(badMem->services().client());
  EXPECT_TRUE(badMem->InitForTUI().has_value());  // the client marks the engine as wired
}

TEST_F(EngineObjectTest, SwitchWorkspaceStartsAnEmptyConversationAndKeepsTheRest) {
  // The fixture wires no registry, and the switch needs one here to show that its root moves along
  // with the workspace.
  r->services().setRegistry(tools::NewRegistry());
  client->pushText("ok");
  run("oi");
  ASSERT_EQ(r->session().addChecklistItem("x"), "1");
  std::string other = util::joinPath(tmp.path, "other");
  util::mkdirAll(other).value();
  ASSERT_TRUE(r->SwitchWorkspace(other).has_value());
  EXPECT_TRUE(r->Messages().empty());
  EXPECT_EQ(r->GetWorkspacePath(), other);
  EXPECT_EQ(r->services().registry()->WorkspaceRoot(), other);
  // The checklist item added before the switch survives it, although the messages are gone.
  EXPECT_EQ(r->ChecklistItems().size(), 1u);
  client->pushText("ok");
  run("de novo");
  auto ms = r->Messages();
  // System prompt, user message and answer: the prompt is built anew for the new folder and the
  // old exchange does not come back.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_NE(ms[0].Content.find("\nWorkspace: " + other), std::string::npos);
}

// A run belongs to the workspace and conversation it started in: a switch while it streams
// cancels it and returns only after it ended, and the next message of the new workspace starts
// from its own system prompt with nothing of the old answer.
TEST_F(EngineObjectTest, SwitchDuringARunCancelsItAndTheNewConversationStartsClean) {
  // Streams one chunk and then leaves the request open, so the run is still going when the
  // workspace is switched.
  client->pushHang({"partial answer "});
  // Ends the run at the latest when the test does, so a switch that fails to stop it cannot hang.
  auto [runCtx, endRun] = util::Context::withCancel(util::Context::background());
  // Calls the cancel function on every way out of the test, including an early return from a
  // failed ASSERT.
  struct EndRun {
    std::function<void()> f;
    ~EndRun() { f(); }
  } endAtExit{endRun};
  auto ch = r->StreamWithTools(runCtx, "first question");
  ASSERT_TRUE(ch.has_value());
  // Receiving the chunk is what proves the run has reached its request; switching earlier could
  // miss the case under test.
  ASSERT_EQ((*ch)->recv(), std::optional<std::string>("partial answer ")) << "the run is in its model request";

  std::string other = util::joinPath(tmp.path, "other");
  util::mkdirAll(other).value();
  ASSERT_TRUE(r->SwitchWorkspace(other).has_value());
  EXPECT_TRUE((*ch)->closed()) << "the run ended before the switch returned";
  // A closed channel can still hold buffered chunks. tryRecv takes them without waiting, so the
  // stop line can be looked for.
  std::string rest;
  while (auto c = (*ch)->tryRecv()) rest += *c;
  EXPECT_NE(rest.find("\n[CANCELLED] Operação cancelada."), std::string::npos)
      << "the run's stop line reaches its reader: " << rest;
  EXPECT_TRUE(r->Messages().empty()) << "nothing of the stopped run is left in the conversation";

  client->pushText("fresh");
  EXPECT_EQ(run("second question").text(), "fresh");
  auto reqs = client->requests();
  // The first request is the one that was cancelled, so reqs[1] is what the new conversation sent.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& sent = reqs[1].messages;
  // Just the system prompt and the new question; a third message would be a leftover of the
  // stopped run.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Role, "system");
  EXPECT_NE(sent[0].Content.find("\nWorkspace: " + other), std::string::npos);
  EXPECT_EQ(sent[0].Content.find("\nWorkspace: " + project), std::string::npos);
  EXPECT_EQ(sent[1].Content, "second question");
}

TEST_F(EngineObjectTest, ClearEmptiesConversationAndEventChannels) {
  client->pushText("ok");
  run("oi");
  // The run alone would not show these two being reset, so both are given values that differ from
  // their cleared state.
  r->session().touchFile("a");
  r->session().setToolDepth(3);
  // Makes the later check for 0 meaningful: the run did leave activity waiting in the channel.
  EXPECT_GT(r->Events()->Activity->size(), 0u);
  r->Clear();
  EXPECT_TRUE(r->Messages().empty());
  EXPECT_EQ(r->Events()->Activity->size(), 0u);
  EXPECT_TRUE(r->session().filesTouched().empty());
  EXPECT_EQ(r->session().toolDepth(), 0);
}

TEST_F(EngineObjectTest, SetModelWritesTheNameAndReplacesTheClient) {
  client->pushText("ok");
  run("oi");
  r->SetModel("any-model");
  EXPECT_EQ(r->GetModel(), "any-model");
  EXPECT_EQ(cfg->LLM.Model, "any-model");
  EXPECT_NE(r->services().client(), client);  // a key is configured: a new gateway client
  // The conversation outlives the model switch and still begins with its system prompt.
  EXPECT_EQ(r->Messages()[0].Role, "system");

  cfg->LLM.CloudAPIKey.clear();
  cfg->Cloud.APIKey.clear();
  // Kept so that the comparison below is with the gateway client from the first switch, not with
  // the scripted one.
  auto before = r->services().client();
  r->SetModel("kordexis");
  EXPECT_EQ(r->GetModel(), "kordexis");
  EXPECT_EQ(r->services().client(), before);  // no key: the old client stays
}

TEST_F(EngineObjectTest, VersionStringAndSnapshot) {
  // Three values are stored, and the version string shows the second of them.
  config::SetVersions("0.3.0", "1.6.3", "Varnholt");
  EXPECT_EQ(r->GetVersionString(), "Solvaren v1.6.3");
  client->pushText("ok");
  run("oi");
  auto j = util::parseJson(r->GetConversationSnapshot()).value();
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[1]["role"], "user");
  EXPECT_EQ(j[1]["content"], "oi");
  // Collects the keys to pin the exact shape of a plain message: it has no kind, whereas the
  // answer after it carries kind 1.
  std::vector<std::string> keys;
  for (auto it = j[1].begin(); it != j[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "role", "timestamp"}));
  EXPECT_EQ(j[2]["kind"], 1);
}

TEST_F(EngineObjectTest, ObserverIsReplaced) {
  auto second = std::make_shared<RecordingObserver>();
  r->SetObserver(second);
  // Emitted straight on the bus, without a run, so the only question is which observer the engine
  // forwards to.
  r->Events()->Emit("done", "success", "x", "");
  EXPECT_TRUE(second->has("done|success|x|"));
  EXPECT_FALSE(obs->has("done|success|x|"));
}

TEST_F(EngineObjectTest, AutoClearFromProjectRules) {
  util::mkdirAll(util::joinPath(project, ".solvaren")).value();
  util::atomicWrite(util::joinPath(project, ".solvaren", "RULES.yaml"),
                    "auto_clear:\n  enabled: true\n  max_turns: 3\n  notify: true\n")
      .value();
  // The fixture opened the workspace before the rules file existed, so it is opened again to pick
  // the rules up.
  r->services().setWorkspace(workspace::New(project).value());
  client->pushText("um");
  run("primeira");  // 2 non-system messages afterwards
  client->pushText("dois");
  run("segunda");  // 4
  client->pushText("três");
  run("terceira");  // cleared first: 4 >= 3
  auto ms = r->Messages();
  // The clearing happens before the third message is added, so that message and its answer survive
  // along with a system prompt.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1].Content, "terceira");
  EXPECT_TRUE(obs->has("done|success|Contexto auto-limpo|auto-clear: 4 turns ≥ max_turns=3"));
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
