// Every shape a gateway's answer can take, said right by the real client over the loopback
// gateway: the counts of a plain stream, an error in the middle of an answer, a body that is no
// event stream, a stream cut off before its end, Retry-After and the bound on the whole wait,
// several choices in one stream, a refusal as too long in every form, and the counts Anthropic's
// closing delta carries. The streams are written as each service documents its wire format and
// replayed byte for byte in every framing the event-stream standard allows.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "config/version.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/cloud_client.h"
#include "llm/recorded_streams.h"
#include "llm/retry.h"
#include "llm/test_client.h"
#include "llm/test_messages.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::llm {
namespace {

using namespace std::chrono_literals;
using namespace recorded;
using testing::msg;

// The stream ends right here, without its end: no line ending, no end marker.
struct Cut {
  std::string bytes;
};

std::string chatText(const std::string& text) {
  return chunk(R"({"index":0,"delta":{"content":)" + Json(text).dump() + R"(},"logprobs":null,"finish_reason":null})");
}

std::string anthropicText(const std::string& text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + Json(text).dump() + "}}";
}

const Recorded kAnthropicStart = {
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_01Hx","type":"message","role":"assistant","model":"claude-x",)"
    R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":28,"output_tokens":1}}})"};
const Recorded kAnthropicBlock = {"content_block_start",
                                  R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"};

// Anthropic's answer whose closing delta carries the whole answer's counts, the input ones
// included, which differ from what its start said.
std::vector<Recorded> anthropicClosingCounts() {
  return {kAnthropicStart,
          kAnthropicBlock,
          {"content_block_delta", anthropicText("Olá, mundo.")},
          {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
          {"message_delta",
           R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
           R"("usage":{"input_tokens":612,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":45}})"},
          {"message_stop", R"({"type":"message_stop"})"}};
}

class Answers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config::SetVersions("0.3.0", "1.6.3", "Varnholt"); }
  void SetUp() override { ASSERT_TRUE(gw.start()); }

  std::shared_ptr<CloudClient> client(const std::string& model, util::Duration idle = 5s) {
    auto c = testing::testClient("test-key", gw.baseURL(), model, 4096, idle, clock);
    EXPECT_TRUE(c);
    return c;
  }

  struct Turn {
    util::Result<ToolResponse> result;
    std::string shown;
    std::vector<RetryNotice> retries;
  };
  Turn turn(const std::string& model, util::Duration idle = 5s) {
    auto c = client(model, idle);
    auto ch = util::Channel<std::string>::make(100);
    std::string shown;
    std::jthread drain([&] {
      while (auto s = ch->recv()) shown += *s;
    });
    std::vector<RetryNotice> retries;
    util::Result<ToolResponse> r = util::fail("not run");
    if (model == "gpt-x") {
      r = c->chatWithToolsOnce(util::Context(), {"gpt-x", "gpt-x", &responsesRow()}, R"({"model":"gpt-x"})", ch);
    } else {
      ChatOptions opts;
      opts.OnRetry = [&](const RetryNotice& n) { retries.push_back(n); };
      r = c->ChatWithTools(util::Context(), {msg("user", "oi")}, {}, ch, opts);
    }
    ch->close();
    drain.join();
    return {std::move(r), std::move(shown), std::move(retries)};
  }

  std::vector<StreamEvent> stream(const std::string& model, util::Duration idle = 5s) {
    auto c = client(model, idle);
    auto ch = c->ChatStream(util::Context(), {msg("user", "oi")});
    EXPECT_TRUE(ch) << ch.error().message;
    std::vector<StreamEvent> out;
    if (!ch) return out;
    while (auto e = (*ch)->recv()) out.push_back(std::move(*e));
    return out;
  }

  static std::string types(const std::vector<StreamEvent>& events) {
    std::string out;
    for (const StreamEvent& e : events) out += e.Type + " ";
    return out;
  }
  static std::string content(const std::vector<StreamEvent>& events) {
    std::string out;
    for (const StreamEvent& e : events)
      if (e.Type == "content") out += e.Content;
    return out;
  }

  fakes::FakeGateway gw;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
};

// --- The counts of an answer ------------------------------------------------------------------

// A plain stream's counts are those the tool turn counts for the same answer: the usage the chat
// stream sends in a chunk of its own, and the input count Anthropic's closing delta gives.
TEST_F(Answers, ThePlainStreamCountsWhatTheToolTurnCounts) {
  struct Case {
    std::string name, model;
    std::vector<Recorded> events;
    int in, out;
  } cases[] = {
      {"usage in a chunk of its own", "kordexis", chatCompletionsStream(), 19, 7},
      {"usage with the finish reason", "kordexis-code", thinkingStream(), 23, 11},
      {"anthropic", "claude-x", anthropicStream(), 25, 9},
      {"anthropic's closing delta", "claude-x", anthropicClosingCounts(), 612, 45},
  };
  for (const Case& c : cases) {
    for (Framing f : kFramings) {
      SCOPED_TRACE(c.name + " " + framingName(f));
      gw.answerEveryRequest(replay(record(c.events, f)));
      Turn t = turn(c.model);
      ASSERT_TRUE(t.result) << t.result.error().message;
      EXPECT_EQ(t.result->TokensIn, c.in);
      EXPECT_EQ(t.result->TokensOut, c.out);

      std::vector<StreamEvent> events = stream(c.model);
      EXPECT_EQ(content(events), "Olá, mundo.");
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().Type, "done");
      // What the "stop_reason" event carries is the answer's output count; the last "usage"
      // event's counts are the whole answer's.
      int stopOut = -1;
      const StreamEvent* usage = nullptr;
      StreamCounts counts;
      for (const StreamEvent& e : events) {
        counts.take(e);
        if (e.Type == "stop_reason") stopOut = e.TokensOut;
        if (e.Type == "usage") usage = &e;
      }
      EXPECT_EQ(stopOut, c.out) << types(events);
      ASSERT_NE(usage, nullptr) << types(events);
      EXPECT_EQ(usage->TokensIn, c.in);
      EXPECT_EQ(counts.TokensIn, c.in);
      EXPECT_EQ(counts.TokensOut, c.out);
    }
  }
}

// --- An error in the middle of an answer ------------------------------------------------------

std::vector<Recorded> anthropicHelloThenError(const std::string& type, const std::string& message) {
  return {kAnthropicStart,
          kAnthropicBlock,
          {"content_block_delta", anthropicText("Hello")},
          {"ping", R"({"type": "ping"})"},
          {"content_block_delta", anthropicText(" there")},
          {"error", R"({"type":"error","error":{"type":")" + type + R"(","message":")" + message + R"("}})"}};
}

// An error event after some text fails the attempt with the service's words: tried again when
// its type is one that passes (overloaded), at once otherwise; the text before it stays shown,
// once, and the plain stream gives it before the error.
TEST_F(Answers, AnErrorEventMidStreamFailsTheAttemptWithItsWords) {
  struct Case {
    std::string name, model;
    std::vector<Recorded> events;
    std::string turnWords, streamWords;
    bool retried;
  } cases[] = {
      {"overloaded", "claude-x", anthropicHelloThenError("overloaded_error", "Overloaded"),
       "stream error: Overloaded", "Overloaded", true},
      {"api error", "claude-x", anthropicHelloThenError("api_error", "Internal server error"),
       "stream error: Internal server error", "Internal server error", false},
      {"chat chunk", "kordexis",
       {{"", chatText("Hello")}, {"", chatText(" there")},
        {"", R"({"error":{"message":"Overloaded","type":"overloaded_error","param":null,"code":null}})"}},
       "zq: Overloaded", "Overloaded", true},
      {"chat chunk with a status for its code", "kordexis",
       {{"", chatText("Hello")}, {"", chatText(" there")}, {"", R"({"error":{"code":503}})"}}, "zq: 503", "503", true},
  };
  for (const Case& c : cases) {
    for (Framing f : {Framing::Service, Framing::CRLF, Framing::NoTrailingBlank}) {
      SCOPED_TRACE(c.name + " " + framingName(f));
      gw.clearRequests();
      gw.answerEveryRequest(replay(record(c.events, f)));
      util::LogCapture log;
      Turn t = turn(c.model);
      ASSERT_FALSE(t.result) << t.result->Text;
      EXPECT_EQ(t.result.error().message, c.turnWords);
      EXPECT_EQ(t.shown, "Hello there");
      EXPECT_EQ(gw.requestCount() > 1, c.retried) << gw.requestCount();
      EXPECT_EQ(log.contains("empty response"), false) << log.text();

      gw.clearRequests();
      std::vector<StreamEvent> events = stream(c.model);
      EXPECT_EQ(content(events), "Hello there");
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().Type, "error") << types(events);
      ASSERT_TRUE(events.back().Error);
      EXPECT_EQ(events.back().Error->message, c.streamWords);
      EXPECT_EQ(gw.requestCount(), 1u);
    }
  }
}

// --- A body that is no event stream -----------------------------------------------------------

// An answer of status 200 whose body is neither an event stream nor the gateway's JSON error (a
// proxy's page, a word, a whole JSON answer) is a gateway error in words, asked for once: its
// status, its content type and its first line.
TEST_F(Answers, ABodyThatIsNoEventStreamIsAGatewayErrorInWords) {
  const std::string page =
      "\r\n<!DOCTYPE html>\r\n<html><head><title>502 Bad Gateway</title></head>\r\n<body>nginx</body></html>\r\n";
  const std::string answer =
      R"({"id":"chatcmpl-9","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"Olá"},"finish_reason":"stop"}]})";
  struct Case {
    std::string name;
    Json response;
    std::string words;
  } cases[] = {
      {"an html page", Json{{"content_type", "text/html; charset=utf-8"}, {"body", page}},
       "cloud error (200): not an event stream (Content-Type: text/html; charset=utf-8): <!DOCTYPE html>"},
      {"a word", Json{{"content_type", "text/plain"}, {"body", "upstream connect error or disconnect/reset before "
                                                                "headers. reset reason: connection failure"}},
       "cloud error (200): not an event stream (Content-Type: text/plain): upstream connect error or "
       "disconnect/reset before headers. reset reason: connection failure"},
      {"a whole json answer", Json{{"content_type", "application/json"}, {"body", answer}},
       "cloud error (200): not an event stream (Content-Type: application/json): " + answer},
      {"no content type", Json{{"content_type", ""}, {"body", "Service Unavailable"}},
       "cloud error (200): not an event stream (no Content-Type): Service Unavailable"},
  };
  for (const Case& c : cases) {
    for (const char* model : {"kordexis", "kordexis-code", "claude-x"}) {
      SCOPED_TRACE(c.name + " " + model);
      gw.clearRequests();
      gw.answerEveryRequest(c.response);
      Turn t = turn(model);
      ASSERT_FALSE(t.result) << t.result->Text;
      EXPECT_EQ(t.result.error().message, c.words);
      EXPECT_EQ(gw.requestCount(), 1u);

      gw.clearRequests();
      std::vector<StreamEvent> events = stream(model);
      ASSERT_EQ(events.size(), 1u) << types(events);
      ASSERT_EQ(events[0].Type, "error");
      EXPECT_EQ(events[0].Error->message, c.words);
      EXPECT_EQ(gw.requestCount(), 1u);
    }
  }
}

// A summary (compaction's, the memory's) asked for as one whole answer: a body that is no JSON (a
// proxy's page, a word, an event stream) is a gateway error in words, and an answer without text
// is no summary, never an empty one that would stand for what it summarised.
TEST_F(Answers, ASummaryThatIsNoJsonOrHasNoTextIsAFailureInWords) {
  const std::string page =
      "\r\n<!DOCTYPE html>\r\n<html><head><title>502 Bad Gateway</title></head>\r\n<body>nginx</body></html>\r\n";
  const std::string empty = "empty summary: the gateway's answer has no text (model=zq-fast)";
  struct Case {
    std::string name;
    Json response;
    std::string words;
  } cases[] = {
      {"an html page", Json{{"content_type", "text/html; charset=utf-8"}, {"body", page}},
       "cloud error (200): not a JSON answer (Content-Type: text/html; charset=utf-8): <!DOCTYPE html>"},
      {"a word", Json{{"content_type", ""}, {"body", "Service Unavailable"}},
       "cloud error (200): not a JSON answer (no Content-Type): Service Unavailable"},
      {"an event stream", replay(record(chatCompletionsStream(), Framing::Service)),
       "cloud error (200): not a JSON answer (Content-Type: text/event-stream): data: " +
           std::string(util::cutBytes(chatCompletionsStream()[0].data, 154)) + "..."},
      {"an empty object", Json{{"json", Json::object()}}, empty},
      {"no content", Json{{"json", {{"content", Json::array()}}}}, empty},
      {"blanks for text", Json{{"json", {{"content", {{{"text", " \n\t"}}}}}}}, empty},
      {"another service's answer", Json{{"json", {{"choices", {{{"message", {{"content", "Olá"}}}}}}}}}, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw.clearRequests();
    gw.answerEveryRequest(c.response);
    auto s = client("kordexis")->Summarize(util::Context(), "a conversa");
    ASSERT_FALSE(s) << *s;
    EXPECT_EQ(s.error().message, c.words);
    EXPECT_EQ(gw.requestCount(), 1u);
  }
}

// The first line is quoted up to a bound; an event stream under another content type is read.
TEST_F(Answers, TheFirstLineIsQuotedWithinABoundAndAStreamIsReadWhateverItsType) {
  gw.answerEveryRequest(Json{{"content_type", "text/html"}, {"body", "<html>" + std::string(5000, 'x') + "\n"}});
  Turn t = turn("kordexis");
  ASSERT_FALSE(t.result);
  EXPECT_EQ(t.result.error().message,
            "cloud error (200): not an event stream (Content-Type: text/html): <html>" + std::string(154, 'x') + "...");

  Json events = replay(record(chatCompletionsStream(), Framing::Service));
  events["content_type"] = "text/plain";
  gw.answerEveryRequest(events);
  Turn read = turn("kordexis");
  ASSERT_TRUE(read.result) << read.result.error().message;
  EXPECT_EQ(read.result->Text, "Olá, mundo.");
}

// --- A stream cut off before its end ----------------------------------------------------------

// Each dialect's answer cut inside "ç" of its third piece: no end marker, no finish reason. The
// turn is tried again as a dropped connection is, and at last fails as cut off in words; the
// text received stays shown (once). The plain stream gives the text, then the same words.
TEST_F(Answers, AStreamEndingWithoutItsEndIsCutOffInWords) {
  auto cutInside = [](const std::string& data) { return data.substr(0, data.find("ç") + 1); };
  struct Case {
    std::string model;
    std::vector<Recorded> events;
    std::string cut;
    std::string words;
  } cases[] = {
      {"kordexis",
       {chatCompletionsStream()[0], chatCompletionsStream()[1], chatCompletionsStream()[2]},
       cutInside(chatText(" caçador")),
       "stream cut off: the gateway closed the answer before its end (model=zq-fast)"},
      {"kordexis-code",
       {thinkingStream()[0], thinkingStream()[1], thinkingStream()[2]},
       cutInside(chatText(" caçador")),
       "stream cut off: the gateway closed the answer before its end (model=zq-code)"},
      {"claude-x",
       {anthropicStream()[0], anthropicStream()[1], anthropicStream()[3], anthropicStream()[4]},
       cutInside(anthropicText(" caçador")),
       "stream cut off: the gateway closed the answer before its end (model=claude-x)"},
      {"gpt-x",
       {responsesStream()[0], responsesStream()[1], responsesStream()[2], responsesStream()[3]},
       "",
       "stream cut off: the gateway closed the answer before its end (model=gpt-x)"},
  };
  for (const Case& c : cases) {
    for (Framing f : {Framing::Service, Framing::CR, Framing::Decorated, Framing::NoTrailingBlank}) {
      SCOPED_TRACE(c.model + " " + framingName(f));
      std::string bytes = record(c.events, f);
      if (!c.cut.empty()) bytes += (f == Framing::NoTrailingBlank ? "\n\ndata: " : "data: ") + c.cut;
      gw.clearRequests();
      gw.answerEveryRequest(replay(bytes));
      Turn t = turn(c.model);
      ASSERT_FALSE(t.result) << t.result->Text;
      EXPECT_EQ(t.result.error().message, c.words);
      EXPECT_TRUE(t.result.error().is(util::ErrorCode::Transient));
      EXPECT_EQ(t.shown, "Olá, mundo.");
      if (c.model == "gpt-x") continue;  // one attempt: no table row speaks the dialect
      EXPECT_GT(gw.requestCount(), 1u);

      std::vector<StreamEvent> events = stream(c.model);
      EXPECT_EQ(content(events), "Olá, mundo.");
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().Type, "error") << types(events);
      ASSERT_TRUE(events.back().Error);
      EXPECT_EQ(events.back().Error->message, c.words);
    }
  }
}

// An answer is whole once its end came: the end marker, a finish reason, "message_stop" or a
// completed response, whether or not anything follows. A body with nothing in it, or only
// comments, has no end.
TEST_F(Answers, AnAnswerIsWholeOnceItsEndCame) {
  std::vector<Recorded> chatNoDone = chatCompletionsStream();
  chatNoDone.pop_back();  // the finish reason came, [DONE] did not
  std::vector<Recorded> anthropicNoStop = anthropicStream();
  anthropicNoStop.pop_back();  // the stop reason came, "message_stop" did not
  struct Case {
    std::string model;
    std::vector<Recorded> events;
  } whole[] = {{"kordexis", chatNoDone}, {"claude-x", anthropicNoStop}, {"gpt-x", responsesStream()}};
  for (const Case& c : whole) {
    SCOPED_TRACE(c.model);
    gw.answerEveryRequest(replay(record(c.events, Framing::Service)));
    Turn t = turn(c.model);
    ASSERT_TRUE(t.result) << t.result.error().message;
    EXPECT_EQ(t.result->Text, "Olá, mundo.");
  }

  for (const std::string& body : {std::string(), std::string(": keep-alive\n\n: keep-alive\n\n")}) {
    SCOPED_TRACE(util::quote(body));
    gw.answerEveryRequest(Json{{"events", {{{"bytes", body}}}}});
    Turn t = turn("kordexis");
    ASSERT_FALSE(t.result) << t.result->Text;
    EXPECT_EQ(t.result.error().message, "stream cut off: the gateway closed the answer before its end (model=zq-fast)");
  }
}

// --- Retry-After and the bound on the whole wait ----------------------------------------------

std::string httpDate(util::WallTime t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The wait the service asks for is kept: in seconds or as a date in each form HTTP allows, never
// shorter than the back-off. One beyond what is left of the retry budget ends the retries at once
// with the service's words; one that cannot be read leaves the back-off.
TEST_F(Answers, RetryAfterIsReadInSecondsOrAsADate) {
  // A date names whole seconds.
  const util::WallTime now = std::chrono::floor<std::chrono::seconds>(clock->now());
  struct Case {
    std::string name;
    int status;
    std::string retryAfter;
    size_t requests;
    util::Duration slept;
  } cases[] = {
      {"seconds", 429, "3", 2, 3s},
      {"zero seconds", 503, "0", 2, 500ms},
      {"an IMF date", 503, httpDate(now + 7s, "%a, %d %b %Y %H:%M:%S GMT"), 2, 7s},
      {"an RFC 850 date", 503, httpDate(now + 12s, "%A, %d-%b-%y %H:%M:%S GMT"), 2, 12s},
      {"an asctime date", 429, httpDate(now + 9s, "%a %b %e %H:%M:%S %Y"), 2, 9s},
      {"a date gone by", 503, httpDate(now - 1h, "%a, %d %b %Y %H:%M:%S GMT"), 2, 500ms},
      {"unreadable", 503, "soon", 2, 500ms},
      {"beyond the budget", 429, "999999999", 1, 0s},
      {"a date beyond the budget", 503, httpDate(now + 2h, "%a, %d %b %Y %H:%M:%S GMT"), 1, 0s},
      {"more digits than a duration holds", 429, "99999999999999999999999", 1, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.retryAfter);
    clock = std::make_shared<util::FakeClock>(now);
    gw.clearRequests();
    gw.setScript({"",
                  {Json{{"status", c.status}, {"headers", {{"Retry-After", c.retryAfter}}}, {"body", "slow down"}},
                   replay(record(chatCompletionsStream(), Framing::Service))},
                  std::nullopt});
    util::LogCapture log;
    Turn t = turn("kordexis");
    EXPECT_EQ(gw.requestCount(), c.requests);
    EXPECT_EQ(clock->slept(), c.slept);
    if (c.requests == 1) {
      ASSERT_FALSE(t.result);
      EXPECT_EQ(t.result.error().message, "cloud error (" + std::to_string(c.status) + "): slow down");
      EXPECT_TRUE(t.retries.empty());
      EXPECT_TRUE(log.contains("beyond the retry budget")) << log.text();
    } else {
      ASSERT_TRUE(t.result) << t.result.error().message;
      EXPECT_EQ(t.result->Text, "Olá, mundo.");
      ASSERT_EQ(t.retries.size(), 1u);
      EXPECT_EQ(t.retries[0].delay, c.slept);
    }
  }
}

// Each retry is told as it begins, with the attempt it starts, the wait before it and its reason.
TEST_F(Answers, EachRetryIsToldWithItsReason) {
  gw.setScript({"",
                {Json{{"status", 503}, {"body", "busy"}},
                 replay(record(anthropicHelloThenError("overloaded_error", "Overloaded"), Framing::Service)),
                 Json{{"events", Json::array()}},
                 replay(record(anthropicStream(), Framing::Service))},
                std::nullopt});
  Turn t = turn("claude-x");
  ASSERT_TRUE(t.result) << t.result.error().message;
  EXPECT_EQ(t.result->Text, "Olá, mundo.");
  ASSERT_EQ(t.retries.size(), 3u);
  const std::string cut = "stream cut off: the gateway closed the answer before its end (model=claude-x)";
  const RetryNotice want[] = {{2, 11, 500ms, "cloud error (503): busy"},
                              {3, 11, 1s, "stream error: Overloaded"},
                              {4, 11, 2s, cut}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t.retries[i].attempt, want[i].attempt) << i;
    EXPECT_EQ(t.retries[i].of, want[i].of) << i;
    EXPECT_EQ(t.retries[i].delay, want[i].delay) << i;
    EXPECT_EQ(t.retries[i].reason, want[i].reason) << i;
  }
}

// The retries of one turn end once the time since its first failure, with the next wait, would
// pass the retry budget of one minute: a gateway that stalls after its headers every time is
// asked four times (each stall taking 20 s here), not eleven; one that fails at once, seven.
TEST_F(Answers, TheWholeWaitIsBoundedByTheRetryBudget) {
  // Each request takes the production stall limit on this clock.
  gw.setResponder([this](const fakes::RecordedRequest&) -> std::optional<Json> {
    clock->advance(20s);
    return Json{{"events", {{{"sleep_ms", 400}}}}};
  });
  gw.setScript({});
  Turn stalled = turn("kordexis", 100ms);
  ASSERT_FALSE(stalled.result);
  EXPECT_EQ(stalled.result.error().message, "stream stalled: no data for 100ms (model=zq-fast)");
  // Failures at 20, 40.5, 61.5 and 83.5 s; the waits 0.5, 1 and 2 s; a fourth wait of 4 s would
  // end 67.5 s after the first failure.
  EXPECT_EQ(gw.requestCount(), 4u);
  EXPECT_EQ(stalled.retries.size(), 3u);

  gw.clearRequests();
  gw.setResponder(nullptr);
  gw.answerEveryRequest(Json{{"status", 503}, {"body", "busy"}});
  clock = std::make_shared<util::FakeClock>();
  Turn busy = turn("kordexis");
  ASSERT_FALSE(busy.result);
  EXPECT_EQ(busy.result.error().message, "cloud error (503): busy");
  // 0.5 + 1 + 2 + 4 + 8 + 16 s; a wait of 30 s more would end 61.5 s after the first failure.
  EXPECT_EQ(gw.requestCount(), 7u);
  EXPECT_EQ(clock->slept(), util::Duration(31500ms));
}

// --- Several choices in one stream ------------------------------------------------------------

// A stream of three choices (n = 3) gives the first choice's answer: its text, its calls and its
// finish reason; the others' pieces are not mixed in.
TEST_F(Answers, OnlyTheFirstChoiceIsRead) {
  auto piece = [](int index, const std::string& delta, const std::string& finish = "null") {
    return Recorded{"", chunk(R"({"index":)" + std::to_string(index) + R"(,"delta":)" + delta +
                              R"(,"logprobs":null,"finish_reason":)" + finish + "}")};
  };
  std::vector<Recorded> events;
  for (int i = 0; i < 3; ++i) events.push_back(piece(i, R"({"role":"assistant","content":""})"));
  const std::vector<std::string> words = {"{\"", "city", "\":\"", "San", " Francisco", "\"}"};
  for (const std::string& w : words)
    for (int i = 0; i < 3; ++i) events.push_back(piece(i, R"({"content":)" + Json(w).dump() + "}"));
  events.push_back(piece(1, R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"Read","arguments":"{}"}}]})"));
  events.push_back(piece(0, "{}", R"("stop")"));
  events.push_back(piece(1, "{}", R"("tool_calls")"));
  events.push_back(piece(2, "{}", R"("length")"));
  events.push_back({"", chunk("", R"({"prompt_tokens":30,"completion_tokens":27,"total_tokens":57})")});
  events.push_back({"", "[DONE]"});
  for (const char* model : {"kordexis", "kordexis-code"}) {
    for (Framing f : {Framing::Service, Framing::SplitData}) {
      SCOPED_TRACE(std::string(model) + " " + framingName(f));
      gw.answerEveryRequest(replay(record(events, f)));
      Turn t = turn(model);
      ASSERT_TRUE(t.result) << t.result.error().message;
      EXPECT_EQ(t.result->Text, R"({"city":"San Francisco"})");
      EXPECT_EQ(t.shown, R"({"city":"San Francisco"})");
      EXPECT_TRUE(t.result->ToolCalls.empty());
      EXPECT_EQ(t.result->StopReason, "end_turn");

      std::vector<StreamEvent> plain = stream(model);
      EXPECT_EQ(content(plain), R"({"city":"San Francisco"})");
      std::string stops;
      for (const StreamEvent& e : plain)
        if (e.Type == "stop_reason") stops += e.StopReason + " ";
      EXPECT_EQ(stops, "end_turn ");
    }
  }
}

// --- Too long for the model, in every form ----------------------------------------------------

// A request refused as longer than the model takes is known as such however the refusal comes:
// by its code or type, or, where it is typed only as invalid or not at all, by its words.
TEST_F(Answers, TheTooLongErrorIsKnownInEveryForm) {
  const std::string openaiWords =
      "This model's maximum context length is 128000 tokens. However, your messages resulted in 131000 tokens. "
      "Please reduce the length of the messages.";
  const std::string anthropicWords = "prompt is too long: 131000 tokens > 128000 maximum";
  const std::string anthropicError =
      R"({"type":"error","error":{"type":"invalid_request_error","message":")" + anthropicWords + R"("}})";
  struct Case {
    std::string name, model;
    Json response;
    std::string turnWords, streamWords;
  } cases[] = {
      {"a gateway line of words alone", "kordexis",
       Json{{"events", {{{"raw", Json{{"error", {{"message", openaiWords}}}}.dump()}}}}},
       "gateway: " + openaiWords, openaiWords},
      {"an anthropic error event", "claude-x", replay(record({kAnthropicStart, {"error", anthropicError}}, Framing::Service)),
       "stream error: " + anthropicWords, anthropicWords},
      {"an anthropic error line", "claude-x", Json{{"events", {{{"raw", anthropicError}}}}},
       "gateway: " + anthropicWords, "invalid_request_error: " + anthropicWords},
      {"a chat chunk with its code", "kordexis",
       replay(record({{"", Json{{"error", {{"message", "context length exceeded"}, {"type", "invalid_request_error"},
                                           {"code", "context_length_exceeded"}}}}.dump()}},
                     Framing::Service)),
       "zq: context length exceeded", "context length exceeded"},
      {"a chat chunk of words alone", "kordexis-code",
       replay(record({{"", Json{{"error", {{"message", openaiWords}, {"type", "invalid_request_error"}}}}.dump()}},
                     Framing::Service)),
       "zqcode: " + openaiWords, openaiWords},
      {"status 400 in anthropic's form", "claude-x", Json{{"status", 400}, {"body", anthropicError}},
       "cloud error (400): " + anthropicError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw.clearRequests();
    gw.answerEveryRequest(c.response);
    Turn t = turn(c.model);
    ASSERT_FALSE(t.result) << t.result->Text;
    EXPECT_EQ(t.result.error().message, c.turnWords);
    EXPECT_TRUE(t.result.error().is(util::ErrorCode::ContextTooLong));
    EXPECT_EQ(gw.requestCount(), 1u);

    auto cl = client(c.model);
    auto opened = cl->ChatStream(util::Context(), {msg("user", "oi")});
    if (c.streamWords.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().is(util::ErrorCode::ContextTooLong));
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message;
    std::vector<StreamEvent> events;
    while (auto e = (*opened)->recv()) events.push_back(std::move(*e));
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().Error) << types(events);
    EXPECT_EQ(events.back().Error->message, c.streamWords);
    EXPECT_TRUE(events.back().Error->is(util::ErrorCode::ContextTooLong));
  }

  // Words that name the context in an error of another kind leave it that kind.
  gw.clearRequests();
  gw.answerEveryRequest(replay(record(
      {kAnthropicStart,
       {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"prompt is too long to serve now"}})"}},
      Framing::Service)));
  Turn other = turn("claude-x");
  ASSERT_FALSE(other.result);
  EXPECT_TRUE(other.result.error().is(util::ErrorCode::Transient));
}

// --- Bad input --------------------------------------------------------------------------------

TEST(RetryAfter, ReadsSecondsAndDatesAndNothingElse) {
  const util::WallTime now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    std::optional<util::Duration> want;
  } cases[] = {
      {"120", 120s},
      {" 5 ", 5s},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10s},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {"Sun Nov  6 08:49:57 1994", 20s},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"5s", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:47 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:47 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:47 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 PST", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::quote(c.value));
    EXPECT_EQ(parseRetryAfter(c.value, now), c.want);
  }
  // Any number of seconds is a wait, the longest a duration holds at most.
  auto huge = parseRetryAfter(std::string(40, '9'), now);
  ASSERT_TRUE(huge);
  EXPECT_GT(*huge, util::Duration(std::chrono::hours(24 * 365 * 100)));
}

}  // namespace
}  // namespace solvaren::llm
