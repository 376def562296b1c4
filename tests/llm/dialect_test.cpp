// One decoder per dialect serves both the tool turn and the streamed chat: the same payloads
// read by both, where the two differ in what they make of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "llm/dialect/dialect.h"
#include "llm/plain_stream.h"
#include "llm/retry.h"
#include "llm/tool_turn.h"
#include "util/strings.h"

namespace solvaren::llm {
namespace {

// What a tool turn made of the payloads: its failure, or the answer and the text shown.
struct TurnSeen {
  std::string error;
  std::string text;
  std::string shown;
  std::string stop;
  int in = 0;
  int out = 0;
  int cacheRead = 0;
  std::vector<std::string> calls;  // names
};

TurnSeen turnOf(const std::string& dialectName, bool filter, const std::vector<std::string>& payloads) {
  const dialect::Dialect& d = dialect::named(dialectName);
  auto decoder = d.decoder();
  auto out = util::Channel<std::string>::make(100);
  util::Context ctx;
  TurnAssembler turn(d, filter, ctx, out, "m");
  for (const std::string& p : payloads) {
    decoder->decode(p, turn);
    if (!turn.ok()) break;
  }
  auto r = turn.finish(*decoder);
  out->close();
  TurnSeen seen;
  while (auto piece = out->recv()) seen.shown += *piece;
  if (!r) {
    seen.error = r.error().message;
    return seen;
  }
  seen.text = r->Text;
  seen.stop = r->StopReason;
  seen.in = r->TokensIn;
  seen.out = r->TokensOut;
  seen.cacheRead = r->CacheRead;
  for (const types::ToolCall& c : r->ToolCalls) seen.calls.push_back(c.Name);
  return seen;
}

// The events a streamed chat sends for the payloads, as "type" or "type:detail".
std::vector<std::string> streamOf(const std::string& dialectName, const std::vector<std::string>& payloads) {
  auto decoder = dialect::named(dialectName).plainDecoder();
  auto ch = util::Channel<StreamEvent>::make(100);
  util::Context ctx;
  PlainStream stream(*decoder, ch, ctx, "m");
  for (const std::string& p : payloads)
    if (!stream.data(p)) break;
  ch->close();
  std::vector<std::string> seen;
  while (auto e = ch->recv()) {
    std::string s = e->Type;
    if (!e->Content.empty()) s += ":" + e->Content;
    if (!e->StopReason.empty()) s += ":" + e->StopReason + "/" + std::to_string(e->TokensOut);
    if (e->Type == "usage") s += ":" + std::to_string(e->TokensIn);
    if (e->Error) s += ":" + e->Error->message;
    seen.push_back(s);
  }
  return seen;
}

TEST(DialectDecoders, AnthropicTextOfOtherDeltasIsStreamedButNotPartOfTheAnswer) {
  std::vector<std::string> payloads = {
      R"({"type":"message_start","message":{"usage":{"input_tokens":0,"cache_read_input_tokens":4}}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","delta":{"type":"citations_delta","text":"[1]"}})",
      R"({"type":"message_stop"})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}})",
  };
  TurnSeen t = turnOf("anthropic", false, payloads);
  // The turn reads on after "message_stop"; the streamed chat ends there.
  EXPECT_EQ(t.text, "ab");
  EXPECT_EQ(t.shown, "ab");
  EXPECT_EQ(t.stop, "end_turn");
  EXPECT_EQ(streamOf("anthropic", payloads), (std::vector<std::string>{"content:a", "content:[1]", "done"}));
}

TEST(DialectDecoders, ResponsesCallsMakeTheTurnStopForToolUseOnly) {
  std::vector<std::string> payloads = {
      R"({"type":"response.output_item.added","item":{"type":"reasoning"}})",
      R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c1","name":"Read"}})",
      R"({"type":"response.function_call_arguments.delta","delta":"{\"path\":\"a\"}"})",
      R"({"type":"response.function_call_arguments.done"})",
      R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":0,"output_tokens":7}}})",
  };
  TurnSeen t = turnOf("openai_responses", false, payloads);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.calls, (std::vector<std::string>{"Read"}));
  EXPECT_EQ(t.stop, "tool_use");
  EXPECT_EQ(t.out, 7);
  // No input tokens: no "usage" event; the stream's stop reason ignores the calls.
  EXPECT_EQ(streamOf("openai_responses", payloads),
            (std::vector<std::string>{"reasoning", "stop_reason:end_turn/7", "done"}));
}

TEST(DialectDecoders, ResponsesErrorsEndTheTurnButNotTheStream) {
  std::vector<std::string> payloads = {
      R"({"type":"response.failed"})",
      R"({"type":"response.output_text.delta","delta":"still here"})",
  };
  EXPECT_EQ(turnOf("openai_responses", false, payloads).error, "openai: openai request failed");
  EXPECT_EQ(streamOf("openai_responses", payloads),
            (std::vector<std::string>{"error:openai: openai request failed", "content:still here"}));
}

// A stream's error says what kind of failure it is by its code or type, in every dialect: a
// refusal as too long for the model, an overload worth another try, or neither.
TEST(DialectDecoders, AStreamErrorIsKnownByItsCodeOrType) {
  struct Case {
    std::string dialect, payload;
    util::ErrorCode want;
  } cases[] = {
      {"openai_chat", R"({"error":{"message":"m","code":"context_length_exceeded"}})", util::ErrorCode::ContextTooLong},
      {"openai_chat", R"({"error":{"message":"m","type":"overloaded_error","code":null}})", util::ErrorCode::Transient},
      {"openai_chat", R"({"error":{"message":"requested 135029 tokens; 503"}})", util::ErrorCode::None},
      // A status for its code is judged as the status of a failed answer is.
      {"openai_chat", R"({"error":{"message":"Provider returned error","code":502}})", util::ErrorCode::Transient},
      {"openai_chat", R"({"error":{"code":429}})", util::ErrorCode::Transient},
      {"openai_chat", R"({"error":{"message":"m","code":400}})", util::ErrorCode::None},
      {"zq_chat_thinking", R"({"error":{"message":"m","code":413}})", util::ErrorCode::ContextTooLong},
      {"openai_responses", R"({"type":"error","error":{"code":529}})", util::ErrorCode::Transient},
      {"zq_chat_thinking", R"({"error":{"message":"m","type":"request_too_large"}})", util::ErrorCode::ContextTooLong},
      {"anthropic", R"({"type":"error","error":{"type":"request_too_large","message":"m"}})",
       util::ErrorCode::ContextTooLong},
      {"anthropic", R"({"type":"error","error":{"type":"api_error","message":"upstream 529"}})", util::ErrorCode::None},
      {"openai_responses", R"({"type":"response.failed","error":{"code":"context_length_exceeded","message":"m"}})",
       util::ErrorCode::ContextTooLong},
      {"openai_responses", R"({"type":"response.failed","error":{"code":"rate_limit_exceeded","message":"m"}})",
       util::ErrorCode::Transient},
  };
  for (const Case& c : cases) {
    const dialect::Dialect& d = dialect::named(c.dialect);
    auto decoder = d.decoder();
    util::Context ctx;
    TurnAssembler turn(d, false, ctx, util::Channel<std::string>::make(100), "m");
    decoder->decode(c.payload, turn);
    auto r = turn.finish(*decoder);
    ASSERT_FALSE(r) << c.dialect << " " << c.payload;
    EXPECT_EQ(r.error().code, c.want) << c.dialect << " " << c.payload;

    auto plain = d.plainDecoder();
    auto ch = util::Channel<StreamEvent>::make(100);
    PlainStream stream(*plain, ch, ctx, "m");
    stream.data(c.payload);
    ch->close();
    auto e = ch->recv();
    ASSERT_TRUE(e && e->Error) << c.dialect << " " << c.payload;
    EXPECT_EQ(e->Error->code, c.want) << c.dialect << " " << c.payload;
  }
}

TEST(DialectDecoders, ThinkingErrorChunkShowsItsTextFirstInTheTurnOnly) {
  const std::string text(40, 'x');
  std::vector<std::string> payloads = {R"({"choices":[{"delta":{"content":")" + text +
                                       R"("}}],"error":{"message":"quota"}})"};
  TurnSeen t = turnOf("zq_chat_thinking", true, payloads);
  EXPECT_EQ(t.error, "zqcode: quota");
  // The text before the failure is shown whole: what the filter held back is released too.
  EXPECT_EQ(t.shown, text);
  // Plain requests of the thinking dialect are chat completions: the error alone.
  EXPECT_EQ(streamOf("zq_chat_thinking", payloads), (std::vector<std::string>{"error:quota"}));
  EXPECT_EQ(turnOf("openai_chat", false, payloads).error, "zq: quota");
}

TEST(DialectDecoders, ChatReasoningIsStreamedButKeptOnlyByTheThinkingTurn) {
  std::vector<std::string> payloads = {R"({"choices":[{"delta":{"reasoning_content":"hmm","content":"ok"}}]})"};
  const dialect::Dialect& chat = dialect::named("openai_chat");
  for (const char* name : {"openai_chat", "zq_chat_thinking"}) {
    const dialect::Dialect& d = dialect::named(name);
    auto decoder = d.decoder();
    util::Context ctx;
    TurnAssembler turn(d, false, ctx, nullptr, "m");
    decoder->decode(payloads[0], turn);
    auto r = turn.finish(*decoder);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->Reasoning, &d == &chat ? "" : "hmm") << name;
  }
  EXPECT_EQ(streamOf("openai_chat", payloads), (std::vector<std::string>{"content:ok", "reasoning"}));
}

TEST(DialectDecoders, UnreadablePayloadsGiveNoEvents) {
  for (const char* name : {"openai_chat", "openai_responses", "anthropic", "zq_chat_thinking"}) {
    std::vector<std::string> payloads = {"not json", "[1,2]", R"({"choices":"x"})", ""};
    TurnSeen t = turnOf(name, false, payloads);
    EXPECT_EQ(t.error, "") << name;
    EXPECT_EQ(t.text, "") << name;
    EXPECT_EQ(t.stop, "end_turn") << name;
    EXPECT_TRUE(streamOf(name, payloads).empty()) << name;
  }
}

// Text a service sends with a byte that is not UTF-8, or half of a surrogate pair, loses only
// that character (shown as U+FFFD, as every dialect's reader of chat chunks already does), never
// the whole piece of the answer around it.
TEST(Decoders, TextThatIsNotValidUtf8LosesOnlyTheBadCharacter) {
  const std::string bad = "ok \xff end";
  const std::string lone = R"(ok \ud83d end)";
  struct Case {
    const char* dialect;
    std::string payload;
  } cases[] = {
      {"anthropic", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + bad + R"("}})"},
      {"anthropic", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + lone + R"("}})"},
      {"openai_responses", R"({"type":"response.output_text.delta","delta":")" + bad + R"("})"},
      {"openai_responses", R"({"type":"response.output_text.delta","delta":")" + lone + R"("})"},
  };
  for (const Case& c : cases) {
    TurnSeen seen = turnOf(c.dialect, false, {c.payload});
    EXPECT_EQ(seen.text, "ok \xEF\xBF\xBD end") << c.dialect << " " << c.payload << " " << seen.error;
  }
}

// Some gateways write an error as a bare string ({"error": "..."}): the turn fails with those
// words instead of reading as an empty answer that is asked for again.
TEST(Decoders, AnErrorGivenAsAStringFailsTheTurnWithItsWords) {
  for (const char* dialectName : {"openai_chat", "zq_chat_thinking", "anthropic"}) {
    TurnSeen seen = turnOf(dialectName, false, {R"({"error":"upstream model is unavailable"})"});
    EXPECT_NE(seen.error.find("upstream model is unavailable"), std::string::npos)
        << dialectName << ": " << seen.error << " / text " << seen.text;
  }
}

}  // namespace
}  // namespace solvaren::llm

namespace solvaren::llm {

// A refused request says it is too long for the model in the words some services use, with a
// type that alone says only that the request was invalid; other invalid requests stay as they are.
TEST(GatewayStatus, AnAnswerThatSaysThePromptIsTooLongIsKnownAsSuch) {
  struct Case {
    int status;
    std::string body;
    util::ErrorCode want;
  } cases[] = {
      {400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 208310 tokens > 200000 maximum"}})",
       util::ErrorCode::ContextTooLong},
      {400,
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.","type":"invalid_request_error","param":"messages","code":null}})",
       util::ErrorCode::ContextTooLong},
      {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: field required"}})",
       util::ErrorCode::None},
      {400, R"({"error":{"message":"prompt is too long","type":"authentication_error"}})", util::ErrorCode::None},
      {400, "prompt is too long", util::ErrorCode::None},
      {413, "", util::ErrorCode::ContextTooLong},
      {400, R"({"error":{"code":413,"message":"Request Entity Too Large"}})", util::ErrorCode::ContextTooLong},
  };
  for (const Case& c : cases) {
    util::Error e = statusError(c.status, c.body);
    EXPECT_EQ(e.code, c.want) << c.body;
    EXPECT_EQ(e.message, "cloud error (" + std::to_string(c.status) + "): " + c.body);
  }
}

namespace {

// An error comes in several shapes: its words alone, an object with a message, an object that
// only names its kind by a code or type. Each fails the turn, and ends a streamed chat, with what
// it says, in every dialect; the kind decides whether it is worth another try.
TEST(Decoders, EveryShapeOfAnErrorFailsTheTurnWithWhatItSays) {
  struct Case {
    const char* dialect;
    std::string payload;
    std::string words;
    util::ErrorCode code = util::ErrorCode::None;
  } cases[] = {
      {"openai_responses", R"({"error":"upstream model is unavailable"})", "upstream model is unavailable"},
      {"openai_responses", R"({"type":"error","error":"the gateway is shutting down"})", "the gateway is shutting down"},
      {"openai_responses", R"({"type":"response.failed","response":{"status":"failed","error":"quota used up"}})",
       "quota used up"},
      {"openai_responses", R"({"type":"error","error":{"code":"rate_limit_exceeded"}})", "rate_limit_exceeded",
       util::ErrorCode::Transient},
      {"openai_chat", R"({"error":{"code":"rate_limit_exceeded"}})", "rate_limit_exceeded", util::ErrorCode::Transient},
      {"zq_chat_thinking", R"({"error":{"type":"overloaded_error","message":null}})", "overloaded_error",
       util::ErrorCode::Transient},
      {"anthropic", R"({"type":"error","error":{"type":"overloaded_error"}})", "overloaded_error",
       util::ErrorCode::Transient},
      // A code that is a number, the upstream's HTTP status, names the error and says its kind.
      {"anthropic", R"({"type":"error","error":{"code":529}})", "529", util::ErrorCode::Transient},
      {"openai_responses", R"({"type":"error","code":503,"message":"Service Unavailable"})", "Service Unavailable",
       util::ErrorCode::Transient},
      {"openai_chat", R"({"error":{"code":404,"message":"No endpoints found"}})", "No endpoints found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + " " + c.payload);
    const dialect::Dialect& d = dialect::named(c.dialect);
    auto decoder = d.decoder();
    util::Context ctx;
    TurnAssembler turn(d, false, ctx, util::Channel<std::string>::make(100), "m");
    decoder->decode(c.payload, turn);
    auto r = turn.finish(*decoder);
    ASSERT_FALSE(r) << "text " << r->Text;
    EXPECT_NE(r.error().message.find(c.words), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().code, c.code) << r.error().message;

    std::vector<std::string> events = streamOf(c.dialect, {c.payload});
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].starts_with("error:")) << events[0];
    EXPECT_NE(events[0].find(c.words), std::string::npos) << events[0];
  }
}

// A payload whose error member says there is none (null, false, an empty object) is an ordinary
// piece of the answer.
TEST(Decoders, AnErrorMemberThatHoldsNoErrorLeavesTheAnswerAlone) {
  struct Case {
    const char* dialect;
    std::string payload;
  } cases[] = {
      {"openai_chat", R"({"error":null,"choices":[{"index":0,"delta":{"content":"ok"}}]})"},
      {"openai_chat", R"({"error":false,"choices":[{"index":0,"delta":{"content":"ok"}}]})"},
      {"zq_chat_thinking", R"({"choices":[{"index":0,"delta":{"content":"ok"}}],"error":{}})"},
      {"anthropic", R"({"type":"content_block_delta","error":null,"delta":{"type":"text_delta","text":"ok"}})"},
      {"anthropic", R"({"type":"content_block_delta","error":false,"delta":{"type":"text_delta","text":"ok"}})"},
      {"openai_responses", R"({"type":"response.output_text.delta","error":null,"delta":"ok"})"},
      {"openai_responses", R"({"type":"response.output_text.delta","error":{},"delta":"ok"})"},
  };
  for (const Case& c : cases) {
    TurnSeen t = turnOf(c.dialect, false, {c.payload});
    EXPECT_EQ(t.error, "") << c.dialect << " " << c.payload;
    EXPECT_EQ(t.text, "ok") << c.dialect << " " << c.payload;
  }
}

// Text in every form a service may write it, in every dialect's reader: a pair of surrogate
// escapes is one character, half of one or a byte that is not UTF-8 (an overlong form, a
// sequence cut short, an encoded surrogate) is one U+FFFD each, and nothing else of the piece is
// lost, whichever of them a payload holds together.
TEST(Decoders, EveryDialectReadsTextInEveryFormTheWireMayCarry) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string escaped;  // the text as it stands inside the JSON string
    std::string want;
  } cases[] = {
      {R"(a \ud83d\ude00 b)", "a \xF0\x9F\x98\x80 b"},
      {R"(a \uD83D\uDE00 b)", "a \xF0\x9F\x98\x80 b"},
      {"a \xff \\ud83d\\ude00 b", "a " + fffd + " \xF0\x9F\x98\x80 b"},  // the pair survives the repair
      {R"(a \ud83d b)", "a " + fffd + " b"},
      {R"(a \ude00 b)", "a " + fffd + " b"},
      {R"(a \ud83d\ud83d\ude00 b)", "a " + fffd + "\xF0\x9F\x98\x80 b"},
      {R"(a \\ud83d b)", R"(a \ud83d b)"},  // an escaped backslash: the letters are text
      {"a \xC0\xAF b", "a " + fffd + fffd + " b"},              // overlong "/"
      {"a \xED\xA0\xBD b", "a " + fffd + fffd + fffd + " b"},   // a surrogate written as UTF-8
      {"a \xF0\x9F b", "a " + fffd + fffd + " b"},              // a sequence cut short
      {"a \xF4\x90\x80\x80 b", "a " + fffd + fffd + fffd + fffd + " b"},  // past U+10FFFF
  };
  auto payload = [](const std::string& dialectName, const std::string& t) -> std::string {
    if (dialectName == "anthropic")
      return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + t + R"("}})";
    if (dialectName == "openai_responses") return R"({"type":"response.output_text.delta","delta":")" + t + R"("})";
    return R"({"choices":[{"index":0,"delta":{"content":")" + t + R"("}}]})";
  };
  for (const char* name : {"openai_chat", "zq_chat_thinking", "anthropic", "openai_responses"}) {
    for (const Case& c : cases) {
      TurnSeen t = turnOf(name, false, {payload(name, c.escaped)});
      EXPECT_EQ(t.text, c.want) << name << " " << util::quote(c.escaped) << " " << t.error;
    }
  }
}

}  // namespace
}  // namespace solvaren::llm

namespace solvaren::llm {
namespace {

// The closing message_delta of an Anthropic stream carries the whole answer's counts, the input
// ones included (some gateways give them only there): those present are read; those absent leave
// what message_start said.
TEST(Decoders, AnthropicCountsInTheClosingDeltaAreRead) {
  const std::string text = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})";
  const std::string closing =
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
      R"("usage":{"input_tokens":120,"cache_read_input_tokens":30,"output_tokens":9}})";
  std::vector<std::string> late = {R"({"type":"message_start","message":{"usage":{"input_tokens":0}}})", text,
                                   closing};
  TurnSeen t = turnOf("anthropic", false, late);
  EXPECT_EQ(t.in, 120);
  EXPECT_EQ(t.out, 9);
  EXPECT_EQ(t.cacheRead, 30);
  std::vector<std::string> events = streamOf("anthropic", late);
  EXPECT_NE(std::find(events.begin(), events.end(), "usage:120"), events.end()) << util::join(events, " ");

  std::vector<std::string> early = {R"({"type":"message_start","message":{"usage":{"input_tokens":25}}})", text,
                                    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})"};
  TurnSeen e = turnOf("anthropic", false, early);
  EXPECT_EQ(e.in, 25);
  EXPECT_EQ(e.out, 9);
}

}  // namespace
}  // namespace solvaren::llm

namespace solvaren::llm {
namespace {

// An error object whose message is no text (an object of details, a number) still fails the turn,
// named by its kind; it is never taken for a piece that could not be read and passed over, which
// would end the answer empty and send the request again.
TEST(Decoders, AnErrorWhoseMessageIsNoTextFailsTheTurnByItsKind) {
  struct Case {
    const char* dialect;
    std::string payload;
    std::string words;
  } cases[] = {
      {"openai_chat", R"({"error":{"message":{"detail":"quota used up"},"type":"insufficient_quota"}})",
       "insufficient_quota"},
      {"openai_chat", R"({"error":{"message":42,"code":"server_error"}})", "server_error"},
      {"zq_chat_thinking", R"({"error":{"message":["a","b"],"type":"server_error"}})", "server_error"},
      {"anthropic", R"({"type":"error","error":{"type":"overloaded_error","message":{"x":1}}})", "overloaded_error"},
      {"openai_responses", R"({"type":"error","error":{"code":"server_error","message":7}})", "server_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + " " + c.payload);
    const dialect::Dialect& d = dialect::named(c.dialect);
    auto decoder = d.decoder();
    util::Context ctx;
    TurnAssembler turn(d, false, ctx, util::Channel<std::string>::make(100), "m");
    decoder->decode(c.payload, turn);
    auto r = turn.finish(*decoder);
    if (r) {
      ADD_FAILURE() << "an answer: " << r->Text;
      continue;
    }
    EXPECT_NE(r.error().message.find(c.words), std::string::npos) << r.error().message;
  }
}

// A retry's text set against what the attempts before it showed, piece by piece as the
// connection delivers it: what repeats is not shown again, what goes beyond is, and a retry that
// departs from it is shown whole as a paragraph of its own. What the caller has seen is left for
// the next attempt.
TEST(TurnAssembler, ARetryShowsOnlyWhatGoesBeyondWhatWasShown) {
  struct Case {
    std::vector<std::string> first, second;
    std::vector<std::string> sent;  // by the second attempt, flush by flush
    std::string seen;               // left for an attempt after them
  } cases[] = {
      {{"ab", "cd"}, {"ab", "cd", "ef"}, {"ef"}, "abcdef"},
      {{"ab", "cd"}, {"a", "bc"}, {}, "abcd"},
      {{"ab", "cd"}, {"abc", "dxy", "z"}, {"xy", "z"}, "abcdxyz"},
      {{"ab", "cd"}, {"ab", "cx", "y"}, {"\n\nabcx", "y"}, "abcxy"},
      {{"abc"}, {"abcdef", "gh"}, {"def", "gh"}, "abcdefgh"},
      {{"abcdef"}, {"abc", "dXf", "g"}, {"\n\nabcdXf", "g"}, "abcdXfg"},
      {{"ab"}, {"x", "ab"}, {"\n\nx", "ab"}, "xab"},
      {{}, {"a", "b"}, {"a", "b"}, "ab"},
  };
  const dialect::Dialect& d = dialect::named("anthropic");
  util::Context ctx;
  for (const Case& c : cases) {
    std::string shown;
    {
      TurnAssembler first(d, false, ctx, nullptr, "m", &shown);
      for (const std::string& piece : c.first) {
        first.on(dialect::textEvent(dialect::EventKind::Text, piece));
        first.flush();
      }
      first.fail(util::Error("unexpected EOF"));
      first.release();
    }
    auto out = util::Channel<std::string>::make(100);
    TurnAssembler second(d, false, ctx, out, "m", &shown);
    for (const std::string& piece : c.second) {
      second.on(dialect::textEvent(dialect::EventKind::Text, piece));
      second.flush();
    }
    out->close();
    std::vector<std::string> sent;
    while (auto piece = out->recv()) sent.push_back(*piece);
    EXPECT_EQ(sent, c.sent) << util::join(c.first, "|") << " / " << util::join(c.second, "|");
    EXPECT_EQ(shown, c.seen) << util::join(c.first, "|") << " / " << util::join(c.second, "|");
  }
}


// An answer with textual tool calls, cut after any of its pieces and written again whole by a
// retry, in pieces of every small size flushed one by one: the caller sees the text outside the
// calls once, nothing twice, nothing lost, whatever the filter held back at the cut.
TEST(TurnAssembler, ACutAnywhereThenTheSameAnswerShowsItOnce) {
  const std::string call = R"(<tool_call>{"name":"Read","params":{"path":"a"}}</tool_call>)";
  const struct {
    std::string answer, shown;
  } cases[] = {
      {"Lendo. " + call + " e depois", "Lendo.  e depois"},
      {"a <b> c <invoke name=\"x\"></invoke>d", "a <b> c d"},
      {"<function_calls>x</function_calls>é<", "é<"},
  };
  const dialect::Dialect& d = dialect::named("anthropic");
  util::Context ctx;
  auto inPieces = [](const std::string& s, size_t size) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < s.size(); i += size) pieces.push_back(s.substr(i, size));
    return pieces;
  };
  for (const auto& c : cases) {
    for (size_t size = 1; size <= 5; ++size) {
      const std::vector<std::string> pieces = inPieces(c.answer, size);
      for (size_t cut = 0; cut <= pieces.size(); ++cut) {
        std::string shown;
        auto out = util::Channel<std::string>::make(1000);
        {
          TurnAssembler first(d, true, ctx, out, "m", &shown);
          for (size_t i = 0; i < cut; ++i) {
            first.on(dialect::textEvent(dialect::EventKind::Text, pieces[i]));
            first.flush();
          }
          first.fail(util::Error("unexpected EOF"));
          first.release();
        }
        TurnAssembler second(d, true, ctx, out, "m", &shown);
        for (const std::string& piece : pieces) {
          second.on(dialect::textEvent(dialect::EventKind::Text, piece));
          second.flush();
        }
        second.release();
        out->close();
        std::string seen;
        while (auto piece = out->recv()) seen += *piece;
        EXPECT_EQ(seen, c.shown) << c.answer << " in pieces of " << size << ", cut after " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace solvaren::llm
