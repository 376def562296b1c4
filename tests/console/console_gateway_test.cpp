// The console against gateway answers of every shape: the counts of the answer however the stream
// gives them, a body that is no event stream, a stream cut off before its end, and a wait the
// gateway asks for that is longer than any retry.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/recorded_streams.h"
#include "util/json.h"

namespace solvaren::console {
namespace {

using util::Json;
using namespace llm::recorded;

void useModel(const piped::Sandbox& sb, const std::string& model) {
  std::ofstream(sb.home / ".solvaren" / "config.yaml", std::ios::app) << "llm:\n  model: " << model << "\n";
}

// The answer's counts reach the console's token line (and with it the governor and the session's
// totals) whether the stream gives the usage in a chunk of its own or in Anthropic's deltas.
TEST(ConsoleGateway, TheAnswersCountsAreTheStreamsWhereverItGivesThem) {
  struct Case {
    std::string model;
    std::vector<Recorded> events;
    std::string line;
  } cases[] = {
      {"kordexis", chatCompletionsStream(), "[tokens: 19 in / 7 out"},
      {"claude-x", anthropicStream(), "[tokens: 25 in / 9 out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    fakes::FakeGateway gw;
    gw.answerEveryRequest(replay(record(c.events, Framing::CRLF)));
    ASSERT_TRUE(gw.start());
    piped::Sandbox sb(gw.baseURL());
    useModel(sb, c.model);
    auto res = piped::run(sb, "/v 1\noi\n");
    ASSERT_EQ(res.code, 0) << res.err;
    const std::string out = piped::plain(res.out);
    EXPECT_NE(out.find("Olá, mundo."), std::string::npos) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(gw.requestCount(), 1u);
  }
}

// A status 200 whose body is a proxy's page is said as a gateway error, in words, after one
// request: no empty answer is reported as received.
TEST(ConsoleGateway, APageInPlaceOfTheStreamIsSaidInWords) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(Json{{"content_type", "text/html"},
                             {"body", "<!DOCTYPE html>\n<html><body><h1>Maintenance</h1></body></html>\n"}});
  ASSERT_TRUE(gw.start());
  piped::Sandbox sb(gw.baseURL());
  auto res = piped::run(sb, "/v 1\noi\n");
  ASSERT_EQ(res.code, 0) << res.err;
  const std::string out = piped::plain(res.out);
  const std::string words = "cloud error (200): not an event stream (Content-Type: text/html): <!DOCTYPE html>";
  EXPECT_NE(out.find("[Error] " + words), std::string::npos) << out;
  EXPECT_EQ(out.find(words), out.rfind(words)) << "said once: " << out;
  EXPECT_EQ(res.err.find("Error: "), std::string::npos) << res.err;
  EXPECT_EQ(out.find("Resposta recebida"), std::string::npos) << out;
  EXPECT_EQ(gw.requestCount(), 1u);
}

// A stream that ends inside a character, with no end marker and no finish reason: the text that
// came is shown, and the cut is said in words.
TEST(ConsoleGateway, AStreamCutOffIsSaidAfterTheTextThatCame) {
  std::vector<Recorded> events = chatCompletionsStream();
  events.resize(3);
  std::string cut = record(events, Framing::Service) + "data: " +
                    chunk(R"({"index":0,"delta":{"content":" ca\u00e7ador"},"finish_reason":null})");
  cut.resize(cut.find("\\u00e7"));
  cut += "\xC3";
  fakes::FakeGateway gw;
  gw.answerEveryRequest(replay(cut));
  ASSERT_TRUE(gw.start());
  piped::Sandbox sb(gw.baseURL());
  useModel(sb, "kordexis");
  auto res = piped::run(sb, "oi\n");
  ASSERT_EQ(res.code, 0) << res.err;
  const std::string out = piped::plain(res.out);
  const size_t text = out.find("Olá, mundo.");
  ASSERT_NE(text, std::string::npos) << out;
  EXPECT_NE(out.find("[Error] stream cut off: the gateway closed the answer before its end (model=zq-fast)", text),
            std::string::npos)
      << out;
  EXPECT_EQ(gw.requestCount(), 1u);
}

// A refusal that asks for a wait of years ends in the gateway's words after one request.
TEST(ConsoleGateway, AWaitTheGatewayAsksForIsSaidNotKept) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(
      Json{{"status", 429}, {"headers", {{"Retry-After", "999999999"}}}, {"body", "rate limited, try later"}});
  ASSERT_TRUE(gw.start());
  piped::Sandbox sb(gw.baseURL());
  auto res = piped::run(sb, "oi\n");
  ASSERT_EQ(res.code, 0) << res.err;
  const std::string out = piped::plain(res.out);
  const std::string words = "cloud error (429): rate limited, try later";
  EXPECT_NE(out.find(words), std::string::npos) << out;
  EXPECT_EQ(out.find(words), out.rfind(words)) << "said once: " << out;
  EXPECT_EQ(res.err.find("Error: "), std::string::npos) << res.err;
  EXPECT_EQ(gw.requestCount(), 1u);
}

// A refusal as too long in the words of the gateway's own line, typed as nothing: compacted and
// asked once more, then said as the conversation not fitting.
TEST(ConsoleGateway, ARefusalAsTooLongInWordsIsAskedOnceMoreThenSaid) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(Json{{"events",
                              {{{"raw", R"({"error":{"message":"This model's maximum context length is 128000 tokens. )"
                                        R"(However, your messages resulted in 131000 tokens."}})"}}}}});
  ASSERT_TRUE(gw.start());
  piped::Sandbox sb(gw.baseURL());
  auto res = piped::run(sb, "oi\n");
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(gw.requestCount(), 2u) << "one repetition only";
  EXPECT_NE(piped::plain(res.out).find("A conversa não cabe na janela de contexto do modelo, mesmo depois de compactada."),
            std::string::npos)
      << res.out;
}

// A gateway that holds its headers back, or keeps the connection busy with blank lines and
// nothing else, is a stall said in words after 20 s; the next message is answered.
TEST(ConsoleGateway, AnAnswerHeldBackIsAStallSaidAfter20Seconds) {
  Json blanks = Json::array();
  for (int i = 0; i < 600; ++i) {
    blanks.push_back({{"raw", ""}});
    blanks.push_back({{"sleep_ms", 100}});
  }
  struct Case {
    const char* what;
    Json held;
  };
  const std::vector<Case> cases = {
      {"headers held back", Json{{"delay_ms", 60000}, {"events", {{{"text", "tarde"}}, {{"done", true}}}}}},
      {"blank lines for a minute", Json{{"events", blanks}}},
  };
  std::vector<std::jthread> runs;
  for (const Case& c : cases) {
    runs.emplace_back([&c] {
      SCOPED_TRACE(c.what);
      fakes::FakeGateway gw;
      gw.push(c.held);
      gw.push(piped::answer("De novo aqui."));
      ASSERT_TRUE(gw.start());
      piped::Sandbox sb(gw.baseURL());
      useModel(sb, "kordexis");
      const auto start = std::chrono::steady_clock::now();
      auto res = piped::run(sb, "oi\nde novo\n");
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_EQ(res.code, 0) << res.err;
      const std::string out = piped::plain(res.out);
      const size_t stall = out.find("stream stalled: no data for 20s (model=zq-fast)");
      EXPECT_NE(stall, std::string::npos) << out;
      EXPECT_NE(out.find("De novo aqui.", stall), std::string::npos) << out;
      EXPECT_EQ(out.find("tarde"), std::string::npos) << out;
      EXPECT_LT(took, std::chrono::seconds(40));
    });
  }
}

}  // namespace
}  // namespace solvaren::console
