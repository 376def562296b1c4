// The engine's own skill request against the loopback gateway: the exact body and headers, the
// result and error texts, the answer cut, the endpoint rule and the ways an exchange can end.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "fakes/gateway/fake_gateway.h"
#include "llm/client.h"
#include "rationalizer/engine_fixture.h"
#include "support/address_limit.h"
#include "support/eventually.h"
#include "tools/registry.h"
#include "util/strings.h"

namespace solvaren::rationalizer::testing {
namespace {

using util::Json;

// A server that takes connections and never answers (the kernel accepts them for it).
struct SilentServer {
  int fd = -1;
  int port = 0;
  // Binds to port 0, left by the zeroed address, so the kernel picks a free port and two test runs
  // cannot collide. Nothing calls accept: a client connects through the listen backlog and sends
  // its request, then waits for a response head that does not come.
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // Reads the address back, because only after bind does the socket have its real port; ntohs
    // turns it from network byte order into the number a URL needs.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

// Runs the engine's CoreSkill tool against a gateway that lives as long as one test. answer() must
// queue the reply before skill() is called, since skill() returns only when the exchange is over;
// the request is then read from gw.
class CoreSkillTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    r->services().setRegistry(std::shared_ptr<tools::Registry>(tools::NewRegistry()));
    ASSERT_TRUE(gw.start());
    cfg->Cloud.Endpoint = gw.baseURL();
  }
  void TearDown() override {
    gw.stop();
    EngineTest::TearDown();
  }
  // The skill endpoint answers once with `response` (which need not carry a client version).
  void answer(Json response, const std::string& path = "/api/v1/chat") {
    response["path"] = path;
    response["require_client_version"] = false;
    gw.push(std::move(response));
  }
  // Calls the tool directly, with no model turn around it, so a test sees the bare text or error
  // instead of a line in a conversation.
  util::Result<std::string> skill(Json params, const util::Context& ctx = util::Context::background()) {
    return executeTool(ctx, "c1", "CoreSkill", std::move(params));
  }

  fakes::FakeGateway gw;
};

// Model turn, skill request, model turn, with the real client: the request the gateway sees
// and what the model is told.
TEST_F(CoreSkillTest, EndToEndThroughTheRealClient) {
  // The model's turns and the skill request go to one gateway, so the order of its queue is the
  // order of the exchange. The endpoint has to be set before NewClient, which is given cfg->LLM.
  cfg->LLM.CloudEndpoint = gw.baseURL();
  auto real = llm::NewClient(cfg->LLM);
  ASSERT_TRUE(real.has_value()) << real.error().message;
  r->services().setClient(*real);
  gw.push(Json::parse(R"({"events":[
      {"tool_call":{"index":0,"id":"c1","name":"CoreSkill","arguments":"{\"name\":\"strategy\",\"query\":\"x\"}"}},
      {"finish":"tool_calls"},{"done":true}]})"));
  answer({{"body", "SWOT: forças e fraquezas"}});
  gw.push(Json::parse(R"({"events":[{"text":"pronto"},{"finish":"stop"},{"done":true}]})"));

  EXPECT_EQ(run("estratégia").text(), "pronto");

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& sk = reqs[1];
  EXPECT_EQ(sk.method, "POST");
  EXPECT_EQ(sk.path, "/api/v1/chat");
  EXPECT_EQ(sk.status, 200);
  // Compared as text, so the order of the keys counts too: it is alphabetical at each level.
  EXPECT_EQ(sk.body,
            R"({"messages":[{"content":"skill","role":"user"}],"model":"kordexis-code","skill":{"name":"strategy","prompt":"x"}})");
  EXPECT_EQ(sk.header("Content-Type"), "application/json");
  EXPECT_EQ(sk.header("X-API-Key"), "K");
  for (const auto& [name, value] : sk.headers) {
    EXPECT_FALSE(util::equalFold(name, "X-Client-Version")) << value;
    EXPECT_FALSE(util::equalFold(name, "Accept")) << value;
  }
  // jsonQuote gives the text as it stands inside a JSON body, with its line break escaped.
  // Dropping the opening quote lets other text come before the result in the same string, while
  // the closing quote still requires the string to end with it.
  EXPECT_NE(reqs[2].body.find(util::jsonQuote("[CoreSkill strategy result]\nSWOT: forças e fraquezas").substr(1)),
            std::string::npos)
      << reqs[2].body;

  auto events = obs->all();
  auto start = std::find(events.begin(), events.end(), "thinking|running|core-skill|strategy");
  auto done = std::find(events.begin(), events.end(), "done|success|core-skill|strategy");
  // Both events must exist before their order is compared: with done missing, start < end() would
  // hold and prove nothing.
  ASSERT_NE(start, events.end());
  ASSERT_NE(done, events.end());
  EXPECT_LT(start, done);
}

TEST_F(CoreSkillTest, RequestsAndAnswers) {
  const std::string big(20000, 'a');
  // 8,000 bytes end inside a two-byte character: the cut keeps it whole or drops it.
  std::string accented = "a";
  for (int i = 0; i < 5000; ++i) accented += "é";
  // The leading a takes one byte, so 3,999 accented letters bring the text to 1 + 2 × 3,999 =
  // 7,999 bytes. The next one would fill bytes 8,000 and 8,001, past the limit, so the expected
  // text ends before it.
  std::string accentedCut = "a";
  for (int i = 0; i < 3999; ++i) accentedCut += "é";
  struct Case {
    const char* what;
    Json params;
    Json response;
    std::string body;    // what the gateway receives
    std::string result;  // or
    std::string error;
  } cases[] = {
      {"framework and prompt",
       {{"skill", "strategy"}, {"prompt", "p"}, {"framework", "swot"}},
       {{"body", "ok"}},
       R"({"messages":[{"content":"skill","role":"user"}],"model":"kordexis-code","skill":{"framework":"swot","name":"strategy","prompt":"p"}})",
       "[CoreSkill strategy result]\nok",
       ""},
      {"name only",
       {{"name", "ppt/categories"}, {"framework", ""}},
       {{"body", "[]"}},
       R"({"messages":[{"content":"skill","role":"user"}],"model":"kordexis-code","skill":{"name":"ppt/categories"}})",
       "[CoreSkill ppt/categories result]\n[]",
       ""},
      {"input as the prompt",
       {{"skill", "ppt/search"}, {"input", "<b>&"}},
       {{"body", "ok"}},
       R"({"messages":[{"content":"skill","role":"user"}],"model":"kordexis-code","skill":{"name":"ppt/search","prompt":"\u003cb\u003e\u0026"}})",
       "[CoreSkill ppt/search result]\nok",
       ""},
      {"long answer", {{"skill", "strategy"}}, {{"body", big}}, "", "[CoreSkill strategy result]\n" + big.substr(0, 8000) + "\n... [truncated]", ""},
      {"answer of exactly the limit", {{"skill", "strategy"}}, {{"body", big.substr(0, 8000)}}, "",
       "[CoreSkill strategy result]\n" + big.substr(0, 8000), ""},
      {"cut at a character", {{"skill", "strategy"}}, {{"body", accented}}, "",
       "[CoreSkill strategy result]\n" + accentedCut + "\n... [truncated]", ""},
      {"another status", {{"skill", "strategy"}}, {{"status", 201}, {"body", "criado, mas não é 200"}}, "", "",
       "CoreSkill strategy returned 201: criado, mas não é 200"},
      {"gateway error", {{"skill", "x"}}, {{"status", 500}, {"json", {{"error", "boom"}}}}, "", "",
       R"(CoreSkill x returned 500: {"error":"boom"})"},
  };
  for (const auto& c : cases) {
    gw.clearRequests();
    answer(c.response);
    auto out = skill(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.what << ": " << out.error().message;
      EXPECT_EQ(*out, c.result) << c.what;
    } else {
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().message, c.error) << c.what;
    }
    // One request per call, whatever the outcome: a 500 or a 201 is reported at once and not tried
    // again.
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(reqs[0].body, c.body) << c.what;
    }
  }
}

TEST_F(CoreSkillTest, TheModelNameFollowsTheModelSwitch) {
  r->services().setModelName("kordexis-r1");
  answer({{"body", "ok"}});
  ASSERT_TRUE(skill({{"skill", "strategy"}}));
  EXPECT_EQ(gw.requests().at(0).json()["model"], "kordexis-r1");
}

// The endpoint is used as written, followed directly by the path.
TEST_F(CoreSkillTest, ATrailingSlashGivesADoubleSlash) {
  // The base address ends in /api, so the added slash and the fixed /v1/chat give /api//v1/chat;
  // the reply has to be queued under that same path.
  cfg->Cloud.Endpoint = gw.baseURL() + "/";
  answer({{"body", "ok"}}, "/api//v1/chat");
  auto out = skill({{"skill", "strategy"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(gw.requests().at(0).path, "/api//v1/chat");
}

// The key never goes out over plain http to another machine: the address is asked for over https
// (which nothing here answers).
TEST_F(CoreSkillTest, APlainHttpEndpointOfAnotherHostIsSentOverHttps) {
  cfg->Cloud.Endpoint = "http://0.0.0.0:9/api";
  auto out = skill({{"skill", "strategy"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("CoreSkill call failed: Post \"https://0.0.0.0:9/api/v1/chat\": "))
      << out.error().message;
  EXPECT_EQ(gw.requestCount(), 0u);
}

TEST_F(CoreSkillTest, BadInputAndMissingConfiguration) {
  // A number under skill counts as absent; it is not turned into a name such as 3.
  auto missing = skill({{"prompt", "p"}, {"skill", 3}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "CoreSkill requires 'skill' param (e.g. 'strategy', 'ppt/categories')");
  EXPECT_TRUE(obs->all().empty()) << "nothing starts without a skill name";

  // The unary plus turns each lambda into a plain function pointer, for two lambdas have different
  // types and the list needs one.
  for (auto clear : {+[](config::Config& c) { c.Cloud.APIKey.clear(); }, +[](config::Config& c) { c.Cloud.Endpoint.clear(); }}) {
    // The configuration is put back before the result is asserted, so the second round lacks only
    // the endpoint and the checks after the loop start from a complete one.
    auto saved = *cfg;
    clear(*cfg);
    auto out = skill({{"skill", "strategy"}});
    *cfg = saved;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "CoreSkill requires cloud configuration (API key + endpoint)");
  }
  EXPECT_TRUE(obs->has("thinking|running|core-skill|strategy")) << "the start event comes first";
  EXPECT_FALSE(obs->has("done|success|core-skill|strategy"));

  cfg->Cloud.Endpoint = "not a url";
  auto bad = skill({{"skill", "strategy"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "CoreSkill request: invalid address \"not a url/v1/chat\"");
  EXPECT_EQ(gw.requestCount(), 0u);
}

// A 200 answer whose body breaks off is a failure, never half a result.
TEST_F(CoreSkillTest, ABodyCutMidwayFails) {
  answer(Json::parse(R"({"content_type":"text/plain","events":[{"raw":"metade da resposta"},{"drop":true}]})"));
  auto out = skill({{"skill", "strategy"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("CoreSkill call failed: ")) << out.error().message;
  // The success event has to wait for the end of the body; a 200 status alone must not set it off.
  EXPECT_FALSE(obs->has("done|success|core-skill|strategy"));
}

TEST_F(CoreSkillTest, NoAnswerFailsAtTheLimit) {
  // One limit covers both parts of the test, since it bounds the wait for the head as well as the
  // reading of the body. It is shortened here so that the test ends soon.
  r->runner().coreSkillTimeout = std::chrono::milliseconds(300);
  // The head arrives, the body never does.
  answer(Json::parse(R"({"content_type":"text/plain","events":[{"hang":true}]})"));
  auto body = skill({{"skill", "strategy"}});
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().message.starts_with("CoreSkill call failed: ")) << body.error().message;
  EXPECT_NE(body.error().message.find("deadline exceeded"), std::string::npos) << body.error().message;

  // Nothing arrives at all.
  SilentServer silent;
  cfg->Cloud.Endpoint = "http://127.0.0.1:" + std::to_string(silent.port) + "/api";
  auto head = skill({{"skill", "strategy"}});
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message.starts_with("CoreSkill call failed: Post \"http://127.0.0.1:")) << head.error().message;
  EXPECT_NE(head.error().message.find("deadline exceeded"), std::string::npos) << head.error().message;
}

// Cancelling the run ends the exchange at once, long before its own limit.
TEST_F(CoreSkillTest, CancellingTheRunEndsTheCall) {
  answer(Json::parse(R"({"content_type":"text/plain","events":[{"hang":true}]})"));
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // Waits until the gateway has the request, so the cancel strikes an exchange under way and not
  // one yet to start. The thread is declared after what it refers to, so its joining destructor
  // runs first, also when an assertion leaves the test early.
  std::jthread canceller([&, cancel = cancel] {
    solvaren::testing::eventually([&] { return gw.requestCount() > 0; });
    cancel();
  });
  auto out = skill({{"skill", "strategy"}}, ctx);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("CoreSkill call failed: ")) << out.error().message;
  EXPECT_NE(out.error().message.find("context canceled"), std::string::npos) << out.error().message;
}

// A body without end, in a process whose address space is limited to 1 GiB: the answer is read
// up to its bound and the call fails with a clear error; another status quotes the body's start.
TEST_F(CoreSkillTest, ABodyWithoutEndStopsAtTheBoundUnderAnAddressSpaceOfOneGibibyte) {
  if (!solvaren::testing::kAddressLimitWorks) GTEST_SKIP() << "the sanitizers need more address space";
  // In this style the child starts the test binary afresh and runs this test up to EXPECT_EXIT,
  // instead of forking a process that already has threads. The fixture and the two servers
  // therefore exist in the child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  solvaren::testing::EndlessServer ok("text/plain", std::string(1000, 'w'));
  solvaren::testing::EndlessServer failing("text/plain", std::string(1000, 'w'), "500 Internal Server Error");
  // The block runs in a child process, whose address limit and failed checks do not reach the
  // parent. It therefore counts mismatches and reports them by exit code: 0 when both answers are
  // right, 1 when something differs, 3 when the limit could not be set.
  EXPECT_EXIT(
      {
        solvaren::testing::ChildScratch scratch{tmp.path};
        if (!solvaren::testing::limitAddressSpace(solvaren::testing::kOneGibibyte)) scratch.exit(3);
        int misses = 0;
        cfg->Cloud.Endpoint = ok.origin() + "/api";
        auto endless = skill({{"skill", "strategy"}});
        const std::string first = endless ? "no error" : endless.error().message;
        std::fprintf(stderr, "200: %s\n", first.c_str());
        misses += first != "CoreSkill strategy answer is longer than the 1048576 bytes an answer may have";
        misses += obs->has("done|success|core-skill|strategy");

        cfg->Cloud.Endpoint = failing.origin() + "/api";
        auto refused = skill({{"skill", "strategy"}});
        const std::string second = refused ? "no error" : refused.error().message;
        std::fprintf(stderr, "500: %.200s... (%zu bytes)\n", second.c_str(), second.size());
        misses += second != "CoreSkill strategy returned 500: " + std::string(1048576, 'w') + "\n... [truncated]";
        scratch.exit(misses == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
