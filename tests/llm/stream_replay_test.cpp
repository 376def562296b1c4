// Streams in the shape the model services send them, replayed byte for byte through the client
// over the loopback gateway: each dialect's answer in every framing an event stream may have, and
// the answers that are not plain text (refusals, usage in a chunk of its own, failed responses,
// textual tool calls in other models' markup).
#include <gtest/gtest.h>

#include <thread>

#include "config/site.h"
#include "config/version.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/cloud_client.h"
#include "llm/recorded_streams.h"
#include "llm/test_client.h"
#include "llm/test_messages.h"
#include "util/strings.h"

namespace solvaren::llm {
namespace {

using namespace std::chrono_literals;
using testing::msg;
using util::Json;
using namespace recorded;

class Replay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config::SetVersions("0.3.0", "1.6.3", "Varnholt"); }
  void SetUp() override { ASSERT_TRUE(gw.start()); }

  std::shared_ptr<CloudClient> client(const std::string& model) {
    auto c = testing::testClient("test-key", gw.baseURL(), model, 4096, 5s, clock);
    EXPECT_TRUE(c);
    return c;
  }

  struct Turn {
    util::Result<ToolResponse> result;
    std::string shown;
  };
  // A whole tool turn (retries included); the responses dialect, which no model of the table
  // speaks, runs one attempt with its own row.
  Turn turn(const std::string& model) {
    auto c = client(model);
    auto ch = util::Channel<std::string>::make(100);
    std::string shown;
    std::jthread drain([&] {
      while (auto s = ch->recv()) shown += *s;
    });
    util::Result<ToolResponse> r = util::fail("not run");
    if (model == "gpt-x") {
      r = c->chatWithToolsOnce(util::Context(), {"gpt-x", "gpt-x", &responsesRow()}, R"({"model":"gpt-x"})", ch);
    } else {
      r = c->ChatWithTools(util::Context(), {msg("user", "oi")}, {}, ch);
    }
    ch->close();
    drain.join();
    return {std::move(r), std::move(shown)};
  }

  std::vector<StreamEvent> stream(const std::string& model) {
    auto c = client(model);
    auto ch = c->ChatStream(util::Context(), {msg("user", "oi")});
    EXPECT_TRUE(ch) << ch.error().message;
    std::vector<StreamEvent> out;
    if (!ch) return out;
    while (auto e = (*ch)->recv()) out.push_back(std::move(*e));
    return out;
  }

  fakes::FakeGateway gw;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
};

// --- Framing ----------------------------------------------------------------------------------

TEST_F(Replay, EveryDialectReadsEveryFramingTheStandardAllows) {
  struct Case {
    std::string model;
    std::vector<Recorded> events;
    int in, out;
    std::string reasoning;
  } cases[] = {
      {"kordexis", chatCompletionsStream(), 19, 7, ""},
      {"kordexis-code", thinkingStream(), 23, 11, "O usuário cumprimenta."},
      {"claude-x", anthropicStream(), 25, 9, ""},
      {"gpt-x", responsesStream(), 31, 6, ""},
  };
  for (const Case& c : cases) {
    for (Framing f : kFramings) {
      SCOPED_TRACE(c.model + " " + framingName(f));
      gw.clearRequests();
      gw.setScript({"", {replay(record(c.events, f))}, std::nullopt});
      Turn t = turn(c.model);
      ASSERT_TRUE(t.result) << t.result.error().message;
      EXPECT_EQ(t.result->Text, "Olá, mundo.");
      EXPECT_EQ(t.shown, "Olá, mundo.");
      EXPECT_EQ(t.result->StopReason, "end_turn");
      EXPECT_EQ(t.result->TokensIn, c.in);
      EXPECT_EQ(t.result->TokensOut, c.out);
      EXPECT_EQ(t.result->Reasoning, c.reasoning);
      EXPECT_EQ(gw.requestCount(), 1u);
    }
  }
}

TEST_F(Replay, TheStreamedChatReadsEveryFramingToo) {
  for (Framing f : kFramings) {
    SCOPED_TRACE(framingName(f));
    gw.setScript({"", {replay(record(anthropicStream(), f))}, std::nullopt});
    std::string text, types;
    for (const StreamEvent& e : stream("claude-x")) {
      types += e.Type + " ";
      if (e.Type == "content") text += e.Content;
    }
    EXPECT_EQ(text, "Olá, mundo.");
    EXPECT_EQ(types, "usage content content stop_reason done ");
  }
}

// A payload's lines are joined with line feeds and read as one; a name without a colon is a
// field with an empty value; the gateway's own error line still ends the turn.
TEST_F(Replay, FieldsWithoutValuesAndTheGatewaysErrorLine) {
  const std::string text = R"({"choices":[{"index":0,"delta":{"content":"a\nb"},"finish_reason":null}]})";
  gw.setScript({"",
                {replay("data\n"                   // an empty data line: the payload begins with a line feed
                        "data: " + text + "\n\n"   // "\n{...}" is still one JSON text
                        "event\n"                  // an event name field without a value
                        "data: [DONE]\n\n")},
                std::nullopt});
  Turn t = turn("kordexis");
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->Text, "a\nb");
  EXPECT_EQ(gw.requestCount(), 1u);

  gw.setScript({"", {replay("data: " + text + "\n\n" + R"({"error":{"message":"overloaded"}})" + "\n")}, std::nullopt});
  Turn failed = turn("kordexis");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().message, "gateway: overloaded");
}

// The gateway's own error line in the shapes gateways write it: its words alone, words that are
// not all valid text, an object that only names its kind. Each ends the turn with what it says,
// and the streamed chat with the same words.
TEST_F(Replay, TheGatewaysErrorLineInEveryShape) {
  const std::string text = R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})";
  struct Case {
    std::string line;
    std::string words;
    util::ErrorCode code;
  } cases[] = {
      {R"({"error":"upstream model is unavailable"})", "upstream model is unavailable", util::ErrorCode::None},
      {"{\"error\":\"upstream \xff down \\ud83d\"}", "upstream \xEF\xBF\xBD down \xEF\xBF\xBD",
       util::ErrorCode::None},
      {R"({"error":{"type":"request_too_large"}})", "request_too_large", util::ErrorCode::ContextTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    gw.setScript({"", {replay("data: " + text + "\n\n" + c.line + "\n")}, std::nullopt});
    Turn t = turn("kordexis");
    ASSERT_FALSE(t.result) << t.result->Text;
    EXPECT_EQ(t.result.error().message, "gateway: " + c.words);
    EXPECT_EQ(t.result.error().code, c.code);
    EXPECT_EQ(gw.requestCount(), 1u);
    gw.clearRequests();

    gw.setScript({"", {replay("data: " + text + "\n\n" + c.line + "\n")}, std::nullopt});
    std::vector<StreamEvent> events = stream("kordexis");
    ASSERT_FALSE(events.empty());
    const StreamEvent& last = events.back();
    ASSERT_EQ(last.Type, "error");
    ASSERT_TRUE(last.Error);
    EXPECT_EQ(last.Error->message, c.words);
    EXPECT_EQ(last.Error->code, c.code);
    gw.clearRequests();
  }
}

// Every dialect's recorded answer written one byte at a time: a CR and its LF, a field's name and
// its colon, the bytes of one character and the two halves of every line arrive apart.
TEST_F(Replay, AnAnswerWrittenOneByteAtATimeReadsTheSame) {
  struct Case {
    std::string model;
    std::vector<Recorded> events;
  } cases[] = {
      {"kordexis", chatCompletionsStream()},
      {"kordexis-code", thinkingStream()},
      {"claude-x", anthropicStream()},
      {"gpt-x", responsesStream()},
  };
  for (const Case& c : cases) {
    for (Framing f : {Framing::CRLF, Framing::Decorated, Framing::SplitData}) {
      SCOPED_TRACE(c.model + " " + framingName(f));
      Json events = Json::array();
      for (char ch : record(c.events, f)) events.push_back({{"bytes", std::string(1, ch)}});
      gw.clearRequests();
      gw.setScript({"", {Json{{"events", events}}}, std::nullopt});
      Turn t = turn(c.model);
      ASSERT_TRUE(t.result) << t.result.error().message;
      EXPECT_EQ(t.result->Text, "Olá, mundo.");
      EXPECT_EQ(t.shown, "Olá, mundo.");
      EXPECT_EQ(t.result->StopReason, "end_turn");
      EXPECT_EQ(gw.requestCount(), 1u);
    }
  }
}

// A gateway that ends with "data: [DONE]" and no blank line, keeping the connection open: the
// answer ends at the marker, not at the idle limit (a stall would be tried again).
TEST_F(Replay, TheEndMarkerNeedsNoBlankLine) {
  const std::string text = R"({"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})";
  gw.setScript({"",
                {Json{{"events", {{{"bytes", "data: " + text + "\n\n"}}, {{"bytes", "data: [DONE]\n"}}, {{"hang", true}}}}}},
                std::nullopt});
  Turn t = turn("kordexis");
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->Text, "ok");
  EXPECT_EQ(gw.requestCount(), 1u);
}

// --- Refusals ---------------------------------------------------------------------------------

std::vector<Recorded> chatRefusalStream() {
  return {
      {"", chunk(R"({"index":0,"delta":{"role":"assistant","content":null,"refusal":""},"logprobs":null,"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{"refusal":"I'm sorry, "},"logprobs":null,"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{"refusal":"I can't assist with that request."},"logprobs":null,"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"})")},
      {"", chunk("", R"({"prompt_tokens":14,"completion_tokens":10,"total_tokens":24})")},
      {"", "[DONE]"},
  };
}

// The refusal's text is the answer: it is shown, kept, and the request is not sent again.
TEST_F(Replay, AChatRefusalIsTheAnswerAndIsNotSentAgain) {
  const std::string refusal = "I'm sorry, I can't assist with that request.";
  for (const char* model : {"kordexis", "kordexis-code"}) {
    SCOPED_TRACE(model);
    gw.clearRequests();
    gw.answerEveryRequest(replay(record(chatRefusalStream(), Framing::Service)));
    Turn t = turn(model);
    ASSERT_TRUE(t.result) << t.result.error().message;
    EXPECT_EQ(t.result->Text, refusal);
    EXPECT_EQ(t.shown, refusal);
    EXPECT_EQ(t.result->StopReason, "refusal");
    EXPECT_EQ(gw.requestCount(), 1u);
  }

  gw.answerEveryRequest(replay(record(chatRefusalStream(), Framing::Service)));
  std::string text, stop;
  for (const StreamEvent& e : stream("kordexis")) {
    if (e.Type == "content") text += e.Content;
    if (e.Type == "stop_reason") stop = e.StopReason;
  }
  EXPECT_EQ(text, refusal);
  EXPECT_EQ(stop, "refusal");
}

// A refusal without a word is still the model's last word on the request: never tried again.
TEST_F(Replay, ARefusalWithoutTextIsNotTriedAgain) {
  const std::vector<Recorded> anthropic = {
      {"message_start",
       R"({"type":"message_start","message":{"id":"msg_01R","type":"message","role":"assistant","model":"claude-x",)"
       R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":31,"output_tokens":1}}})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_sequence":null},"usage":{"output_tokens":1}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  };
  const std::vector<Recorded> thinking = {
      {"", chunk(R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{},"finish_reason":"refusal"})", R"({"prompt_tokens":31,"completion_tokens":1})")},
      {"", "[DONE]"},
  };
  const std::vector<Recorded> chat = {
      {"", chunk(R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{},"finish_reason":"refusal"})")},
      {"", "[DONE]"},
  };
  struct Case {
    std::string model;
    std::vector<Recorded> events;
  } cases[] = {{"claude-x", anthropic}, {"kordexis-code", thinking}, {"kordexis", chat}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    gw.clearRequests();
    gw.answerEveryRequest(replay(record(c.events, Framing::Service)));
    Turn t = turn(c.model);
    ASSERT_TRUE(t.result) << t.result.error().message;
    EXPECT_EQ(t.result->Text, "");
    EXPECT_EQ(t.result->StopReason, "refusal");
    EXPECT_EQ(gw.requestCount(), 1u);
    EXPECT_EQ(clock->slept(), util::Duration::zero());
  }
}

// --- Usage ------------------------------------------------------------------------------------

TEST_F(Replay, UsageComesFromTheChunkThatCarriesIt) {
  gw.setScript({"", {replay(record(chatCompletionsStream(), Framing::Service))}, std::nullopt});
  Turn t = turn("kordexis");
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->TokensIn, 19);
  EXPECT_EQ(t.result->TokensOut, 7);

  gw.setScript({"", {replay(record(chatCompletionsStream(), Framing::Service))}, std::nullopt});
  int in = 0, out = 0;
  for (const StreamEvent& e : stream("kordexis")) {
    in = std::max(in, e.TokensIn);
    out = std::max(out, e.TokensOut);
  }
  EXPECT_EQ(in, 19);
  EXPECT_EQ(out, 7);
}

// An answer the service's content filter withheld is a refusal too: asking again gets the same
// filter. A chat answer that finishes with "content_filter" and a response left incomplete by the
// filter end as a refusal, sent once, instead of as an empty answer asked for ten times more.
TEST_F(Replay, AnAnswerWithheldByTheContentFilterIsARefusal) {
  const std::vector<Recorded> chat = {
      {"", chunk(R"({"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"content_filter"})")},
      {"", chunk("", R"({"prompt_tokens":12,"completion_tokens":0,"total_tokens":12})")},
      {"", "[DONE]"},
  };
  for (const char* model : {"kordexis", "kordexis-code"}) {
    SCOPED_TRACE(model);
    gw.clearRequests();
    gw.answerEveryRequest(replay(record(chat, Framing::Service)));
    Turn t = turn(model);
    ASSERT_TRUE(t.result) << t.result.error().message;
    EXPECT_EQ(t.result->Text, "");
    EXPECT_EQ(t.result->StopReason, "refusal");
    EXPECT_EQ(gw.requestCount(), 1u);
  }

  const std::vector<Recorded> responses = {
      responsesStream()[0],
      {"response.incomplete",
       R"({"type":"response.incomplete","sequence_number":1,"response":)" +
           responseObject("incomplete", R"(,"incomplete_details":{"reason":"content_filter"},"output":[],)"
                                        R"("usage":{"input_tokens":12,"output_tokens":0,"total_tokens":12})") +
           "}"},
  };
  gw.answerEveryRequest(replay(record(responses, Framing::Service)));
  Turn t = turn("gpt-x");
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->StopReason, "refusal");
}

// --- Responses errors -------------------------------------------------------------------------

TEST_F(Replay, AFailedResponseFailsTheTurnWithTheServicesOwnWords) {
  std::vector<Recorded> partial = responsesStream();
  partial.resize(3);  // created, the message item, "Olá"
  std::vector<Recorded> flat = partial;
  flat.push_back({"error",
                  R"({"type":"error","sequence_number":3,"code":"server_error",)"
                  R"("message":"The model produced invalid content.","param":null})"});
  std::vector<Recorded> failed = partial;
  failed.push_back({"response.failed",
                    R"({"type":"response.failed","sequence_number":3,"response":)" +
                        responseObject("failed", R"(,"error":{"code":"server_error","message":)"
                                                 R"("The server had an error while processing your request."},)"
                                                 R"("usage":null)") +
                        "}"});
  std::vector<Recorded> limited = partial;
  limited.push_back({"error",
                     R"({"type":"error","sequence_number":3,"code":"rate_limit_exceeded",)"
                     R"("message":"Rate limit reached.","param":null})"});
  struct Case {
    std::vector<Recorded> events;
    std::string want;
    util::ErrorCode code;
  } cases[] = {
      {flat, "openai: The model produced invalid content.", util::ErrorCode::None},
      {failed, "openai: The server had an error while processing your request.", util::ErrorCode::None},
      {limited, "openai: Rate limit reached.", util::ErrorCode::Transient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    gw.setScript({"", {replay(record(c.events, Framing::Service))}, std::nullopt});
    Turn t = turn("gpt-x");
    ASSERT_FALSE(t.result) << t.result->Text;
    EXPECT_EQ(t.result.error().message, c.want);
    EXPECT_EQ(t.result.error().code, c.code);
  }
}

// --- Textual tool calls -----------------------------------------------------------------------

std::vector<Recorded> textAnswer(const std::vector<std::string>& pieces) {
  std::vector<Recorded> out;
  for (const std::string& p : pieces)
    out.push_back({"", chunk(R"({"index":0,"delta":{"content":)" + Json(p).dump() + R"(},"finish_reason":null})")});
  out.push_back({"", chunk(R"({"index":0,"delta":{},"finish_reason":"stop"})")});
  out.push_back({"", "[DONE]"});
  return out;
}

TEST_F(Replay, MarkedParametersThatAreNotTextsKeepTheirJsonValues) {
  gw.setScript({"",
                {replay(record(textAnswer({"Vou buscar.\n\n<｜DSML｜function_calls>\n<｜DSML｜invoke name=\"Grep\">\n",
                                           "<｜DSML｜parameter name=\"pattern\" string=\"true\">42</｜DSML｜parameter>\n"
                                           "<｜DSML｜parameter name=\"head_limit\" string=\"false\">5</｜DSML｜parameter>\n",
                                           "<｜DSML｜parameter name=\"multiline\" string=\"false\">true</｜DSML｜parameter>\n"
                                           "<｜DSML｜parameter name=\"glob\" string=\"false\">*.go</｜DSML｜parameter>\n"
                                           "<｜DSML｜parameter name=\"paths\" string=\"false\">[\"a\", 2]</｜DSML｜parameter>\n"
                                           "</｜DSML｜invoke>\n</｜DSML｜function_calls>"}),
                               Framing::Service))},
                std::nullopt});
  Turn t = turn("kordexis");
  ASSERT_TRUE(t.result) << t.result.error().message;
  ASSERT_EQ(t.result->ToolCalls.size(), 1u);
  const types::ToolCall& call = t.result->ToolCalls[0];
  EXPECT_EQ(call.Name, "Grep");
  // Marked as text, a number stays text; marked as not text, it is read as JSON; what does not
  // read as JSON stays the text it is.
  EXPECT_EQ(call.Params, (Json{{"pattern", "42"},
                               {"head_limit", 5},
                               {"multiline", true},
                               {"glob", "*.go"},
                               {"paths", Json::array({"a", 2})}}));
  EXPECT_EQ(t.result->StopReason, "tool_use");
  EXPECT_EQ(util::trimSpace(t.result->Text), "Vou buscar.");
}

TEST_F(Replay, AToolCallWrapperOfAnotherModelLeavesNoTrace) {
  gw.setScript({"",
                {replay(record(textAnswer({"Vou ler o arquivo.\n<minimax:tool_call>\n<invoke name=\"Read\">\n",
                                           "<parameter name=\"file_path\">main.go</parameter>\n</invoke>\n",
                                           "</minimax:tool_call>"}),
                               Framing::Service))},
                std::nullopt});
  Turn t = turn("kordexis");
  ASSERT_TRUE(t.result) << t.result.error().message;
  ASSERT_EQ(t.result->ToolCalls.size(), 1u);
  EXPECT_EQ(t.result->ToolCalls[0].Name, "Read");
  EXPECT_EQ(t.result->ToolCalls[0].Params, (Json{{"file_path", "main.go"}}));
  EXPECT_EQ(util::trimSpace(t.result->Text), "Vou ler o arquivo.");
  EXPECT_EQ(util::trimSpace(t.shown), "Vou ler o arquivo.");
}

}  // namespace
}  // namespace solvaren::llm
