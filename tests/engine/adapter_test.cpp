// The engine facade: the adapter forwards to the engine object it wraps.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "fakes/scripted_client/scripted_client.h"

namespace solvaren::engine {
namespace {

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
  EXPECT_FALSE(a->getClient());  // bare: the caller wires it
  EXPECT_EQ(UnwrapRationalizer(a->AsEngine()), nullptr);
  EXPECT_EQ(UnwrapRationalizer(nullptr), nullptr);
}

TEST(Adapter, ForwardsUnchanged) {
  auto e = NewFromInternalConfig(testConfig()).value();
  auto r = UnwrapRationalizer(e);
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
  r->setClient(client);
  auto ch = e->StreamWithTools(util::Context::background(), "oi");
  ASSERT_TRUE(ch.has_value());
  std::string text;
  while (auto c = (*ch)->recv()) text += *c;
  EXPECT_EQ(text, "olá");
  EXPECT_EQ(e->LastStopReason(), "done");
}

}  // namespace
}  // namespace solvaren::engine
