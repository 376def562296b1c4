// A project switch while the real engine streams an answer from the loopback gateway: the
// answer, cut short, is filed with its error line under the project it started in, and the new
// project's first request carries that project's own system prompt and nothing of the old
// exchange. Removing the active project stops and files its answer the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "chat_fixture.h"
#include "desktop/transcripts.h"
#include "engine/engine.h"
#include "fakes/gateway/fake_gateway.h"
#include "support/scratch.h"
#include "util/json.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::EventLog;
using util::Json;

class SwitchWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::GatewayScript script;
    script.apiKey = "K";
    // The first answer streams a little (more than the client holds back while it looks for
    // markup) and then stays silent until it is stopped.
    script.responses.push_back(
        Json{{"events", {{{"text", "partial answer " + std::string(200, 'x')}}, {{"hang", true}}}}});
    script.defaultResponse = Json{{"events", {{{"text", "fresh"}}, {{"finish", "stop"}}, {{"done", true}}}}};
    gw = std::make_unique<fakes::FakeGateway>(script);
    ASSERT_TRUE(gw->start());

    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    cfg->Cloud.APIKey = cfg->LLM.CloudAPIKey = "K";
    cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw->baseURL();
    AppDeps d;
    d.store = std::make_shared<Store>(home.dir / ".solvaren-desktop");
    d.obs = NewDialogObserver();
    auto eng = engine::Open(cfg, d.obs);
    ASSERT_TRUE(eng.has_value()) << eng.error().message;
    d.pm = NewProjectManager(d.store);
    pm = d.pm;
    d.engine = *eng;
    d.NeedsApiKey = false;
    app = NewApp(std::move(d));
    app->service<WindowService>().setJSLogPath(home.dir / "js.log");
    app->Startup(log);
  }
  void TearDown() override {
    if (app) app->Shutdown(log);
    app.reset();
    gw->stop();
  }

  // Sends the first question and waits until the partial answer has reached the page.
  void startTheAnswer() {
    ASSERT_TRUE(app->service<ChatService>().SendMessage("first question"));
    ASSERT_TRUE(log->waitFor("token", 1, std::chrono::seconds(30)));
  }

  // The left project's transcript holds the question and the partial answer, ended as a stop.
  void expectFiledUnder(const Project& left) {
    auto saved = LoadTranscript(left.Path);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[0].Content, "first question");
    EXPECT_TRUE((*saved)[1].Content.starts_with("partial answer xx")) << (*saved)[1].Content;
    EXPECT_TRUE((*saved)[1].Content.ends_with("x\n[CANCELLED] Operação cancelada.")) << (*saved)[1].Content;
  }

  // The next message, in the project switched to: its request carries that project's system
  // prompt and nothing of the stopped exchange.
  void expectAFreshStartIn(const Project& now, const Project& left) {
    EXPECT_TRUE(app->service<TranscriptService>().GetTranscript().empty());
    size_t ends = log->named("stream_end").size();
    ASSERT_TRUE(app->service<ChatService>().SendMessage("second question"));
    ASSERT_TRUE(log->waitFor("stream_end", ends + 1, std::chrono::seconds(30)));
    auto reqs = gw->requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string& body = reqs[1].body;
    EXPECT_NE(body.find("Workspace: " + now.Path), std::string::npos) << body;
    EXPECT_EQ(body.find("Workspace: " + left.Path), std::string::npos) << body;
    EXPECT_EQ(body.find("first question"), std::string::npos) << body;
    EXPECT_EQ(body.find("partial answer"), std::string::npos) << body;
    EXPECT_NE(body.find("second question"), std::string::npos) << body;
    auto back = app->service<TranscriptService>().GetTranscript();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].Content, "fresh");
  }

  solvaren::testing::ScratchHome home;
  std::unique_ptr<fakes::FakeGateway> gw;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<ProjectManager> pm;
  std::unique_ptr<App> app;
};

TEST_F(SwitchWithEngine, SelectProjectFilesTheStoppedAnswerWhereItStarted) {
  auto alpha = app->service<ProjectsService>().CreateProject("Alpha");
  ASSERT_TRUE(alpha.has_value()) << alpha.error().message;
  auto beta = pm->Create("Beta");
  ASSERT_TRUE(beta.has_value()) << beta.error().message;
  startTheAnswer();

  ASSERT_TRUE(app->service<ProjectsService>().SelectProject(beta->ID));
  EXPECT_FALSE(app->service<ChatService>().isStreaming());
  expectFiledUnder(*alpha);
  expectAFreshStartIn(*beta, *alpha);
}

TEST_F(SwitchWithEngine, CreateProjectFilesTheStoppedAnswerWhereItStarted) {
  auto alpha = app->service<ProjectsService>().CreateProject("Alpha");
  ASSERT_TRUE(alpha.has_value()) << alpha.error().message;
  startTheAnswer();

  auto gamma = app->service<ProjectsService>().CreateProject("Gamma");
  ASSERT_TRUE(gamma.has_value()) << gamma.error().message;
  EXPECT_FALSE(app->service<ChatService>().isStreaming());
  expectFiledUnder(*alpha);
  expectAFreshStartIn(*gamma, *alpha);
}

// Removing the active project stops its answer the same way; the folder keeps the exchange.
TEST_F(SwitchWithEngine, DeleteProjectFilesTheStoppedAnswerWhereItStarted) {
  auto alpha = app->service<ProjectsService>().CreateProject("Alpha");
  ASSERT_TRUE(alpha.has_value()) << alpha.error().message;
  startTheAnswer();

  ASSERT_TRUE(app->service<ProjectsService>().DeleteProject(alpha->ID));
  EXPECT_FALSE(app->service<ChatService>().isStreaming());
  expectFiledUnder(*alpha);
}

}  // namespace
}  // namespace solvaren::desktop
