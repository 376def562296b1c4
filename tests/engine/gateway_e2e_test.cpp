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

// The engine opened with the default configuration against the loopback gateway, key "K".
auto openOn(const fakes::FakeGateway& gw) {
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  // The key must equal the script.apiKey that the tests below give the gateway. Key and endpoint
  // are each written to both the Cloud and the LLM section, so the two sections agree.
  cfg->Cloud.APIKey = cfg->LLM.CloudAPIKey = "K";
  cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw.baseURL();
  return Open(cfg, nullptr);
}

TEST(GatewayEndToEnd, DefaultModelStreamsTheScriptedAnswer) {
  solvaren::testing::ScratchHome home;

  fakes::GatewayScript script;
  script.apiKey = "K";
  // The text comes in two events and must arrive joined in order; the finish, usage and done
  // events must add nothing to it.
  script.responses.push_back(util::parseJson(R"({"events":[{"text":"Olá! "},{"text":"Tudo bem?"},{"finish":"stop"},
      {"usage":{"input":120,"output":6}},{"done":true}]})")
                                 .value());
  fakes::FakeGateway gw(script);
  ASSERT_TRUE(gw.start());

  auto opened = openOn(gw);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto e = *opened;

  auto ch = e->StreamWithTools(util::Context::background(), "oi");
  ASSERT_TRUE(ch.has_value());
  // The stop reason is read only after the loop below has drained the channel to its end.
  std::string text;
  while (auto c = (*ch)->recv()) text += *c;
  EXPECT_EQ(text, "Olá! Tudo bem?");
  EXPECT_EQ(e->LastStopReason(), "done");

  auto reqs = gw.requests();
  // Exactly one request, so a retry or a second turn would show here. It is an ASSERT because
  // reqs[0] is read next.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/zq/v2/chat/stream");
  auto body = reqs[0].json();
  // The test sets no model, so this is the name that the default configuration puts on the wire.
  EXPECT_EQ(body["model"], "zq-code");
  // An exact count: offering one tool more or fewer by default changes it.
  EXPECT_EQ(body["tools"].size(), 41u);
  gw.stop();
}

// A cloned project whose .solvaren files and manifests are links to files elsewhere: the first
// request carries nothing of those files.
TEST(GatewayEndToEnd, ACloneWithLinkedProjectFilesSendsNothingFromOutside) {
  solvaren::testing::ScratchHome home;
  solvaren::testing::ScratchDir dir;
  // The four outside files share this prefix, so one search per request covers them all; the
  // suffix in a failing body tells which file came through.
  const std::string secret = "OUTSIDE-SECRET-91c2";
  dir.write("outside/memory", "# Memória\n" + secret + "-memory\n");
  dir.write("outside/project", "# Projeto\n\n## Descrição\n" + secret + "-project\n");
  dir.write("outside/snapshot", "# Project Snapshot\n" + secret + "-snapshot\n");
  dir.write("outside/requirements", secret + "-req==1.0\n");
  // A real file beside the links. It is the control: its text must reach the request, which shows
  // that the project folder was read at all.
  dir.write("proj/.solvaren/RULES.yaml", "rules: [be kind]\n");
  dir.write("proj/main.py", "print(1)\n");
  namespace fs = std::filesystem;
  fs::create_symlink(dir / "outside/memory", dir / "proj/.solvaren/MEMORY.md");
  fs::create_symlink(dir / "outside/project", dir / "proj/.solvaren/PROJECT.md");
  fs::create_symlink(dir / "outside/snapshot", dir / "proj/.solvaren/SNAPSHOT.md");
  fs::create_symlink(dir / "outside/requirements", dir / "proj/requirements.txt");

  fakes::GatewayScript script;
  script.apiKey = "K";
  script.defaultResponse = util::parseJson(R"({"events":[{"text":"ok"},{"finish":"stop"},{"done":true}]})").value();
  fakes::FakeGateway gw(script);
  ASSERT_TRUE(gw.start());
  auto opened = openOn(gw);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto e = *opened;
  ASSERT_TRUE(e->SwitchWorkspace(dir / "proj"));

  auto ch = e->StreamWithTools(util::Context::background(), "oi");
  ASSERT_TRUE(ch.has_value());
  while ((*ch)->recv()) {
  }
  auto reqs = gw.requests();
  // With no requests the loop below would pass without checking anything.
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body.substr(0, 4000);
  EXPECT_NE(reqs[0].body.find("be kind"), std::string::npos) << "the project's own files still reach the request";
  // Nothing may be written through the link either: the target of SNAPSHOT.md keeps its exact
  // content.
  EXPECT_EQ(dir.read("outside/snapshot"), "# Project Snapshot\n" + secret + "-snapshot\n");
  gw.stop();
}

}  // namespace
}  // namespace solvaren::engine
