// One message end to end: the engine built as the program's entry builds it, the real gateway
// client, and the loopback gateway answering with a streamed text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/engine.h"
#include "fakes/gateway/fake_gateway.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/json.h"

namespace solvaren::engine {
namespace {

TEST(GatewayEndToEnd, DefaultModelStreamsTheScriptedAnswer) {
  solvaren::testing::ScratchHome home;

  fakes::GatewayScript script;
  script.apiKey = "K";
  script.responses.push_back(util::parseJson(R"({"events":[{"text":"Olá! "},{"text":"Tudo bem?"},{"finish":"stop"},
      {"usage":{"input":120,"output":6}},{"done":true}]})")
                                 .value());
  fakes::FakeGateway gw(script);
  ASSERT_TRUE(gw.start());

  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->Cloud.APIKey = cfg->LLM.CloudAPIKey = "K";
  cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw.baseURL();
  auto opened = Open(cfg, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto e = *opened;

  auto ch = e->StreamWithTools(util::Context::background(), "oi");
  ASSERT_TRUE(ch.has_value());
  std::string text;
  while (auto c = (*ch)->recv()) text += *c;
  EXPECT_EQ(text, "Olá! Tudo bem?");
  EXPECT_EQ(e->LastStopReason(), "done");

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/zq/v2/chat/stream");
  auto body = reqs[0].json();
  EXPECT_EQ(body["model"], "zq-code");
  EXPECT_EQ(body["tools"].size(), 41u);
  gw.stop();
}

}  // namespace
}  // namespace solvaren::engine
