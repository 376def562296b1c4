// A gateway that holds its answer back, as a broken or hostile one does, through the real client
// on every path: no headers at all, keep-alive comments or blank lines for ever, fields without
// data, a data line dripping one byte at a time, a plain answer that never comes. Every wait ends
// in words within the client's limits, and the text that came before stays shown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/version.h"
#include "llm/cloud_client.h"
#include "llm/recorded_streams.h"
#include "llm/test_messages.h"
#include "support/raw_gateway.h"
#include "util/strings.h"

namespace solvaren::llm {
namespace {

using namespace std::chrono_literals;
using testing::msg;

using solvaren::testing::RawGateway;

std::string chatData(const std::string& text) {
  return "data: " + util::dumpJson(util::Json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}) + "\n\n";
}

const std::string kAnthropicStart =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";

// One content_block_delta of the given type and member.
std::string anthropicDelta(const std::string& type, const std::string& member, const std::string& value) {
  return "event: content_block_delta\ndata: " +
         util::dumpJson(util::Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", type}, {member, value}}}}) +
         "\n\n";
}
std::string anthropicData(const std::string& text) { return anthropicDelta("text_delta", "text", text); }

std::string responsesData(const std::string& text) {
  return "event: response.output_text.delta\ndata: " +
         util::dumpJson(util::Json{{"type", "response.output_text.delta"}, {"delta", text}}) + "\n\n";
}

constexpr auto kFirst = 300ms;
constexpr auto kNext = 600ms;
constexpr auto kKeepAlive = 1500ms;
// Far beyond both limits: a wait that reaches it was not bounded by them.
constexpr auto kPatience = 8s;

class Withheld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config::SetVersions("0.3.0", "1.6.3", "Varnholt"); }

  static std::shared_ptr<CloudClient> client(const std::string& base, const std::string& model) {
    auto c = NewCloudClient("test-key", base, model, 4096, 0.7);
    EXPECT_TRUE(c);
    CloudTimings t;
    t.FirstIdle = t.OpenAIFirstIdle = t.ThinkingFirstIdle = kFirst;
    t.NextIdle = t.OpenAINextIdle = t.ThinkingNextIdle = kNext;
    t.KeepAliveLimit = kKeepAlive;
    t.ChatLimit = kFirst;
    t.Clock = std::make_shared<util::FakeClock>();
    (*c)->SetTimings(t);
    return *c;
  }

  struct Outcome {
    std::string error;  // empty on success
    std::string shown;
    util::Duration took{};
    size_t calls = 0;  // the tool calls of the answer
  };

  // One attempt of the tool turn, bounded by kPatience whatever the client does.
  static Outcome turnOnce(const std::string& base, const std::string& model) {
    auto c = client(base, model);
    auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
    auto ch = util::Channel<std::string>::make(100);
    std::string shown;
    std::jthread drain([&] {
      while (auto s = ch->recv()) shown += *s;
    });
    const auto start = std::chrono::steady_clock::now();
    // No row of the table speaks the responses dialect: "gpt-x" stands for one that does.
    const ModelSelection sel = model == "gpt-x" ? ModelSelection{"gpt-x", "gpt-x", &recorded::responsesRow()}
                                                : c->selection();
    auto r = c->chatWithToolsOnce(ctx, sel, R"({"model":"m"})", ch);
    const auto took = std::chrono::steady_clock::now() - start;
    release();
    ch->close();
    drain.join();
    return {r ? "" : r.error().message, shown, took, r ? r->ToolCalls.size() : 0};
  }

  // ChatStream read to its end, bounded by kPatience whatever the client does.
  static Outcome stream(const std::string& base, const std::string& model) {
    auto c = client(base, model);
    auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    auto ch = c->ChatStream(ctx, {msg("user", "oi")});
    if (!ch) {
      o.error = ch.error().message;
    } else {
      while (auto e = (*ch)->recv()) {
        if (e->Type == "content") o.shown += e->Content;
        if (e->Type == "error" && e->Error) o.error = e->Error->message;
      }
    }
    o.took = std::chrono::steady_clock::now() - start;
    release();
    return o;
  }
};

std::string stalled(util::Duration limit, const std::string& model) {
  return fmt::format("stream stalled: no data for {} (model={})", util::formatDuration(limit), model);
}

// Whatever the gateway holds back, the tool turn and the streamed chat end with the stall in
// words, within the limit in force, and what came before it stays shown.
TEST_F(Withheld, EveryWaitEndsInWordsWithinTheLimitInForce) {
  using Conn = RawGateway::Conn;
  struct Case {
    const char* what;
    std::string model;
    RawGateway::Answer answer;
    util::Duration limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"no headers", "kordexis", [](const Conn& c) { c.hang(); }, kFirst, ""},
      {"no headers (thinking dialect)", "kordexis-code", [](const Conn& c) { c.hang(); }, kFirst, ""},
      {"no headers (anthropic dialect)", "claude-x", [](const Conn& c) { c.hang(); }, kFirst, ""},
      {"a comment every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (c.streamHead())
           while (c.chunk(": keep-alive\n\n") && c.pause(50ms)) {
           }
       },
       kKeepAlive, ""},
      {"the first line one byte every 50 ms",
       "kordexis-code",
       [](const Conn& c) {
         if (!c.streamHead()) return;
         for (char ch : chatData("Olá"))
           if (!c.chunk(std::string(1, ch)) || !c.pause(50ms)) return;
       },
       kFirst, ""},
      {"a blank line every 50 ms",
       "kordexis-code",
       [](const Conn& c) {
         if (c.streamHead())
           while (c.chunk("\n") && c.pause(50ms)) {
           }
       },
       kFirst, ""},
      {"text, then a comment every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (c.streamHead() && c.chunk(chatData("Olá")))
           while (c.chunk(": ping\n") && c.pause(50ms)) {
           }
       },
       kKeepAlive, "Olá"},
      {"text, then fields without data every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (c.streamHead() && c.chunk(chatData("Olá")))
           while (c.chunk("event: ping\nid: 7\n\n") && c.pause(50ms)) {
           }
       },
       kKeepAlive, "Olá"},
      {"text, then a data line one byte every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (!c.streamHead() || !c.chunk(chatData("Olá"))) return;
         for (char ch : chatData(" mundo") + chatData(" de novo"))
           if (!c.chunk(std::string(1, ch)) || !c.pause(50ms)) return;
       },
       kKeepAlive, "Olá"},
      {"anthropic: text, then a ping event every 50 ms",
       "claude-x",
       [](const Conn& c) {
         if (c.streamHead() && c.chunk(kAnthropicStart + anthropicData("Olá")))
           while (c.chunk("event: ping\ndata: {\"type\": \"ping\"}\n\n") && c.pause(50ms)) {
           }
       },
       kKeepAlive, "Olá"},
      {"chat: text, then a chunk without choices every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (c.streamHead() && c.chunk(chatData("Olá")))
           while (c.chunk("data: {\"choices\":[],\"usage\":null}\n\n") && c.pause(50ms)) {
           }
       },
       kKeepAlive, "Olá"},
      {"thinking: text, then empty deltas and another choice's text every 50 ms",
       "kordexis-code",
       [](const Conn& c) {
         if (c.streamHead() && c.chunk(chatData("Olá")))
           while (c.chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"}}]}\n\n"
                          "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"x\"}}]}\n\n") &&
                  c.pause(50ms)) {
           }
       },
       kKeepAlive, "Olá"},
      {"responses: text, then in-progress events every 50 ms",
       "gpt-x",
       [](const Conn& c) {
         if (c.streamHead() && c.chunk(responsesData("Olá")))
           while (c.chunk("event: response.in_progress\ndata: {\"type\":\"response.in_progress\"}\n\n") &&
                  c.pause(50ms)) {
           }
       },
       kKeepAlive, "Olá"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawGateway gw(c.answer);
    const std::string model = GetModel(c.model) ? GetModel(c.model)->ID : c.model;
    for (const bool plain : {false, true}) {
      if (plain && c.model == "gpt-x") continue;  // the streamed chat has no row of that dialect
      SCOPED_TRACE(plain ? "streamed chat" : "tool turn");
      const Outcome o = plain ? stream(gw.base(), c.model) : turnOnce(gw.base(), c.model);
      EXPECT_EQ(o.error, stalled(c.limit, model));
      EXPECT_EQ(o.shown, c.shown);
      EXPECT_LT(o.took, c.limit + 1s);
    }
  }
}

// An answer that comes slowly, each piece well within the limit but the whole of it longer than
// the limit, is no stall, whatever its pieces are: reasoning the answer does not show, a tool
// call's arguments, a reasoning summary; nor is an answer a proxy's keep-alives hold for longer
// than the idle limit (a model thinking) but within the keep-alive limit.
TEST_F(Withheld, ASlowAnswerWhosePiecesArePartOfItIsReadWhole) {
  using Conn = RawGateway::Conn;
  constexpr int kPieces = 16;  // 50 ms apart: longer than the limit after the first line, within the keep-alive limit
  auto drip = [](const Conn& c, const std::string& start, const std::string& piece, const std::string& end) {
    if (!c.streamHead() || !c.chunk(start)) return;
    for (int i = 0; i < kPieces; ++i)
      if (!c.chunk(piece) || !c.pause(50ms)) return;
    if (c.chunk(end)) c.chunk("");
  };
  auto chatPiece = [](const util::Json& delta) {
    return "data: " + util::dumpJson(util::Json{{"choices", {{{"index", 0}, {"delta", delta}}}}}) + "\n\n";
  };
  auto chatEnd = [](const std::string& finish) {
    return "data: " + util::dumpJson(util::Json{{"choices", {{{"index", 0}, {"delta", util::Json::object()}, {"finish_reason", finish}}}}}) +
           "\n\ndata: [DONE]\n\n";
  };
  const std::string anthropicEnd =
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":9}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::string anthropicTool =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Read\",\"input\":{}}}\n\n";
  const std::string responsesEnd =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
      "\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}}\n\n";
  struct Case {
    const char* what;
    std::string model;
    std::string start, piece, end;
    std::string shown;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"anthropic: thinking", "claude-x", kAnthropicStart, anthropicDelta("thinking_delta", "thinking", "hmm "),
       anthropicData("Olá") + anthropicEnd, "Olá", 0},
      {"anthropic: a tool call's arguments", "claude-x", anthropicTool,
       anthropicDelta("input_json_delta", "partial_json", " "),
       "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n" + anthropicEnd, "", 1},
      {"chat: a tool call's arguments", "kordexis",
       chatPiece({{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "Read"}, {"arguments", ""}}}}}}}),
       chatPiece({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", " "}}}}}}}), chatEnd("tool_calls"), "", 1},
      {"thinking: reasoning", "kordexis-code", chatPiece({{"role", "assistant"}}),
       chatPiece({{"reasoning_content", "hmm "}}), chatPiece({{"content", "Olá"}}) + chatEnd("stop"), "Olá", 0},
      {"responses: a reasoning summary", "gpt-x", responsesData(""),
       "event: response.reasoning_summary_text.delta\ndata: {\"type\":\"response.reasoning_summary_text.delta\","
       "\"delta\":\"hmm \"}\n\n",
       responsesData("Olá") + responsesEnd, "Olá", 0},
      {"chat: comments while the model thinks", "kordexis", ": processing\n\n", ": processing\n\n",
       chatPiece({{"content", "Olá"}}) + chatEnd("stop"), "Olá", 0},
      {"anthropic: pings while the model thinks", "claude-x", kAnthropicStart,
       "event: ping\ndata: {\"type\": \"ping\"}\n\n", anthropicData("Olá") + anthropicEnd, "Olá", 0},
      {"responses: a tool call's arguments", "gpt-x",
       "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"item\":{\"type\":"
       "\"function_call\",\"call_id\":\"c1\",\"name\":\"Read\"}}\n\n",
       "event: response.function_call_arguments.delta\ndata: {\"type\":\"response.function_call_arguments.delta\","
       "\"delta\":\" \"}\n\n",
       "event: response.function_call_arguments.done\ndata: {\"type\":\"response.function_call_arguments.done\"}\n\n" +
           responsesEnd,
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawGateway gw([&](const Conn& conn) { drip(conn, c.start, c.piece, c.end); });
    for (const bool plain : {false, true}) {
      if (plain && c.model == "gpt-x") continue;  // the streamed chat has no row of that dialect
      SCOPED_TRACE(plain ? "streamed chat" : "tool turn");
      const Outcome o = plain ? stream(gw.base(), c.model) : turnOnce(gw.base(), c.model);
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.shown, c.shown);
      if (!plain) {
        EXPECT_EQ(o.calls, c.calls);
      }
    }
  }
}

// A gateway that holds back its headers is a stalled stream, so the turn asks again (and says so)
// instead of waiting for ever.
TEST_F(Withheld, HeldBackHeadersAreAStallTheTurnAsksAgainFor) {
  std::atomic<int> calls{0};
  RawGateway gw([&](const RawGateway::Conn& c) {
    if (calls++ == 0) {
      c.hang();
      return;
    }
    if (c.streamHead() && c.chunk(chatData("Olá")) &&
        c.chunk("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"))
      c.chunk("");
  });
  auto c = client(gw.base(), "kordexis");
  std::vector<RetryNotice> retries;
  ChatOptions opts;
  opts.OnRetry = [&](const RetryNotice& n) { retries.push_back(n); };
  auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
  auto r = c->ChatWithTools(ctx, {msg("user", "oi")}, {}, nullptr, opts);
  release();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Text, "Olá");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].reason, stalled(kFirst, "zq-fast"));
  EXPECT_EQ(gw.requests(), 2);
}

// A failed answer whose body stops coming, or comes a byte at a time, is said with as much of its
// body as came once the limit in force has passed.
TEST_F(Withheld, AFailedAnswersBodyIsQuotedAsFarAsItCameWithinTheLimit) {
  using Conn = RawGateway::Conn;
  const std::string head = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    const char* what;
    RawGateway::Answer answer;
  };
  const std::vector<Case> cases = {
      {"the body stops", [&](const Conn& c) {
         if (c.write(head + "busy")) c.hang();
       }},
      {"the body drips a byte every 50 ms", [&](const Conn& c) {
         if (c.write(head + "busy"))
           while (c.write(".") && c.pause(50ms)) {
           }
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawGateway gw(k.answer);
    for (const Outcome& o : {turnOnce(gw.base(), "kordexis"), stream(gw.base(), "claude-x")}) {
      EXPECT_TRUE(o.error.starts_with("cloud error (503): busy")) << o.error;
      EXPECT_LT(o.took, kFirst + 1s);
    }
    auto c = client(gw.base(), "kordexis");
    auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
    const auto start = std::chrono::steady_clock::now();
    auto r = c->Chat(ctx, {msg("user", "oi")});
    const auto took = std::chrono::steady_clock::now() - start;
    release();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("cloud error (503): busy")) << r.error().message;
    EXPECT_LT(took, kFirst + 1s);
  }
}

// A plain answer (the summaries of compaction) that never comes, or whose body never comes, ends
// in words once the plain answer's limit has passed.
TEST_F(Withheld, APlainAnswerThatNeverComesEndsInWords) {
  using Conn = RawGateway::Conn;
  struct Case {
    const char* what;
    RawGateway::Answer answer;
  };
  const std::vector<Case> cases = {
      {"no headers", [](const Conn& c) { c.hang(); }},
      {"headers without their body",
       [](const Conn& c) {
         if (c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"con"))
           c.hang();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawGateway gw(k.answer);
    auto c = client(gw.base(), "kordexis");
    auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
    const auto start = std::chrono::steady_clock::now();
    auto r = c->Summarize(ctx, "a conversa");
    const auto took = std::chrono::steady_clock::now() - start;
    release();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cloud request failed: no answer within 300ms (model=zq-fast)");
    EXPECT_LT(took, kFirst + 1s);
  }
}

}  // namespace
}  // namespace solvaren::llm
