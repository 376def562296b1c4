// The gateway client against the loopback gateway: routes, headers and bodies per model, the
// streamed answers of every dialect, and the failures with their retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "config/site.h"
#include "config/version.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/cloud_client.h"
#include "llm/test_client.h"
#include "llm/test_messages.h"
#include "llm/wire_debug.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/json.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/secret_text.h"
#include "util/strings.h"

namespace solvaren::llm {
namespace {

using namespace std::chrono_literals;
using testing::msg;
using util::Json;

// The shortest conversation, for tests that look at the answer or at one member of the body. With
// no tools passed, nothing goes before "SYS" on account of tools.
std::vector<types::Message> simpleConversation() { return {msg("system", "SYS"), msg("user", "hello")}; }

// Four messages whose places the request tests count on: system, user, an assistant turn with
// text, reasoning and one call, and a user turn that holds two results. A dialect that gives each
// result a message of its own sends five; one that moves the system text out of the list sends
// three.
std::vector<types::Message> toolConversation() {
  types::Message call = msg("assistant", "Vou ler.");
  call.ToolUses.push_back({"t1", "Read", {{"path", "a.go"}}});
  call.Reasoning = "preciso ler";
  types::Message results = msg("user", "");
  results.ToolResults.push_back({"t1", "package a", false});
  // No call in this conversation has the id t2. The client sends the result all the same, and its
  // error flag comes out as is_error in the Anthropic body.
  results.ToolResults.push_back({"t2", "failed", true});
  return {msg("system", "SYS"), msg("user", "leia a.go"), call, results};
}

// Read has a schema with properties and Grep a bare object, which must go out without anything
// added to it. The order matters too: Grep is last, and the Anthropic body puts its cache mark on
// the last tool only.
std::vector<ToolDef> tools() {
  return {{"Read", "Reads a file", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
          {"Grep", "Searches", {{"type", "object"}}}};
}

// Scripts one streamed answer. The dialect decides how the gateway writes the events, so it has to
// match the model under test: the default suits the kordexis models, while a model outside the
// table needs "anthropic".
Json answer(std::vector<Json> events, const char* dialect = "openai_chat") {
  return Json{{"dialect", dialect}, {"events", events}};
}
Json text(std::string t) { return Json{{"text", std::move(t)}}; }
Json done() { return Json{{"done", true}}; }
Json status(int code, std::string body) { return Json{{"status", code}, {"body", std::move(body)}}; }

// A clock whose waits last long unless the context ends: shows that a cancelled wait returns.
class SlowClock : public util::Clock {
 public:
  // Returns true when the wait ran its whole length and false when the context ended first. The
  // length asked for is ignored: even a 500ms back-off lasts 10s here, well past the 5s that the
  // cancellation test allows.
  bool sleep(const util::Context& ctx, util::Duration) const override { return !ctx.waitFor(10s); }
};

// Each test gets a new fixture, and so its own gateway and its own fake clock. Clients made by
// client() share that clock, which lets a test read the sum of the back-off waits without living
// through them.
class Gateway : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The 1.6.3 set here is what the X-Client-Version
  // header and the update notice are later checked against.
  static void SetUpTestSuite() { config::SetVersions("0.3.0", "1.6.3", "Varnholt"); }
  void SetUp() override { ASSERT_TRUE(gw.start()); }

  // The idle limit is how long a stream may stay silent. The default of 5s is longer than any
  // pause scripted here, so only tests that pass a short limit see a stall. The check is an EXPECT
  // because a gtest ASSERT can't stand in a function that returns a value.
  std::shared_ptr<CloudClient> client(const std::string& model, util::Duration idle = 5s) {
    auto c = testing::testClient("test-key", gw.baseURL(), model, 16384, idle, clock);
    EXPECT_TRUE(c);
    return c;
  }

  // Keeps apart what the call returned and what the channel carried while it ran. The two may
  // differ: after a retry the result holds the last answer alone, while shown() joins the pieces
  // from all attempts.
  struct Turn {
    util::Result<ToolResponse> result;
    std::vector<std::string> chunks;
    std::string shown() const { return util::join(chunks, ""); }
  };
  // Runs one tool turn to its end with a second thread reading the channel, so an answer of more
  // than 100 pieces can't fill the channel and hold up the client.
  Turn turn(CloudClient& c, const std::vector<types::Message>& msgs, const std::vector<ToolDef>& defs = {},
            ChatOptions opts = {}, const util::Context& ctx = util::Context()) {
    auto ch = util::Channel<std::string>::make(100);
    std::vector<std::string> chunks;
    std::jthread drain([&] {
      while (auto s = ch->recv()) chunks.push_back(*s);
    });
    auto r = c.ChatWithTools(ctx, msgs, defs, ch, opts);
    // Closing the channel is what ends the drain loop; without it the join below would wait for
    // ever. The join in turn must come before chunks is moved out, since the thread writes to it
    // by reference.
    ch->close();
    drain.join();
    return {std::move(r), std::move(chunks)};
  }

  fakes::FakeGateway gw;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
};

// Fits streamed requests that were answered with 200. The plain chat test checks its key header by
// itself, because the Accept value here is that of an event stream.
void expectGatewayHeaders(const fakes::RecordedRequest& r) {
  EXPECT_EQ(r.header("X-API-Key"), "test-key");
  EXPECT_EQ(r.header("X-Client-Version"), "1.6.3");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "text/event-stream");
  EXPECT_EQ(r.status, 200);
}

// Follows a conversation with tools through the ordinary zq route. The client's name for the
// model, kordexis, goes out as the provider, while the model member holds the route's own name,
// zq-fast.
TEST_F(Gateway, FastModelUsesTheZqRouteWithNativeToolsAndTheShortHint) {
  gw.push(answer({text("ok"), done()}));
  auto c = client("kordexis");
  auto t = turn(*c, toolConversation(), tools());
  ASSERT_TRUE(t.result) << t.result.error().message;
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/zq/v2/chat/stream");
  expectGatewayHeaders(reqs[0]);
  Json b = reqs[0].json();
  EXPECT_EQ(b["model"], "zq-fast");
  EXPECT_EQ(b["provider"], "kordexis");
  EXPECT_EQ(b["api_dialect"], "openai_chat");
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["stream_options"]["include_usage"], true);
  EXPECT_EQ(b["max_completion_tokens"], 16384);
  EXPECT_FALSE(b.contains("temperature"));
  ASSERT_EQ(b["tools"].size(), 2u);
  EXPECT_EQ(b["tools"][0]["type"], "function");
  EXPECT_EQ(b["tools"][0]["function"]["name"], "Read");
  const Json& m = b["messages"];
  // The hint is put in front of the caller's system text and ends with a rule of dashes, so the
  // text still reads "SYS" at the very end. It is in the body because tools were passed.
  EXPECT_TRUE(m[0]["content"].get<std::string>().starts_with("As ferramentas nativas"));
  EXPECT_TRUE(m[0]["content"].get<std::string>().ends_with("---\n\nSYS"));
  // Index 2 is the assistant turn with its native call; index 3 is the first of the two results,
  // now a message with the role "tool".
  EXPECT_EQ(m[2]["tool_calls"][0]["id"], "t1");
  EXPECT_EQ(m[3]["role"], "tool");
  EXPECT_EQ(t.result->Text, "ok");
  // The script sends no finish event. An answer that ends without one and without calls gets
  // "end_turn".
  EXPECT_EQ(t.result->StopReason, "end_turn");
}

// This model shares the route of the fast one but gets no tools member. The definitions are
// written into the system text instead, one entry per tool with its name, description and schema.
TEST_F(Gateway, R1ModelGetsTheTextualFormatInsteadOfTools) {
  gw.push(answer({text("ok"), done()}));
  auto c = client("kordexis-r1");
  ASSERT_TRUE(turn(*c, simpleConversation(), tools()).result);
  // The checked access at(0) throws when no request was recorded, which fails the test instead of
  // reading past the end of the list.
  Json b = gw.requests().at(0).json();
  EXPECT_EQ(gw.requests()[0].path, "/zq/v2/chat/stream");
  EXPECT_EQ(b["model"], "zq-r1");
  EXPECT_FALSE(b.contains("tools"));
  std::string sys = b["messages"][0]["content"];
  EXPECT_TRUE(sys.starts_with("Você tem acesso a ferramentas."));
  EXPECT_NE(sys.find("- Read: Reads a file\n  schema: "), std::string::npos);
}

TEST_F(Gateway, CodeModelSendsTheThinkingBody) {
  gw.push(answer({text("ok"), done()}));
  auto c = client("kordexis-code");
  ASSERT_TRUE(turn(*c, toolConversation(), tools()).result);
  auto r = gw.requests().at(0);
  EXPECT_EQ(r.path, "/zq/v2/chat/stream");
  expectGatewayHeaders(r);
  Json b = r.json();
  // The names are compared as a whole list, so a member too many fails the test just as a missing
  // one does. A temperature or a skill, for example, would show up here.
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_dialect", "max_completion_tokens", "messages", "model", "provider",
                                            "stream", "stream_options", "tools"}));
  EXPECT_EQ(b["api_dialect"], "zq_chat_thinking");
  EXPECT_EQ(b["model"], "zq-code");
  const Json& m = b["messages"];
  // Four messages go in and five come out: the user turn with two results is split into one tool
  // message for t1 and one for t2.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_TRUE(m[0]["content"].get<std::string>().starts_with("As ferramentas nativas"));
  // In this dialect the text of a turn with calls is sent empty, so "Vou ler." is gone, and the
  // reasoning travels in its own member. The arguments are JSON written as a string, not a nested
  // object.
  EXPECT_EQ(m[2], (Json{{"role", "assistant"},
                        {"content", ""},
                        {"reasoning_content", "preciso ler"},
                        {"tool_calls",
                         {{{"id", "t1"},
                           {"type", "function"},
                           {"function", {{"name", "Read"}, {"arguments", R"({"path":"a.go"})"}}}}}}}));
  EXPECT_EQ(m[3], (Json{{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "package a"}}));
  EXPECT_EQ(m[4]["tool_call_id"], "t2");
  EXPECT_EQ(b["tools"][1]["function"]["parameters"], (Json{{"type", "object"}}));
}

// The empty system message is skipped, S2 is taken and S3 is dropped. S2 also moves to the front,
// although the user message came before it. No tools are passed, so no hint is added and the
// content is exactly "S2".
TEST_F(Gateway, ThinkingSystemTextIsTheFirstNonEmptySystemMessage) {
  gw.push(answer({text("ok"), done()}));
  auto c = client("kordexis-code");
  ASSERT_TRUE(turn(*c, {msg("system", ""), msg("user", "a"), msg("system", "S2"), msg("system", "S3")}).result);
  Json m = gw.requests().at(0).json()["messages"];
  EXPECT_EQ(m, (Json::array({{{"role", "system"}, {"content", "S2"}}, {{"role", "user"}, {"content", "a"}}})));
}

// A name the client has no entry for goes out unchanged on the general route, without provider or
// api_dialect. This body also differs in having a temperature and in calling its limit max_tokens.
TEST_F(Gateway, ModelOutsideTheTableGoesOutInTheAnthropicDialect) {
  gw.push(answer({text("ok"), done()}, "anthropic"));
  auto c = client("claude-x");
  auto t = turn(*c, toolConversation(), tools());
  ASSERT_TRUE(t.result) << t.result.error().message;
  auto r = gw.requests().at(0);
  EXPECT_EQ(r.path, "/api/v2/chat/stream");
  expectGatewayHeaders(r);
  Json b = r.json();
  EXPECT_EQ(b["model"], "claude-x");
  EXPECT_FALSE(b.contains("provider"));
  EXPECT_FALSE(b.contains("api_dialect"));
  EXPECT_EQ(b["temperature"], 0.7);
  // The system text leaves the message list for a member of its own, and it has no hint before it
  // even though tools were passed.
  EXPECT_EQ(b["system"], "SYS");
  EXPECT_EQ(b["max_tokens"], 16384);
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["tools"][0]["input_schema"]["type"], "object");
  EXPECT_FALSE(b["tools"][0].contains("cache_control"));
  EXPECT_EQ(b["tools"][1]["cache_control"], (Json{{"type", "ephemeral"}}));
  // With the system text gone, index 1 is the assistant turn. Its text block comes before its
  // tool_use block, and the reasoning is not the first block.
  EXPECT_EQ(b["messages"][1]["content"][0]["type"], "text");
  EXPECT_EQ(b["messages"][1]["content"][1]["type"], "tool_use");
  // Both results stay together in one user message here, so the failed one, t2, is the second
  // block of index 2.
  EXPECT_EQ(b["messages"][2]["content"][1]["is_error"], true);
  EXPECT_EQ(t.result->Text, "ok");
}

// A limit given with the turn replaces the 16384 the client was built with. Only the name of the
// member changes with the dialect, and the table pairs each model with the name it uses.
TEST_F(Gateway, MaxTokensOverrideReachesEveryDialect) {
  struct Case {
    const char* model;
    const char* dialect;
    const char* member;
  } cases[] = {{"kordexis", "openai_chat", "max_completion_tokens"},
               {"kordexis-code", "openai_chat", "max_completion_tokens"},
               {"claude-x", "anthropic", "max_tokens"}};
  for (const Case& k : cases) {
    // The gateway lives through the whole loop. Without clearing its records, at(0) would keep
    // returning the request of the first model.
    gw.clearRequests();
    gw.push(answer({text("ok"), done()}, k.dialect));
    auto c = client(k.model);
    ASSERT_TRUE(turn(*c, simpleConversation(), {}, ChatOptions{64000}).result) << k.model;
    EXPECT_EQ(gw.requests().at(0).json()[k.member], 64000) << k.model;
  }
}

// One answer with everything mixed: reasoning, text, a textual call whose tag is cut between two
// deltas, and a native call whose arguments come in parts. "{\"pa" and "th\":\"a.go\"}" join to
// {"path":"a.go"} because both carry index 0.
TEST_F(Gateway, ThinkingAnswerCollectsTextReasoningCallsAndUsage) {
  gw.push(answer({
      {{"reasoning", "Preciso "}},
      {{"reasoning", "ler."}},
      text("Vou ler o arquivo agora, "),
      text("um momento. <tool_"),
      text("call>\n{\"name\":\"Grep\",\"params\":{\"q\":\"x\"}}\n</tool_call>"),
      text(" Fim."),
      {{"tool_call", {{"index", 0}, {"id", "c1"}, {"name", "Read"}}}},
      {{"tool_call", {{"index", 0}, {"arguments", "{\"pa"}}}},
      {{"tool_call", {{"index", 0}, {"arguments", "th\":\"a.go\"}"}}}},
      {{"finish", "tool_calls"}},
      {{"usage", {{"input", 120}, {"output", 30}}}},
      done(),
  }));
  auto c = client("kordexis-code");
  auto t = turn(*c, simpleConversation(), tools());
  ASSERT_TRUE(t.result) << t.result.error().message;
  const ToolResponse& r = *t.result;
  // The two spaces are what is left around the removed call: one ended "um momento. " and the
  // other begins " Fim.". The filter takes out the markup and doesn't tidy the text beside it.
  EXPECT_EQ(r.Text, "Vou ler o arquivo agora, um momento.  Fim.");
  EXPECT_EQ(r.Reasoning, "Preciso ler.");
  ASSERT_EQ(r.ToolCalls.size(), 2u);
  EXPECT_EQ(r.ToolCalls[0].ID, "c1");
  EXPECT_EQ(r.ToolCalls[0].Params, (Json{{"path", "a.go"}}));
  // The native call comes first in the list, although the textual one was complete before it
  // began. A textual call has no id from the gateway, so the client numbers it from 0.
  EXPECT_EQ(r.ToolCalls[1].ID, "toolu_zq_xml_0");
  EXPECT_EQ(r.ToolCalls[1].Name, "Grep");
  // The finish value "tool_calls" is translated, so callers see the same "tool_use" for each
  // dialect.
  EXPECT_EQ(r.StopReason, "tool_use");
  EXPECT_EQ(r.TokensIn, 120);
  EXPECT_EQ(r.TokensOut, 30);
  EXPECT_EQ(r.Model, "zq-code");
  // What the user saw: the text without the markup, never a piece of a tag, reasoning never.
  EXPECT_EQ(t.shown(), r.Text);
  for (const std::string& ch : t.chunks) EXPECT_EQ(ch.find('<'), std::string::npos) << ch;
}

// Calls are listed in the order they first appear in the stream, not by index: index 1 arrives
// before index 0 and so stays in front.
TEST_F(Gateway, ChatCompletionsToolCallsKeepTheirOrderAndGetIds) {
  gw.push(answer({
      {{"tool_call", {{"index", 1}, {"id", "second"}, {"name", "Grep"}, {"arguments", "{\"q\":1}"}}}},
      {{"tool_call", {{"index", 0}, {"name", "Read"}}}},
      {{"tool_call", {{"index", 0}, {"arguments", "{not json"}}}},
      {{"tool_call", {{"index", 2}, {"arguments", "{}"}}}},  // never named: dropped
      done(),
  }));
  auto c = client("kordexis");
  auto t = turn(*c, simpleConversation(), tools());
  ASSERT_TRUE(t.result) << t.result.error().message;
  const auto& calls = t.result->ToolCalls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ID, "second");
  // A call that came without an id gets one made by the client. The number matches its index 0,
  // although the call stands second in the list.
  EXPECT_EQ(calls[1].ID, "call_zq_0");
  // Arguments that don't parse are neither dropped nor turned into a failure of the turn: the text
  // is kept whole under "_raw", where the caller can see what the model wrote.
  EXPECT_EQ(calls[1].Params, (Json{{"_raw", "{not json"}}));
  EXPECT_EQ(t.result->StopReason, "tool_use");
}

// Measures the time between the first piece on the channel and the end of the call. The gateway
// pauses 400ms in between, so a client that kept the text until the end would give a gap near
// zero; the 250ms bound leaves room for slow machines.
TEST_F(Gateway, TextReachesTheChannelWhileTheAnswerStreams) {
  // The first delta is 80 bytes long so that a filter holding back the last few bytes of text
  // still lets something through before the pause.
  gw.push(answer({text(std::string(80, 'a')), {{"sleep_ms", 400}}, text("b"), done()}));
  auto c = client("kordexis-code");
  auto ch = util::Channel<std::string>::make(100);
  std::chrono::steady_clock::time_point first{};
  // The zero time point means that nothing has come yet, so only the first piece sets the time.
  // The main thread reads it after the join, when this thread has stopped writing.
  std::jthread drain([&] {
    while (auto s = ch->recv())
      if (first == std::chrono::steady_clock::time_point{}) first = std::chrono::steady_clock::now();
  });
  auto r = c->ChatWithTools(util::Context(), simpleConversation(), {}, ch);
  auto end = std::chrono::steady_clock::now();
  ch->close();
  drain.join();
  ASSERT_TRUE(r);
  EXPECT_GT(end - first, 250ms);
}

// A server that writes the whole answer at once: the text arrives in a few pieces (one per read
// of the connection), not one per delta, and nothing is lost or reordered.
TEST_F(Gateway, AnAnswerWrittenInOneGoReachesTheChannelInAFewPieces) {
  std::vector<Json> events;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    // Every word has its own number, so a lost, doubled or swapped piece changes the joined text
    // and the comparison finds it.
    std::string piece = "w" + std::to_string(i) + " ";
    events.push_back(text(piece));
    want += piece;
  }
  events.push_back(done());
  Json response = answer(events);
  // Makes the gateway send all the events in one write instead of one after another.
  response["coalesce"] = true;
  gw.push(response);
  auto c = client("kordexis-code");
  auto t = turn(*c, simpleConversation());
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->Text, want);
  EXPECT_EQ(t.shown(), want);
  // The bound is loose on purpose, since the number of reads depends on the connection, yet it is
  // far below the 2000 that one piece per delta would give.
  EXPECT_LT(t.chunks.size(), 100u);
}

// Text that came before a failure, in the same piece of the connection, is still shown (a dialect
// without the markup filter, which holds back the last few bytes of text).
TEST_F(Gateway, TextBeforeAFailureInTheSamePieceIsShown) {
  // With 1,100,000 characters of content the line passes the limit of 1 MiB, which is 1,048,576
  // bytes. It is well formed otherwise, so its length alone makes it fail.
  std::string longLine = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1100000, 'x') + "\"}}]}";
  // Three ways for a stream to fail after good text: an error event of the dialect, a bare JSON
  // line without the "data:" prefix, and a line too long to read.
  struct Case {
    const char* name;
    Json failure;
    std::string want;
  } cases[] = {
      {"in-stream error", {{"error", "boom"}}, "stream error: boom"},
      {"gateway line", {{"raw", R"({"error":{"message":"overloaded"}})"}}, "gateway: overloaded"},
      {"line over 1 MiB", {{"raw", longLine}}, "token too long"},
  };
  for (const Case& k : cases) {
    Json response = answer({text("antes "), text("do erro"), k.failure, done()}, "anthropic");
    response["coalesce"] = true;
    gw.push(response);
    auto c = client("claude-x");
    auto t = turn(*c, simpleConversation());
    ASSERT_FALSE(t.result) << k.name;
    EXPECT_EQ(t.result.error().message, k.want) << k.name;
    EXPECT_EQ(t.shown(), "antes do erro") << k.name;
  }
}

// Here a call is opened by its id and closed by an end mark, with no index on its parts. Usage
// comes twice, input and cache counts at the start and the output count with the finish, and the
// result must hold both.
TEST_F(Gateway, AnthropicStreamReadsBlocksUsageAndCache) {
  gw.push(answer(
      {
          {{"usage", {{"input", 50}, {"cache_read", 40}, {"cache_creation", 10}}}},
          text("Olá"),
          {{"tool_call", {{"id", "tu1"}, {"name", "Read"}}}},
          {{"tool_call", {{"arguments", "{\"path\":"}}}},
          {{"tool_call", {{"arguments", "\"x\"}"}, {"end", true}}}},
          {{"finish", "tool_use"}, {"usage", {{"output", 9}}}},
          {{"data", {{"type", "message_stop"}}}},
          done(),
      },
      "anthropic"));
  // The capture has to exist before the turn runs, as the cache line is logged while the answer is
  // handled.
  util::LogCapture log;
  auto c = client("claude-x");
  auto t = turn(*c, simpleConversation(), tools());
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->Text, "Olá");
  EXPECT_EQ(t.shown(), "Olá");
  ASSERT_EQ(t.result->ToolCalls.size(), 1u);
  EXPECT_EQ(t.result->ToolCalls[0].Params, (Json{{"path", "x"}}));
  EXPECT_EQ(t.result->StopReason, "tool_use");
  EXPECT_EQ(t.result->TokensIn, 50);
  EXPECT_EQ(t.result->TokensOut, 9);
  EXPECT_EQ(t.result->CacheRead, 40);
  EXPECT_EQ(t.result->CacheCreation, 10);
  // The share fits all the input taken together: 40 read out of 50 + 40 + 10 = 100 is 40%. Against
  // the 50 plain input tokens alone it would be 80%.
  EXPECT_TRUE(log.contains("[cloud] cache: read=40 create=10 total_in=50 (40% cached)"));
}

// ---------------------------------------------------------------------------------------------
// Failures

struct Failure {
  const char* name;
  const char* model;
  Json response;
  std::string want;  // the error text, or "" when the call succeeds
};

// One failure per row, with the exact text the caller gets. The same cause may read differently by
// route: an in-stream "boom" is prefixed "zq:", "zqcode:" or "stream error:", and a 426 becomes
// the update notice only on the ordinary route.
TEST_F(Gateway, FailuresGiveTheirTextsWithoutRetry) {
  std::string longLine = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1100000, 'x') + "\"}}]}";
  std::vector<Failure> cases = {
      {"401", "kordexis-code", status(401, "no"), "invalid API key. Get a new one at " + config::ProductSite()},
      {"401 ordinary", "kordexis", status(401, "no"), "invalid API key. Get a new one at " + config::ProductSite()},
      {"403", "kordexis-code", status(403, "denied"), "cloud error (403): denied"},
      {"426 ordinary", "kordexis", status(426, "old"), UpdateNotice()},
      {"426 thinking", "kordexis-code", status(426, "old"), "cloud error (426): old"},
      {"500 plain", "kordexis-code", status(500, "internal failure"), "cloud error (500): internal failure"},
      {"in-stream error", "kordexis", answer({{{"error", "boom"}}, done()}), "zq: boom"},
      {"in-stream error thinking", "kordexis-code", answer({{{"error", "boom"}}, done()}), "zqcode: boom"},
      {"in-stream error anthropic", "claude-x", answer({{{"error", "boom"}}}, "anthropic"), "stream error: boom"},
      {"gateway line", "kordexis-code", answer({{{"raw", R"({"error":{"message":"overloaded"}})"}}}),
       "gateway: overloaded"},
      {"gateway line ordinary", "kordexis", answer({{{"raw", R"({"error":{"message":"overloaded"}})"}}}),
       "gateway: overloaded"},
      {"line over 1 MiB", "kordexis-code", answer({{{"raw", longLine}}, done()}), "token too long"},
  };
  for (const Failure& f : cases) {
    gw.clearRequests();
    gw.push(f.response);
    auto c = client(f.model);
    auto t = turn(*c, simpleConversation());
    ASSERT_FALSE(t.result) << f.name;
    EXPECT_EQ(t.result.error().message, f.want) << f.name;
    // One request means the failure came back at once. The plain 500 belongs here as well: it is a
    // server error, but not one of those that are tried again.
    EXPECT_EQ(gw.requestCount(), 1u) << f.name;
  }
}

TEST_F(Gateway, UpdateNoticeNamesTheVersionAndTheInstaller) {
  std::vector<std::string> lines = util::split(UpdateNotice(), "\n");
  // Nine line breaks give ten parts. The first and the last are empty because the notice begins
  // and ends with a line break, which sets the box apart from other output.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "");
  // The border character takes three bytes in UTF-8, so it is repeated as a string; the
  // std::string constructor that repeats a char can only do that for one byte, like the spaces of
  // the blank row below.
  EXPECT_EQ(lines[1], "╔" + util::repeat("═", 60) + "╗");
  EXPECT_EQ(lines[2], "║              ATUALIZAÇÃO OBRIGATÓRIA                       ║");
  EXPECT_EQ(lines[4], "║  Sua versão (1.6.3) não é mais suportada.");
  EXPECT_EQ(lines[5], "║" + std::string(60, ' ') + "║");
  EXPECT_EQ(lines[7], "║  curl -fsSL " + InstallerScriptURL() + " | bash");
  EXPECT_EQ(lines[8], "╚" + util::repeat("═", 60) + "╝");
  EXPECT_EQ(lines[9], "");
}

// Two refusals and then an answer, so three requests. The wait doubles from 500ms to 1s, and each
// failed attempt is logged with its number out of 11. Both zq paths are run because each logs
// under its own tag.
TEST_F(Gateway, TransientFailuresAreRetriedWithBackOff) {
  for (const char* model : {"kordexis-code", "kordexis"}) {
    gw.clearRequests();
    gw.push(status(503, "busy"));
    gw.push(status(503, "busy"));
    gw.push(answer({text("finally"), done()}));
    util::LogCapture log;
    auto c = client(model);
    auto t = turn(*c, simpleConversation());
    ASSERT_TRUE(t.result) << model << ": " << t.result.error().message;
    EXPECT_EQ(t.result->Text, "finally");
    EXPECT_EQ(gw.requestCount(), 3u);
    std::string tag = std::string(model) == "kordexis-code" ? "[cloud/zqcode]" : "[cloud]";
    EXPECT_TRUE(log.contains(tag + " retryable error attempt 1/11 (delay=500ms): cloud error (503): busy")) << log.text();
    EXPECT_TRUE(log.contains(tag + " retryable error attempt 2/11 (delay=1s): cloud error (503): busy"));
    std::string httpTag = std::string(model) == "kordexis-code" ? "[cloud/zqcode] HTTP error" : "[cloud] ChatWithTools HTTP error";
    EXPECT_TRUE(log.contains(httpTag + ": status=503 body=busy"));
  }
}

// Whether a failure is tried again follows its status and the code or type the gateway gives
// it, never digits or words that happen to stand in its message.
TEST_F(Gateway, RetriesFollowTheStatusAndTheErrorsCodeNotItsWords) {
  struct Case {
    std::string name;
    Json response;
    // The count also tells how the turn must end: with 1 the failure is returned, with 2 the turn
    // succeeds.
    size_t requests;  // 1: returned at once; 2: tried again, and the second answer taken
  };
  // The number 135029 has the digits 502 inside it, so a search for status codes in the message
  // would take this plain refusal for a bad gateway and try it again.
  const std::string tooLong =
      R"({"error":{"message":"context length exceeded: requested 135029 tokens","type":"invalid_request_error"}})";
  std::vector<Case> cases = {
      {"400 naming 135029 tokens", status(400, "context length exceeded: requested 135029 tokens"), 1},
      {"400 JSON naming 135029 tokens", status(400, tooLong), 1},
      {"500 naming 502", status(500, "upstream said 502"), 1},
      {"500 naming a reset connection", status(500, "upstream: connection reset, EOF"), 1},
      {"in-stream error naming 503", answer({{{"error", "upstream 503 said stream stalled"}}, done()}), 1},
      {"gateway line naming 429",
       answer({{{"raw", R"({"error":{"message":"429 requests; ECONNRESET"}})"}}}), 1},
      {"429", status(429, "slow down"), 2},
      {"502", status(502, "bad gateway"), 2},
      {"503", status(503, "unavailable"), 2},
      {"529", status(529, "overloaded"), 2},
      {"in-stream error typed as overloaded",
       answer({{{"data", R"({"error":{"message":"try later","type":"overloaded_error"}})"}}, done()}), 2},
  };
  for (const char* model : {"kordexis", "kordexis-code"}) {
    for (const Case& k : cases) {
      // A case that isn't retried leaves its second answer unused in the gateway. Without emptying
      // the script, the next case would be served that "ok" instead of its own failure.
      gw.setScript({});
      gw.clearRequests();
      gw.push(k.response);
      gw.push(answer({text("ok"), done()}));
      auto c = client(model);
      auto t = turn(*c, simpleConversation());
      EXPECT_EQ(gw.requestCount(), k.requests) << model << ": " << k.name;
      // Checked together with the count, so a retry whose good answer was lost fails as well.
      EXPECT_EQ(t.result.has_value(), k.requests == 2) << model << ": " << k.name;
    }
  }
}

// The gateway stays silent for 1500ms against a limit of 100ms. The attempt is given up, its
// "late" never reaches the result, and the stall counts as a failure worth another attempt.
TEST_F(Gateway, AStalledStreamIsReportedAndRetried) {
  gw.push(answer({{{"sleep_ms", 1500}}, text("late"), done()}));
  gw.push(answer({text("ok"), done()}));
  util::LogCapture log;
  auto c = client("kordexis-code", 100ms);
  auto t = turn(*c, simpleConversation());
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->Text, "ok");
  EXPECT_EQ(gw.requestCount(), 2u);
  EXPECT_TRUE(log.contains("retryable error attempt 1/11 (delay=500ms): stream stalled: no data for 100ms (model=zq-code)"))
      << log.text();
}

// The two limits are set to different lengths so that the error text tells which one was in force.
// The keep-alive comment line counts as a first line although it carries no data, so the 100ms
// limit applies after it.
TEST_F(Gateway, TheStallLimitChangesAfterTheFirstLine) {
  gw.push(answer({{{"raw", ""}}, {{"raw", ": keep-alive"}}, {{"sleep_ms", 1500}}, done()}));
  auto c = client("kordexis");
  CloudTimings t = c->timings();
  t.FirstIdle = 200ms;
  t.NextIdle = 100ms;
  c->SetTimings(t);
  // Makes a single attempt, past the retry loop, so the stall itself is returned. The body is a
  // bare "{}" because the scripted answer doesn't depend on it, and the null channel means that no
  // text is passed on.
  auto r = c->chatWithToolsOnce(util::Context(), c->selection(), "{}", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stream stalled: no data for 100ms (model=zq-fast)");
  // Blank keep-alive lines alone leave the first limit in force.
  gw.push(answer({{{"raw", ""}}, {{"raw", "   "}}, {{"sleep_ms", 1500}}, done()}));
  auto blank = c->chatWithToolsOnce(util::Context(), c->selection(), "{}", nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "stream stalled: no data for 200ms (model=zq-fast)");
}

// A connection cut before the end of the answer is an error even when text has arrived. The
// partial text is left out of the result, which holds the second answer alone.
TEST_F(Gateway, ADroppedConnectionIsRetried) {
  gw.push(answer({text("partial answer"), {{"drop", true}}}));
  gw.push(answer({text("full answer"), done()}));
  util::LogCapture log;
  auto c = client("kordexis-code");
  auto t = turn(*c, simpleConversation());
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->Text, "full answer");
  EXPECT_EQ(gw.requestCount(), 2u);
  EXPECT_TRUE(log.contains("retryable error attempt 1/11 (delay=500ms): unexpected EOF")) << log.text();

  // The same cut in a single attempt shows the error that the loop above had logged and retried.
  gw.push(answer({text("x"), {{"drop", true}}}));
  auto once = c->chatWithToolsOnce(util::Context(), c->selection(), "{}", nullptr);
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().message.starts_with("unexpected EOF")) << once.error().message;
}

TEST_F(Gateway, TextARetryRepeatsIsShownOnce) {
  struct Case {
    std::string first, second, shown;
  };
  const std::vector<Case> cases{
      // The retry writes the same answer again: what was shown is not shown twice.
      {"I will read notes.txt first.", "I will read notes.txt first.", "I will read notes.txt first."},
      {"I will read", "I will read notes.txt first.", "I will read notes.txt first."},
      {"I will read notes.txt first.", "I will read", "I will read notes.txt first."},
      // A retry that answers differently starts a paragraph of its own.
      {"I will read notes", "Let me look.", "I will read notes\n\nLet me look."},
  };
  for (const auto& c : cases) {
    // The first attempt's text reaches the caller before its connection is cut.
    gw.push(answer({text(c.first), {{"sleep_ms", 300}}, {{"drop", true}}}, "anthropic"));
    gw.push(answer({text(c.second), done()}, "anthropic"));
    auto cl = client("claude-x");
    auto t = turn(*cl, simpleConversation());
    ASSERT_TRUE(t.result) << t.result.error().message;
    EXPECT_EQ(t.result->Text, c.second);
    EXPECT_EQ(t.shown(), c.shown) << c.first << " / " << c.second;
  }
}

// Empty answers are asked for again with the back-off, within the retry budget of a minute from
// the first one; the last is returned. With room enough, eleven attempts are made in all.
TEST_F(Gateway, EmptyAnswersAreTriedAgainWithinTheRetryBudget) {
  // Every request gets the same empty answer, so only the client's own limits can end the loop.
  gw.setScript({"", {}, answer({done()})});
  util::LogCapture log;
  auto c = client("kordexis-code");
  auto t = turn(*c, simpleConversation());
  // Running out of attempts on empty answers is not an error: the turn succeeds with empty text
  // and an ordinary stop reason.
  ASSERT_TRUE(t.result);
  EXPECT_EQ(t.result->Text, "");
  EXPECT_EQ(t.result->StopReason, "end_turn");
  EXPECT_EQ(gw.requestCount(), 7u);
  // 0.5 + 1 + 2 + 4 + 8 + 16 seconds between the attempts; 30 more would pass the minute.
  EXPECT_EQ(clock->slept(), util::Duration(31500ms));
  EXPECT_TRUE(log.contains("[cloud/zqcode] empty response attempt 7/11 (model=zq-code stop=end_turn in=0 out=0)"));
  EXPECT_TRUE(log.contains("[cloud/zqcode] no retry after attempt 7/11: a wait of 30s would end beyond the retry "
                           "budget of 1m0s: empty response"))
      << log.text();

  gw.clearRequests();
  auto patient = client("kordexis-code");
  CloudTimings timings = patient->timings();
  // With ten minutes allowed, the count of eleven attempts is the limit that is reached first.
  timings.RetryBudget = 10min;
  // A new clock starts the sum at zero. It replaces the fixture's clock as well, so the slept()
  // below reads the one this client uses.
  timings.Clock = clock = std::make_shared<util::FakeClock>();
  patient->SetTimings(timings);
  auto all = turn(*patient, simpleConversation());
  ASSERT_TRUE(all.result);
  EXPECT_EQ(gw.requestCount(), 11u);
  // 0.5 + 1 + 2 + 4 + 8 + 16 + 30 × 4 seconds between the attempts.
  EXPECT_EQ(clock->slept(), util::Duration(151500ms));
  EXPECT_TRUE(log.contains("[cloud/zqcode] empty response attempt 11/11 (model=zq-code stop=end_turn in=0 out=0)"));
}

// Reasoning alone is enough for an answer to count, so no second request is made. It appears only
// in the result: the channel, which carries what the user sees, stays without a single piece.
TEST_F(Gateway, AnAnswerOfReasoningOnlyIsNotEmpty) {
  gw.push(answer({{{"reasoning", "pensando"}}, done()}));
  auto c = client("kordexis-code");
  auto t = turn(*c, simpleConversation());
  ASSERT_TRUE(t.result);
  EXPECT_EQ(t.result->Reasoning, "pensando");
  EXPECT_TRUE(t.chunks.empty());
  EXPECT_EQ(gw.requestCount(), 1u);
}

// The gateway refuses each request with a 503, so the turn is soon waiting to try again. The
// cancel comes after 100ms, and the wait on the slow clock has to end with it.
TEST_F(Gateway, CancellingDuringTheBackOffReturnsAtOnce) {
  gw.setScript({"", {}, status(503, "busy")});
  auto c = client("kordexis-code");
  CloudTimings t = c->timings();
  t.Clock = std::make_shared<SlowClock>();
  c->SetTimings(t);
  auto [ctx, cancel] = util::Context::withCancel(util::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = turn(*c, simpleConversation(), {}, {}, ctx);
  ASSERT_FALSE(r.result);
  // The caller gets the cancellation as the error, not the 503 that led to the wait.
  EXPECT_EQ(r.result.error().message, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Covers both tags cut between deltas, and a block that never ends. The whole call is taken out
// and run as a call; the open one at the end gives neither a call nor text, so both the result and
// the channel stop at " e depois ".
TEST_F(Gateway, TextualCallsSplitAcrossChunksAndUnterminatedBlocks) {
  gw.push(answer({text("Lendo. <tool"), text("_call>{\"name\":\"Read\",\"params\":{\"path\":\"m.go\"}}</tool_"),
                  text("call> e depois <tool_call>{\"name\":\"Grep\""), done()}));
  auto c = client("kordexis");
  auto t = turn(*c, simpleConversation(), tools());
  ASSERT_TRUE(t.result) << t.result.error().message;
  ASSERT_EQ(t.result->ToolCalls.size(), 1u);
  EXPECT_EQ(t.result->ToolCalls[0].Name, "Read");
  EXPECT_EQ(t.result->Text, "Lendo.  e depois ");
  EXPECT_EQ(t.shown(), "Lendo.  e depois ");
  EXPECT_EQ(t.result->StopReason, "tool_use");
}

// A connection cut where the filter holds back the start of what may be a tool call: that start is
// not shown, so a retry that writes the same answer shows what follows once, not the answer again.
TEST_F(Gateway, ACutInsideAToolCallMarkerIsNotShownTwice) {
  // In the first case the user has seen "Lendo. " when the connection drops, and "<tool_" is still
  // held back. The retry begins with the same "Lendo. ", which is not repeated; its call is
  // filtered out and " e depois" follows, hence the two spaces.
  const std::string call = "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"m.go\"}}</tool_call>";
  struct Case {
    std::vector<std::string> first;  // the pieces before the cut
    std::string second, shown;
  } cases[] = {
      {{"Lendo. <tool_"}, "Lendo. " + call + " e depois", "Lendo.  e depois"},
      {{"Lendo. ", "<"}, "Lendo. " + call + " e depois", "Lendo.  e depois"},
      {{"Lendo. <invo"}, "Lendo. <invoke name=\"Read\"></invoke> e depois", "Lendo.  e depois"},
      // What was held back was text after all: the retry shows it.
      {{"a <"}, "a <b> c", "a <b> c"},
  };
  for (const Case& k : cases) {
    std::vector<Json> events;
    for (const std::string& piece : k.first) events.push_back(text(piece));
    // The pause lets the pieces reach the client and the channel before the cut, so the retry
    // finds text already shown.
    events.push_back({{"sleep_ms", 300}});
    events.push_back({{"drop", true}});
    gw.push(answer(events));
    gw.push(answer({text(k.second), done()}));
    auto c = client("kordexis");
    auto t = turn(*c, simpleConversation(), tools());
    ASSERT_TRUE(t.result) << t.result.error().message;
    EXPECT_EQ(t.shown(), k.shown) << k.second;
  }
}

// A skill set on the client goes with the next body only. Two turns on one client show both halves
// of that: the first request has the skill with all its members, the second has none.
TEST_F(Gateway, APendingSkillRidesOnceInEveryDialect) {
  for (const char* model : {"kordexis-code", "kordexis", "claude-x"}) {
    gw.clearRequests();
    const char* dialect = std::string(model) == "claude-x" ? "anthropic" : "openai_chat";
    gw.push(answer({text("a"), done()}, dialect));
    gw.push(answer({text("b"), done()}, dialect));
    auto c = client(model);
    c->SetPendingSkill({{"name", "strategy"}, {"framework", "auto"}, {"prompt", "crescer"}});
    ASSERT_TRUE(turn(*c, simpleConversation()).result);
    ASSERT_TRUE(turn(*c, simpleConversation()).result);
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].json()["skill"], (Json{{"name", "strategy"}, {"framework", "auto"}, {"prompt", "crescer"}}))
        << model;
    EXPECT_FALSE(reqs[1].json().contains("skill")) << model;
  }
}

// A skill given with the turn wins over one pending on the client, and the pending one is spent by
// that request and doesn't wait for the next.
TEST_F(Gateway, ASkillInTheOptionsRidesOnThatRequestInEveryDialect) {
  const Json skill{{"name", "ppt/categories"}, {"prompt", "vendas"}};
  for (const char* model : {"kordexis-code", "kordexis", "claude-x"}) {
    gw.clearRequests();
    const char* dialect = std::string(model) == "claude-x" ? "anthropic" : "openai_chat";
    gw.push(answer({text("a"), done()}, dialect));
    gw.push(answer({text("b"), done()}, dialect));
    auto c = client(model);
    // A skill pending on the client is used up by the same body.
    c->SetPendingSkill({{"name", "strategy"}});
    // A limit of 0 means no override: the body keeps the client's 16384.
    ASSERT_TRUE(turn(*c, simpleConversation(), {}, ChatOptions(0, skill)).result);
    ASSERT_TRUE(turn(*c, simpleConversation()).result);
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].json()["skill"], skill) << model;
    // The Anthropic body has no member of this name, so the default given to value() lets that
    // model pass; for the other two the real number is compared.
    EXPECT_EQ(reqs[0].json().value("max_completion_tokens", 16384), 16384) << model;
    EXPECT_FALSE(reqs[1].json().contains("skill")) << model;
  }
}

TEST_F(Gateway, WireLogFollowsATurnWhenSwitchedOn) {
  // A home directory of its own keeps the log of this test apart, so the number of lines below
  // counts these two turns only.
  solvaren::testing::ScratchHome home;
  setenv("SOLVAREN_DEBUG_WIRE", "1", 1);
  // The reset comes after the variable is set and before the first request, so that the switch is
  // looked up with its new value.
  wireDebugResetForTest();
  gw.push(answer({text("ok"), {{"finish", "stop"}}, done()}));
  gw.push(answer({text("fine"), done()}, "anthropic"));
  auto c = client("kordexis-code");
  ASSERT_TRUE(turn(*c, simpleConversation()).result);
  auto other = client("claude-x");
  ASSERT_TRUE(turn(*other, simpleConversation()).result);
  auto text = util::readFile(home.dir / ".solvaren/wire-debug.log");
  // The log is read and the switch undone before the lines are checked, so a wrong line can't
  // leave wire logging on for the tests that follow.
  wireDebugResetForTest();
  unsetenv("SOLVAREN_DEBUG_WIRE");
  ASSERT_TRUE(text);
  auto lines = util::lines(*text);
  ASSERT_EQ(lines.size(), 6u) << *text;
  // The turn passes no tools, and the log writes that as -1 instead of 0.
  EXPECT_NE(lines[1].find("[req model=zq-code dialect=zq_chat_thinking tools=-1 body_bytes="), std::string::npos);
  EXPECT_NE(lines[2].find("[wire-raw model=zq-code seq=1] data: {"), std::string::npos);
  EXPECT_NE(lines[3].find("[wire-raw model=zq-code seq=2] data: {"), std::string::npos);
  // The length 2 is that of "ok". The finish value "stop" has become "end_turn" by the time this
  // line is written.
  EXPECT_NE(lines[4].find("[final model=zq-code stop=end_turn text_len=2 tool_calls=0 names=[] tokens_in=0 tokens_out=0]"),
            std::string::npos);
  // Outside the zq route only the final line is written.
  EXPECT_NE(lines[5].find("[final model=claude-x stop=end_turn text_len=4"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Plain chat, streamed chat, summaries

TEST_F(Gateway, SummarizeSendsThePromptThroughChat) {
  gw.push(Json{{"json", {{"content", {{{"text", "resumo"}}}}}}});
  auto c = client("kordexis-code");
  auto s = c->Summarize(util::Context(), "");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, "resumo");
  auto r = gw.requests().at(0);
  EXPECT_EQ(r.path, "/zq/v1/chat");
  EXPECT_EQ(r.header("X-API-Key"), "test-key");
  Json b = r.json();
  EXPECT_EQ(b["stream"], false);
  EXPECT_FALSE(b.contains("stream_options"));
  ASSERT_EQ(b["messages"].size(), 1u);
  std::string content = b["messages"][0]["content"];
  EXPECT_TRUE(content.starts_with("Summarize the following conversation context into a concise but complete summary.\n\n"
                                  "RULES:\n1. Preserve ALL important information"));
  EXPECT_TRUE(content.ends_with("5. Structure: Project Info → Changes Made → Current State → Pending Tasks\n\n"
                                "CONTENT TO SUMMARIZE:\n\n\nSUMMARY:"));
}

// An answer without content is an empty success that still names the model, whereas an error
// member fails the call even with a good status.
TEST_F(Gateway, ChatAnswersAndFailures) {
  auto c = client("kordexis");
  gw.push(Json{{"json", Json::object()}});
  auto empty = c->Chat(util::Context(), simpleConversation());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Content, "");
  EXPECT_EQ(empty->Model, "zq-fast");
  gw.push(Json{{"json", {{"error", "quota"}}}});
  EXPECT_EQ(c->Chat(util::Context(), simpleConversation()).error().message, "cloud error: quota");
  gw.push(status(403, "x"));
  // Plain chat has its own text for a 403; tool turns and streamed chat show the status and body
  // instead.
  EXPECT_EQ(c->Chat(util::Context(), simpleConversation()).error().message, "API key inactive or limit exceeded");
  gw.push(status(502, "bad gateway"));
  EXPECT_EQ(c->Chat(util::Context(), simpleConversation()).error().message, "cloud error (502): bad gateway");
  gw.push(Json{{"body", "not json"}});
  EXPECT_FALSE(c->Chat(util::Context(), simpleConversation()));
  // Each of the five calls made one request. The 502 is among them, which a tool turn would have
  // tried again.
  EXPECT_EQ(gw.requestCount(), 5u);  // no retries
}

// Returns once the channel is closed, so it suits only streams that come to an end by themselves.
std::vector<StreamEvent> drainEvents(const util::ChannelPtr<StreamEvent>& ch) {
  std::vector<StreamEvent> out;
  while (auto e = ch->recv()) out.push_back(*e);
  return out;
}

// One chunk that holds both a finish reason and usage becomes two events, the stop first. "length"
// is translated to "max_tokens", and the stop event already carries the output count of 22.
TEST_F(Gateway, ChatStreamTurnsChunksIntoEvents) {
  gw.push(answer({text("Oi"),
                  {{"reasoning", "hmm"}},
                  {{"data", {{"choices", {{{"delta", Json::object()}, {"finish_reason", "length"}}}},
                             {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 22}}}}}},
                  done()}));
  auto c = client("kordexis");
  auto ch = c->ChatStream(util::Context(), simpleConversation());
  ASSERT_TRUE(ch) << ch.error().message;
  auto ev = drainEvents(*ch);
  std::vector<std::string> types;
  for (auto& e : ev) types.push_back(e.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"content", "reasoning", "stop_reason", "usage", "done"}));
  EXPECT_EQ(ev[0].Content, "Oi");
  EXPECT_EQ(ev[2].StopReason, "max_tokens");
  EXPECT_EQ(ev[2].TokensOut, 22);
  EXPECT_EQ(ev[3].TokensIn, 11);
  auto r = gw.requests().at(0);
  EXPECT_EQ(r.path, "/zq/v1/chat/stream");
  expectGatewayHeaders(r);
}

// Reading ends at message_stop, so the text scripted after it gives no event. The cache counts
// travel as text in an event of their own, right after the usage; the missing creation count is
// written as 0.
TEST_F(Gateway, ChatStreamAnthropicEvents) {
  gw.push(answer({{{"data", {{"type", "message_start"}, {"message", {{"usage", {{"cache_read_input_tokens", 5}}}}}}}},
                  {{"usage", {{"input", 9}, {"cache_read", 3}}}},
                  text("a"),
                  {{"finish", "end_turn"}, {"usage", {{"output", 4}}}},
                  {{"data", {{"type", "message_stop"}}}},
                  text("never read")},
                 "anthropic"));
  auto c = client("claude-x");
  auto ev = drainEvents(*c->ChatStream(util::Context(), simpleConversation()));
  std::vector<std::string> types;
  for (auto& e : ev) types.push_back(e.Type);
  // A start without input tokens sends nothing, not even its cache counts.
  EXPECT_EQ(types, (std::vector<std::string>{"usage", "cache_info", "content", "stop_reason", "done"}));
  EXPECT_EQ(ev[1].Content, "cache_read:3,cache_create:0");
  EXPECT_EQ(ev[3].TokensOut, 4);
}

// Failures take two roads. A refused request is returned by ChatStream itself; once the stream is
// open, the failure arrives as its last event, with no "done" after it and no retry.
TEST_F(Gateway, ChatStreamFailures) {
  auto c = client("kordexis", 100ms);
  gw.push(status(403, "nope"));
  EXPECT_EQ(c->ChatStream(util::Context(), simpleConversation()).error().message, "cloud error (403): nope");
  gw.push(status(401, "nope"));
  EXPECT_EQ(c->ChatStream(util::Context(), simpleConversation()).error().message,
            "invalid API key. Get a new one at " + config::ProductSite());

  gw.push(answer({text("a"), {{"sleep_ms", 1500}}, done()}));
  auto ev = drainEvents(*c->ChatStream(util::Context(), simpleConversation()));
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Type, "error");
  EXPECT_EQ(ev[1].Error->message, "stream stalled: no data for 100ms (model=zq-fast)");

  gw.push(answer({{{"raw", R"({"type":"error","error":{"type":"overloaded_error","message":"slow down"}})"}}}));
  ev = drainEvents(*c->ChatStream(util::Context(), simpleConversation()));
  ASSERT_EQ(ev.size(), 1u);
  // An error line that names its type is shown as "type: message"; one without a type reads
  // "gateway: ..." in the tool turns above.
  EXPECT_EQ(ev[0].Error->message, "overloaded_error: slow down");
}

// The gateway repeats a delta 500 times and then hangs, so the stream never ends by itself. After
// one event nobody reads any more, and only the cancel can free the task that fills the channel.
TEST_F(Gateway, AChatStreamConsumerMayStopReading) {
  gw.push(answer({{{"text", "x"}, {"repeat", 500}}, {{"hang", true}}}));
  auto start = std::chrono::steady_clock::now();
  {
    auto c = client("kordexis");
    auto [ctx, cancel] = util::Context::withCancel(util::Context());
    auto ch = c->ChatStream(ctx, simpleConversation());
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->recv());
    cancel();  // stop reading without draining: the reader task must not stay blocked
    // Looks every 10ms for at most 5s, so a reader that stays blocked fails the test instead of
    // hanging it.
    for (int i = 0; i < 500 && !(*ch)->closed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE((*ch)->closed());
  }
  // Measured outside the block, so the time to destroy the client and the channel counts too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The program's keys reach the model through no request, whatever message holds them: the
// system text (built from project files a command may have filled with config.yaml), a message
// the user added a file to, an earlier answer, a tool result; as they are, in hexadecimal or in
// Base64. Every way the client sends a conversation (a tool turn, a plain and a streamed chat) in
// every dialect carries the mark in their place.
// Every string found in a value, members' names included.
void collectStrings(const Json& j, std::vector<std::string>& out) {
  // Walks the value depth first and appends to the list it is given, so several values can be
  // gathered in one list. Numbers, booleans and nulls are passed over.
  if (j.is_string()) out.push_back(j.get<std::string>());
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) {
      out.push_back(it.key());
      collectStrings(it.value(), out);
    }
  if (j.is_array())
    for (const Json& v : j) collectStrings(v, out);
}

// Texts a user, a tool and the model can put in a conversation: the gateway reads back each
// of them from the body as it was (a text that is not UTF-8 with U+FFFD where a character broke),
// in every dialect, and the body carries no <, > or & as such.
TEST_F(Gateway, HostileTextsReachTheGatewayAsTheyWere) {
  std::string longText;
  // Each round adds 0 to 8 letters and then six bytes: é, "<" and U+2028. The changing run shifts
  // the multi-byte characters to ever new offsets, so code that works in blocks meets them cut in
  // many ways. The whole is 49,990 bytes.
  for (int i = 0; i < 5000; ++i) longText += std::string(static_cast<size_t>(i % 9), 'x') + "é<\xe2\x80\xa8";
  // The text with the NUL is given its length, 8, because a plain literal would end at that byte.
  // Several others are broken UTF-8 on purpose: an encoded surrogate, an overlong form, bytes that
  // no character may have, and characters cut short.
  const std::vector<std::string> texts = {
      "line\xe2\x80\xa8sep\xe2\x80\xa9par", "<script>a&b</script>", std::string("nul\0byte", 8),
      "\x01\x02\x1b[31m\x7f\b\f\t", "quote\" back\\slash", "\xed\xa0\x80 surrogate", "\xc0\xaf overlong",
      "\xf5\x80 high \xff\xfe", "cut at the end \xf0\x9f\x98", "cut \xe2\x82 inside", longText};
  // What a reader gets back from the library's own text of each.
  std::vector<std::string> expected;
  for (const std::string& t : texts) {
    // The replace handler writes U+FFFD for bytes that aren't UTF-8 where the default would throw.
    // Valid texts come back unchanged, so one comparison serves both kinds.
    auto back = util::parseJson(Json(t).dump(-1, ' ', false, Json::error_handler_t::replace));
    ASSERT_TRUE(back);
    expected.push_back(back->get<std::string>());
  }
  std::vector<types::Message> conversation = {msg("system", "SYS " + texts[0])};
  types::Message call = msg("assistant", "calling");
  types::Message results = msg("user", "");
  for (size_t i = 0; i < texts.size(); ++i) {
    conversation.push_back(msg("user", "U" + std::to_string(i) + texts[i]));
    conversation.push_back(msg("assistant", "A" + std::to_string(i)));
    const std::string id = "t" + std::to_string(i);
    // Each number is one that a careless conversion spoils: UINT64_MAX doesn't fit a signed
    // integer or a double exactly, and -0.0 may lose its sign. The text also stands in a member's
    // name, since names need escaping as much as values do.
    call.ToolUses.push_back({id, "Read", {{"path", texts[i]}, {"n", -0.0}, {"big", UINT64_MAX}, {"k<" + texts[i], INT64_MIN}}});
    results.ToolResults.push_back({id, "R" + std::to_string(i) + texts[i], false});
  }
  conversation.push_back(call);
  conversation.push_back(results);
  const std::pair<std::string, const char*> models[] = {
      {"kordexis", "openai_chat"}, {"kordexis-code", "openai_chat"}, {"claude-x", "anthropic"}};
  for (const auto& [model, dialect] : models) {
    SCOPED_TRACE(model);
    gw.clearRequests();
    gw.push(answer({text("ok"), done()}, dialect));
    auto c = client(model);
    ASSERT_TRUE(turn(*c, conversation, tools()).result);
    const auto req = gw.requests().at(0);
    // Makes sure the record holds the entire body; otherwise the search for raw characters below
    // would cover only a part of it.
    ASSERT_EQ(req.body.size(), req.bodySize);
    const Json body = req.json();
    ASSERT_FALSE(body.is_null()) << req.body.substr(0, 300);
    // The three characters have to be written as JSON escapes. The checks after this show that a
    // reader still gets them back as themselves.
    EXPECT_EQ(req.body.find_first_of("<>&"), std::string::npos);
    std::vector<std::string> strings;
    collectStrings(body, strings);
    // The calls' arguments travel as JSON text in some dialects: read those too.
    for (size_t k = 0, n = strings.size(); k < n; ++k)
      if (strings[k].starts_with("{\"") && strings[k].find("\"big\"") != std::string::npos) {
        // The strings found inside the arguments are added to the list being walked. The loop's
        // end was fixed beforehand, so it doesn't run on into them.
        auto args = util::parseJson(strings[k]);
        ASSERT_TRUE(args) << strings[k];
        EXPECT_EQ((*args)["big"], UINT64_MAX);
        EXPECT_EQ((*args)["n"].get<double>(), 0.0);
        // Comparing with 0.0 is true for both zeros, so the sign needs its own check.
        EXPECT_TRUE(std::signbit((*args)["n"].get<double>()));
        collectStrings(*args, strings);
      }
    const auto has = [&](const std::string& s) { return std::find(strings.begin(), strings.end(), s) != strings.end(); };
    for (size_t i = 0; i < texts.size(); ++i) {
      // The prefixes tell the places apart: U for the user message, R for the tool result, none
      // for the call's argument and "k<" for its member name. A text that survived in one place
      // can't hide its loss in another.
      EXPECT_TRUE(has("U" + std::to_string(i) + expected[i])) << i;
      EXPECT_TRUE(has("R" + std::to_string(i) + expected[i])) << i;
      EXPECT_TRUE(has(expected[i])) << i;
      EXPECT_TRUE(has("k<" + expected[i])) << i;
    }
  }
}

TEST_F(Gateway, NoRequestCarriesTheProgramsKeys) {
  const std::string key = "sk-gw-Z8q2Lm4Np6Rt1Vx";
  // The key has to be registered before the first request, as the client can only mask what it has
  // been told of.
  util::registerSecretText(key);
  types::Message earlier = msg("assistant", "ok");
  earlier.Reasoning = "the key is " + key;
  types::Message results = msg("user", "");
  results.ToolResults.push_back({"t1", "hex " + util::hexEncode(key), false});
  types::Message call = msg("assistant", "lendo");
  call.ToolUses.push_back({"t1", "Read", {{"path", "a.go"}}});
  const std::vector<types::Message> conversation = {
      msg("system", "=== PROJETO ===\ncloud:\n  api_key: " + key + "\n"), msg("user", "[File: notes.md]\n" + util::base64Encode("api_key: " + key)),
      earlier, msg("user", "go on"), call, results};
  // What the raw body is searched for: the key as it is, in hexadecimal, in Base64 together with
  // the words before it, and its tail alone. The tail catches a mask that covers only the
  // beginning of the key.
  const std::vector<std::string> forms = {key, util::hexEncode(key), util::base64Encode("api_key: " + key), "Z8q2Lm4Np6Rt1Vx"};
  const std::pair<std::string, const char*> models[] = {
      {"kordexis", "openai_chat"}, {"kordexis-code", "openai_chat"}, {"other-model", "anthropic"}};
  for (const auto& [model, dialect] : models) {
    // Each model is tried over all three ways of sending, nine requests in all, because each way
    // has its own route and answer format.
    for (const std::string way : {"tools", "chat", "stream"}) {
      SCOPED_TRACE(model + " " + way);
      gw.clearRequests();
      auto c = client(model);
      if (way == "tools") {
        gw.push(answer({text("ok"), done()}, dialect));
        ASSERT_TRUE(turn(*c, conversation, tools()).result);
      } else if (way == "chat") {
        gw.push(Json{{"json", {{"content", {{{"text", "ok"}}}}}}});
        ASSERT_TRUE(c->Chat(util::Context(), conversation));
      } else {
        gw.push(answer({text("ok"), done()}, dialect));
        auto ch = c->ChatStream(util::Context(), conversation);
        ASSERT_TRUE(ch);
        // Reading to the end lets the stream finish before the records are looked at and the
        // client goes away.
        drainEvents(*ch);
      }
      auto reqs = gw.requests();
      ASSERT_EQ(reqs.size(), 1u);
      for (const auto& f : forms) EXPECT_EQ(reqs[0].body.find(f), std::string::npos) << f << "\n" << reqs[0].body;
      // Only the key is replaced: the "api_key: " before it stays, so the model can still tell
      // what stood there. This also shows that the message was sent with the mark and not simply
      // left out.
      EXPECT_NE(reqs[0].body.find("api_key: [redacted: Solvaren key]"), std::string::npos) << reqs[0].body;
    }
  }
}

}  // namespace
}  // namespace solvaren::llm
