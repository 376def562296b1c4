// The engine facade: the adapter forwards to the engine object it wraps.
#include <gtest/gtest.h>

#include "engine/engine.h"

#include "engine/internal.h"
#include "fakes/scripted_client/scripted_client.h"
#include "support/scratch.h"

namespace solvaren::engine {
namespace {

// Each test builds its config here: the defaults plus a known key and endpoint, which
// ForwardsUnchanged later reads back through the facade. Every call makes a new object, so a test
// can alter its config without touching another's.
std::shared_ptr<config::Config> testConfig() {
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->Cloud.APIKey = "K";
  cfg->Cloud.Endpoint = "http://127.0.0.1:1/api";
  return cfg;
}

TEST(Adapter, UnwrapGivesTheSameObjectEveryTime) {
  auto e = NewFromInternalConfig(testConfig());
  ASSERT_TRUE(e.has_value());
  auto a = UnwrapRationalizer(*e);
  ASSERT_TRUE(a);
  EXPECT_EQ(UnwrapRationalizer(*e), a);
  EXPECT_FALSE(a->services().client());  // bare: the caller wires it
  // The view the engine gives of itself through AsEngine() is not the wrapper, so unwrapping it
  // yields null, as null input does. Callers have to check the result before using it.
  EXPECT_EQ(UnwrapRationalizer(a->AsEngine()), nullptr);
  EXPECT_EQ(UnwrapRationalizer(nullptr), nullptr);
}

TEST(Adapter, ForwardsUnchanged) {
  auto e = NewFromInternalConfig(testConfig()).value();
  auto r = UnwrapRationalizer(e);
  // Both getters are compared with each other rather than with v, so the test holds whatever the
  // engine makes of values such as 7 or -3.
  for (int v : {0, 1, 2, 7, -3}) {
    e->SetAutonomy(v);
    EXPECT_EQ(e->GetAutonomy(), r->GetAutonomy());
  }
  EXPECT_EQ(e->GetEventBus(), r->Events());
  EXPECT_TRUE(e->SubmitFeedback("anything").has_value());
  EXPECT_EQ(e->GetAPIKey(), "K");
  EXPECT_EQ(e->GetAPIEndpoint(), "http://127.0.0.1:1/api");
  e->SetModel("kordexis");
  EXPECT_EQ(r->GetModel(), "kordexis");
  e->SetLevel("platform");
  EXPECT_EQ(e->GetLevel(), "platform");
  e->SetVerbose(2);
  EXPECT_EQ(r->GetVerbose(), 2);
  EXPECT_EQ(e->SessionID(), r->SessionID());
}

TEST(Adapter, StreamsThroughTheEngine) {
  auto e = NewFromInternalConfig(testConfig()).value();
  auto r = UnwrapRationalizer(e);
  auto client = std::make_shared<fakes::ScriptedClient>();
  client->pushText("olá");
  // An engine from NewFromInternalConfig has no client, so one must be set before streaming
  // starts.
  r->services().setClient(client);
  auto ch = e->StreamWithTools(util::Context::background(), "oi");
  ASSERT_TRUE(ch.has_value());
  std::string text;
  while (auto c = (*ch)->recv()) text += *c;
  EXPECT_EQ(text, "olá");
  // Read only after the loop has drained the channel, when the reply is complete.
  EXPECT_EQ(e->LastStopReason(), "done");
}

}  // namespace
}  // namespace solvaren::engine

namespace solvaren::engine {
namespace {

// Hears activities, and refuses every approval.
class Recorder : public agent::Observer {
 public:
  void Heartbeat() override {}
  void OnAction(const agent::ActionEvent&) override {}
  void OnActivity(const agent::ActivityType& type, const agent::ActivityStatus& status, const std::string& message,
                  const std::string&) override {
    // Joins three fields so one string compare covers them, and drops the fourth argument:
    // Emit("done", "success", "x", "") is stored as "done|success|x".
    heard.push_back(type + "|" + status + "|" + message);
  }
  void OnDiff(const agent::DiffEvent&) override {}
  void OnProgress(const agent::ProgressEvent&) override {}
  void OnTaskEvent(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
  void OnToolResult(const std::string&, bool, const std::string&, const std::string&, util::Duration) override {}
  bool RequestApproval(const std::string&, const std::string&, const std::string&) override { return false; }
  std::vector<std::string> heard;
};

TEST(Open, GivesAWiredEngineThatReportsToTheObserver) {
  // Declared first and so destroyed last, after the engine whose memory path lies under it.
  solvaren::testing::ScratchHome home;
  auto cfg = testConfig();
  cfg->LLM.CloudAPIKey = "K";
  cfg->LLM.CloudEndpoint = cfg->Cloud.Endpoint;  // nothing listens there; nothing is sent
  cfg->Memory.StoragePath = home.dir.path + "/mem";
  auto obs = std::make_shared<Recorder>();

  auto e = Open(cfg, obs);

  ASSERT_TRUE(e.has_value()) << e.error().message;
  auto r = UnwrapRationalizer(*e);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->services().client());
  EXPECT_TRUE(r->services().memory());
  EXPECT_TRUE(r->services().registry());
  EXPECT_TRUE(r->services().workspace());
  (*e)->GetEventBus()->Emit("done", "success", "x", "");
  // Comparing the whole list also fails on a duplicate or on activity sent during Open. Nothing
  // waits here, so delivery has to finish before Emit returns.
  EXPECT_EQ(obs->heard, (std::vector<std::string>{"done|success|x"}));
  // The refusal comes from the Recorder, back through the bus.
  EXPECT_FALSE((*e)->GetEventBus()->RequestApproval("Write", "write a", ""));
}

TEST(Open, AWiringFailureIsReturnedAsTheWiringReportsIt) {
  solvaren::testing::ScratchHome home;
  auto cfg = testConfig();
  // Both keys are emptied, since testConfig fills this one and the LLM section carries its own.
  cfg->Cloud.APIKey.clear();
  cfg->LLM.CloudAPIKey.clear();
  auto e = Open(cfg, std::make_shared<Recorder>());
  ASSERT_FALSE(e.has_value());
  // Only the prefix is pinned, leaving the rest of the message free to change.
  EXPECT_TRUE(e.error().message.starts_with("creating LLM client: ")) << e.error().message;
}

}  // namespace
}  // namespace solvaren::engine
