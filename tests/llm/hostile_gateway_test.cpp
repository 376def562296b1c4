// What a hostile or broken gateway answer must not do to the client: nesting that would exhaust
// the stack when the next turn serialises it, and a redirect that would take the key elsewhere.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "config/version.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/cloud_client.h"
#include "llm/test_client.h"
#include "llm/test_messages.h"

namespace solvaren::llm {
namespace {

using namespace std::chrono_literals;
using testing::msg;
using util::Json;

std::string nestedObjects(int depth) {
  std::string s;
  s.reserve(static_cast<size_t>(depth) * 6 + 8);
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(static_cast<size_t>(depth), '}');
  return s;
}

class HostileGateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config::SetVersions("0.3.0", "1.6.3", "Varnholt"); }
  void SetUp() override { ASSERT_TRUE(gw.start()); }

  std::shared_ptr<CloudClient> client(const std::string& model) {
    auto c = testing::testClient("secret-key", gw.baseURL(), model, 16384, 5s, std::make_shared<util::FakeClock>());
    EXPECT_TRUE(c);
    return c;
  }

  util::Result<ToolResponse> turn(CloudClient& c, const std::vector<types::Message>& msgs) {
    auto ch = util::Channel<std::string>::make(100);
    std::jthread drain([&] {
      while (ch->recv()) {
      }
    });
    auto r = c.ChatWithTools(util::Context(), msgs, {{"Read", "Reads", {{"type", "object"}}}}, ch);
    ch->close();
    return r;
  }

  fakes::FakeGateway gw;
};

// Tool-call arguments nested 100,000 deep stay text: the next turn sends them back as they came
// instead of crashing while it writes the request.
TEST_F(HostileGateway, DeeplyNestedToolArgumentsStayTextForTheNextTurn) {
  const std::string deep = nestedObjects(100'000);
  gw.push(Json{{"events",
                {{{"tool_call", {{"index", 0}, {"id", "c1"}, {"name", "Read"}, {"arguments", deep}}}},
                 {{"finish", "tool_calls"}},
                 {{"done", true}}}}});
  gw.push(Json{{"events", {{{"text", "fine"}}, {{"done", true}}}}});
  auto c = client("kordexis");
  auto first = turn(*c, {msg("system", "SYS"), msg("user", "go")});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->ToolCalls.size(), 1u);
  EXPECT_EQ(first->ToolCalls[0].Params, (Json{{"_raw", deep}}));

  types::Message call = msg("assistant", "");
  call.ToolUses.push_back({"c1", "Read", first->ToolCalls[0].Params});
  types::Message result = msg("user", "");
  result.ToolResults.push_back({"c1", "invalid arguments", true});
  auto second = turn(*c, {msg("system", "SYS"), msg("user", "go"), call, result});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->Text, "fine");
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Sent back as the text it was (inside the call's argument string).
  EXPECT_NE(reqs[1].body.find("_raw"), std::string::npos);
  EXPECT_GT(reqs[1].body.size(), deep.size());
}

// An answer of more native calls than any model asks for at once gives its first 64: the engine
// neither runs the rest nor keeps their results for the next request.
TEST_F(HostileGateway, AnAnswerGivesAtMostItsFirst64ToolCalls) {
  Json events = Json::array();
  for (int i = 0; i < 70; ++i)
    events.push_back({{"tool_call", {{"index", i}, {"id", "c" + std::to_string(i)}, {"name", "Read"},
                                     {"arguments", "{\"path\":\"f" + std::to_string(i) + "\"}"}}}});
  events.push_back({{"finish", "tool_calls"}});
  events.push_back({{"done", true}});
  gw.push(Json{{"events", events}});
  auto r = turn(*client("kordexis"), {msg("system", "SYS"), msg("user", "go")});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->ToolCalls.size(), 64u);
  EXPECT_EQ(r->ToolCalls.front().ID, "c0");
  EXPECT_EQ(r->ToolCalls.back().ID, "c63");
}

// Every call of an answer has an id of its own, whatever ids the gateway gives: each result is
// sent back under its call's id, so two calls of one id would leave the next request with a
// result that answers either of them (and a call without one).
TEST_F(HostileGateway, EveryCallOfAnAnswerHasAnIdOfItsOwn) {
  auto call = [](int index, const std::string& id, const std::string& path) {
    Json c = {{"index", index}, {"name", "Read"}, {"arguments", "{\"path\":\"" + path + "\"}"}};
    if (!id.empty()) c["id"] = id;
    return Json{{"tool_call", c}};
  };
  const std::string textCall = R"(<tool_call>{"name":"Read","params":{"path":"t"}}</tool_call>)";
  struct Case {
    const char* what;
    Json events;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"two indexes of one id", Json::array({call(0, "dup", "a"), call(1, "dup", "b")}), 2},
      {"an id the client gives another call", Json::array({call(0, "call_zq_1", "a"), call(1, "", "b")}), 2},
      {"the id of the first call in the text", Json::array({call(0, "toolu_zq_xml_0", "a"), Json{{"text", textCall}}}), 2},
      {"sparse indexes", Json::array({call(1'000'000, "", "a"), call(0, "call_zq_1000000", "b")}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json events = c.events;
    events.push_back({{"finish", "tool_calls"}});
    events.push_back({{"done", true}});
    gw.push(Json{{"events", events}});
    auto r = turn(*client("kordexis"), {msg("system", "SYS"), msg("user", "go")});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->ToolCalls.size(), c.calls);
    std::set<std::string> ids;
    for (const types::ToolCall& t : r->ToolCalls) {
      EXPECT_FALSE(t.ID.empty());
      EXPECT_TRUE(ids.insert(t.ID).second) << t.ID;
    }
  }
}

// A stream line whose payload nests 100,000 deep is not an event the client can use: it is
// skipped, and the answer goes on.
TEST_F(HostileGateway, ADeeplyNestedStreamLineIsSkipped) {
  for (const char* model : {"kordexis", "kordexis-code"}) {
    SCOPED_TRACE(model);
    gw.clearRequests();
    gw.push(Json{{"events", {{{"raw", "data: " + nestedObjects(100'000)}}, {{"raw", ""}}, {{"text", "ok"}}, {{"done", true}}}}});
    auto r = turn(*client(model), {msg("system", "SYS"), msg("user", "go")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Text, "ok");
  }
}

// A gateway answer that redirects: the key goes nowhere but the gateway itself.
TEST_F(HostileGateway, ARedirectNeverTakesTheKeyToAnotherHost) {
  fakes::FakeGateway elsewhere;
  ASSERT_TRUE(elsewhere.start());
  const std::string target = "http://localhost:" + std::to_string(elsewhere.port()) + "/zq/v2/chat/stream";
  gw.setScript({"", {}, Json{{"status", 307}, {"headers", {{"Location", target}}}, {"body", "moved"}}});
  auto r = turn(*client("kordexis"), {msg("system", "SYS"), msg("user", "go")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("redirect to http://localhost refused"), std::string::npos) << r.error().message;
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

// A failed answer with a huge body: only its start is read and quoted, on every route. A plain
// chat's answer far larger than any real one is refused instead of read whole.
TEST_F(HostileGateway, HugeBodiesAreQuotedOrReadOnlyUpToABound) {
  const std::string huge(3u << 20, 'x');
  const std::string quoted = "cloud error (500): " + std::string(4096, 'x') + "[... cut]";
  auto c = client("kordexis");
  gw.push(Json{{"status", 500}, {"body", huge}});
  auto streamed = turn(*c, {msg("system", "SYS"), msg("user", "go")});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, quoted);
  gw.push(Json{{"status", 500}, {"body", huge}});
  auto chat = c->Chat(util::Context(), {msg("user", "go")});
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message, quoted);
  // A short body is quoted whole; a cut never splits a character.
  gw.push(Json{{"status", 502}, {"body", "bad gateway"}});
  EXPECT_EQ(c->Chat(util::Context(), {msg("user", "go")}).error().message, "cloud error (502): bad gateway");
  gw.push(Json{{"status", 500}, {"body", std::string(4095, 'x') + "é" + huge}});
  EXPECT_EQ(c->Chat(util::Context(), {msg("user", "go")}).error().message,
            "cloud error (500): " + std::string(4095, 'x') + "[... cut]");

  // 9 MiB of valid JSON: padding after the answer.
  gw.push(Json{{"body", R"({"content":[{"text":"padded"}]})" + std::string(9u << 20, ' ')}});
  auto big = c->Chat(util::Context(), {msg("user", "go")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "http: response body too large");
}

}  // namespace
}  // namespace solvaren::llm
