// The window's engine path (the engine built as the program's entry builds it, the real gateway
// client, the loopback gateway) against gateway answers of every shape: what it counts, a body
// that is no event stream, each retry shown with its reason, a wait longer than the retry budget,
// and a refusal as too long in the forms a reader meets.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/recorded_streams.h"
#include "support/scratch.h"
#include "util/json.h"

namespace solvaren::engine {
namespace {

using util::Json;
using namespace llm::recorded;

// Keeps every activity as "type|status|message|detail".
class Activities : public agent::Observer {
 public:
  void Heartbeat() override {}
  void OnAction(const agent::ActionEvent&) override {}
  void OnActivity(const agent::ActivityType& type, const agent::ActivityStatus& status, const std::string& message,
                  const std::string& detail) override {
    std::lock_guard lk(mu_);
    lines_.push_back(type + "|" + status + "|" + message + "|" + detail);
  }
  void OnDiff(const agent::DiffEvent&) override {}
  void OnProgress(const agent::ProgressEvent&) override {}
  void OnTaskEvent(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
  void OnToolResult(const std::string&, bool, const std::string&, const std::string&, util::Duration) override {}
  bool RequestApproval(const std::string&, const std::string&, const std::string&) override { return false; }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const std::string& l : lines())
      if (l == line) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const std::string& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Outcome {
  std::string text;
  std::string stop;
};

// One message through an engine opened on the gateway with the model given.
Outcome send(const fakes::FakeGateway& gw, const std::string& model, const std::shared_ptr<Activities>& seen) {
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->Cloud.APIKey = cfg->LLM.CloudAPIKey = "K";
  cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw.baseURL();
  cfg->LLM.Model = model;
  auto opened = Open(cfg, seen);
  EXPECT_TRUE(opened.has_value()) << opened.error().message;
  if (!opened) return {};
  auto ch = (*opened)->StreamWithTools(util::Context::background(), "oi");
  EXPECT_TRUE(ch.has_value());
  Outcome r;
  if (!ch) return r;
  while (auto c = (*ch)->recv()) r.text += *c;
  r.stop = (*opened)->LastStopReason();
  return r;
}

// The usage activity carries the answer's counts, from a chunk of its own or Anthropic's deltas.
TEST(GatewayAnswers, TheUsageActivityCarriesTheAnswersCounts) {
  solvaren::testing::ScratchHome home;
  struct Case {
    std::string model;
    std::vector<Recorded> events;
    std::string usage;
  } cases[] = {
      {"kordexis", chatCompletionsStream(), "usage|success|tokens|19,7"},
      {"claude-x", anthropicStream(), "usage|success|tokens|25,9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    fakes::FakeGateway gw;
    gw.answerEveryRequest(replay(record(c.events, Framing::CRLF)));
    ASSERT_TRUE(gw.start());
    auto seen = std::make_shared<Activities>();
    Outcome r = send(gw, c.model, seen);
    EXPECT_EQ(r.text, "Olá, mundo.");
    EXPECT_EQ(r.stop, "done");
    EXPECT_TRUE(seen->has(c.usage)) << seen->all();
  }
}

// A proxy's page with status 200 ends the run after one request, in words that say what came:
// not as an empty answer blamed on the user's message.
TEST(GatewayAnswers, APageInPlaceOfTheStreamEndsTheRunInWords) {
  solvaren::testing::ScratchHome home;
  fakes::FakeGateway gw;
  gw.answerEveryRequest(Json{{"content_type", "text/html"},
                             {"body", "<!DOCTYPE html>\n<html><body>Bad gateway</body></html>\n"}});
  ASSERT_TRUE(gw.start());
  auto seen = std::make_shared<Activities>();
  Outcome r = send(gw, "kordexis-code", seen);
  const std::string words = "cloud error (200): not an event stream (Content-Type: text/html): <!DOCTYPE html>";
  EXPECT_EQ(r.text, "\n[ERROR] " + words);
  EXPECT_EQ(r.stop, "llm_error");
  EXPECT_TRUE(seen->has("error|failed|LLM error|" + words)) << seen->all();
  EXPECT_EQ(gw.requestCount(), 1u);
}

// Each retry is an activity with its wait and its reason; a wait the gateway asks for beyond the
// retry budget ends the run at once with the gateway's words.
TEST(GatewayAnswers, EachRetryIsShownAndAWaitBeyondTheBudgetEndsAtOnce) {
  solvaren::testing::ScratchHome home;
  {
    fakes::FakeGateway gw;
    gw.push(Json{{"status", 503}, {"body", "busy"}});
    gw.push(replay(record(chatCompletionsStream(), Framing::Service)));
    ASSERT_TRUE(gw.start());
    auto seen = std::make_shared<Activities>();
    Outcome r = send(gw, "kordexis", seen);
    EXPECT_EQ(r.text, "Olá, mundo.");
    EXPECT_TRUE(seen->has("retry|running|Tentando de novo em 500ms (tentativa 2 de 11): cloud error (503): busy|"
                          "cloud error (503): busy"))
        << seen->all();
    EXPECT_EQ(gw.requestCount(), 2u);
  }
  fakes::FakeGateway gw;
  gw.answerEveryRequest(Json{{"status", 429}, {"headers", {{"Retry-After", "999999999"}}}, {"body", "rate limited"}});
  ASSERT_TRUE(gw.start());
  auto seen = std::make_shared<Activities>();
  Outcome r = send(gw, "kordexis", seen);
  EXPECT_EQ(r.text, "\n[ERROR] cloud error (429): rate limited");
  EXPECT_EQ(r.stop, "llm_error");
  EXPECT_EQ(gw.requestCount(), 1u);
  for (const std::string& l : seen->lines()) EXPECT_FALSE(l.starts_with("retry|")) << l;
}

// A gateway that holds its headers back is a stalled stream: after 20 s the retry is shown with
// that reason, and the answer of the next attempt arrives.
TEST(GatewayAnswers, HeldBackHeadersAreAStallShownAsARetry) {
  solvaren::testing::ScratchHome home;
  fakes::FakeGateway gw;
  gw.push(Json{{"delay_ms", 60000}, {"events", {{{"text", "tarde"}}, {{"done", true}}}}});
  gw.push(replay(record(chatCompletionsStream(), Framing::Service)));
  ASSERT_TRUE(gw.start());
  auto seen = std::make_shared<Activities>();
  const auto start = std::chrono::steady_clock::now();
  Outcome r = send(gw, "kordexis", seen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  EXPECT_EQ(r.text, "Olá, mundo.");
  const std::string reason = "stream stalled: no data for 20s (model=zq-fast)";
  EXPECT_TRUE(seen->has("retry|running|Tentando de novo em 500ms (tentativa 2 de 11): " + reason + "|" + reason))
      << seen->all();
}

// Cancelling in the middle of the wait before a retry (the window's stop) ends the run at once,
// with no request more.
TEST(GatewayAnswers, ACancelDuringARetryWaitEndsTheRunAtOnce) {
  solvaren::testing::ScratchHome home;
  fakes::FakeGateway gw;
  gw.answerEveryRequest(Json{{"status", 503}, {"headers", {{"Retry-After", "30"}}}, {"body", "busy"}});
  ASSERT_TRUE(gw.start());
  auto seen = std::make_shared<Activities>();
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->Cloud.APIKey = cfg->LLM.CloudAPIKey = "K";
  cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw.baseURL();
  cfg->LLM.Model = "kordexis";
  auto opened = Open(cfg, seen);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  auto ch = (*opened)->StreamWithTools(ctx, "oi");
  ASSERT_TRUE(ch.has_value());
  auto retrying = [&] {
    for (const std::string& l : seen->lines())
      if (l.starts_with("retry|running|Tentando de novo em 30s")) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!retrying() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(retrying()) << seen->all();
  const auto cancelled = std::chrono::steady_clock::now();
  cancel();
  std::string text;
  while (auto c = (*ch)->recv()) text += *c;
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
  EXPECT_EQ(gw.requestCount(), 1u);
  EXPECT_EQ(text.find("Olá"), std::string::npos) << text;
}

// A refusal as too long in the words of a gateway line or of Anthropic's error event is compacted
// once and asked once more, then said as the conversation not fitting the model.
TEST(GatewayAnswers, ARefusalAsTooLongInWordsIsCompactedOnceThenSaid) {
  solvaren::testing::ScratchHome home;
  const std::string anthropicError =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 131000 tokens > 128000 maximum"}})";
  struct Case {
    std::string name, model;
    Json response;
  } cases[] = {
      {"a gateway line", "kordexis",
       Json{{"events",
             {{{"raw", R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, your )"
                       R"(messages resulted in 131000 tokens."}})"}}}}}},
      {"an anthropic error event", "claude-x", replay(record({{"error", anthropicError}}, Framing::Service))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeGateway gw;
    gw.answerEveryRequest(c.response);
    ASSERT_TRUE(gw.start());
    auto seen = std::make_shared<Activities>();
    Outcome r = send(gw, c.model, seen);
    EXPECT_EQ(r.text,
              "\n[ERROR] A conversa não cabe na janela de contexto do modelo, mesmo depois de compactada. Sua mensagem "
              "foi mantida: divida o pedido em partes menores ou limpe a conversa e tente de novo.");
    EXPECT_EQ(gw.requestCount(), 2u) << "one repetition after the compaction";
  }
}

}  // namespace
}  // namespace solvaren::engine
