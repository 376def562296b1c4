// The engine against the model's context window: the limit it reports and measures against, and
// a request the gateway refuses as too long, in every form and dialect the client reads.
#include <gtest/gtest.h>

#include "fakes/gateway/fake_gateway.h"
#include "llm/client.h"
#include "rationalizer/engine_fixture.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::rationalizer::testing {
namespace {

using util::Json;

// The limit is the selected model's window less the room its answer asks for (llm.max_tokens,
// 16,384 by default); a model the table does not know keeps the fixed 256,000.
TEST_F(EngineTest, ContextStatsReportTheSelectedModelsLimit) {
  struct Case {
    std::string model;
    int maxTokens;
    int64_t limit;
  } cases[] = {
      {"kordexis", 16384, 111616},        // 128,000 − 16,384
      {"kordexis-r1", 16384, 111616},
      {"kordexis-code", 16384, 245760},   // 262,144 − 16,384
      {"kordexis", 8192, 119808},
      {"some-other-model", 16384, 256000},
  };
  for (const Case& c : cases) {
    cfg->LLM.Model = c.model;
    cfg->LLM.MaxTokens = c.maxTokens;
    rebuild(util::Clock::real());
    EXPECT_EQ(r->GetContextStats().second, c.limit) << c.model << " " << c.maxTokens;
  }
  // A model switch changes it.
  cfg->LLM.MaxTokens = 16384;
  r->SetModel("kordexis-code");
  EXPECT_EQ(r->GetContextStats().second, 245760);
  r->SetModel("kordexis");
  EXPECT_EQ(r->GetContextStats().second, 111616);
}

// A conversation of earlier tool turns with large results, so that a compaction has something
// to shrink.
void fillToolTurns(Rationalizer& r, int turns, size_t resultBytes) {
  types::Message sys;
  sys.Role = "system";
  sys.Content = "system";
  r.session().append(sys);
  types::Message first;
  first.Role = "user";
  first.Content = "primeiro pedido";
  r.session().append(first);
  for (int i = 0; i < turns; i++) {
    const std::string id = "t" + std::to_string(i);
    types::Message call;
    call.Role = "assistant";
    call.Kind = types::KindAssistantToolCalls;
    call.Content = "(tools executed)";
    call.ToolUses.push_back({id, "Read", Json{{"path", "f" + std::to_string(i) + ".txt"}}});
    r.session().append(call);
    types::Message res;
    res.Role = "user";
    res.Kind = types::KindToolResults;
    const std::string body(resultBytes, static_cast<char>('a' + i % 26));
    res.Content = "Tool results:\n\nOK | " + body + "\n\n";
    res.ToolResults.push_back({id, body, false});
    r.session().append(res);
  }
}

class TooLongTest : public EngineTest {
 protected:
  // The engine on the real client of `model` against the loopback gateway.
  void useGateway(const std::string& model) {
    gw = std::make_unique<fakes::FakeGateway>();
    ASSERT_TRUE(gw->start());
    cfg->LLM.Model = model;
    cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw->baseURL();
    rebuild(util::Clock::real());
    auto real = llm::NewClient(cfg->LLM);
    ASSERT_TRUE(real.has_value()) << real.error().message;
    r->services().setClient(*real);
  }
  std::vector<fakes::RecordedRequest> turns() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& q : gw->requests())
      if (q.path.ends_with("/v2/chat/stream")) out.push_back(q);
    return out;
  }
  void TearDown() override {
    if (gw) gw->stop();
    EngineTest::TearDown();
  }
  std::unique_ptr<fakes::FakeGateway> gw;
};

// The gateway's context-length error in each form it can take.
struct Refusal {
  std::string form;
  Json response;  // "dialect" is set per case
};

std::vector<Refusal> refusals() {
  const Json tooLong = {{"message", "context length exceeded: requested 135029 tokens"},
                        {"type", "invalid_request_error"},
                        {"code", "context_length_exceeded"}};
  return {
      {"status 400", Json{{"status", 400}, {"json", Json{{"error", tooLong}}}}},
      {"status 413", Json{{"status", 413}, {"body", "Request Entity Too Large"}}},
      {"error in a data payload",
       Json{{"events", Json::array({Json{{"data", Json{{"error", tooLong}}}}, Json{{"done", true}}})}}},
      {"error event",
       Json{{"events", Json::array({Json{{"raw", "event: error"}},
                                    Json{{"data", Json{{"type", "error"},
                                                       {"error", {{"type", "request_too_large"},
                                                                  {"message", "prompt is too long"}}}}}},
                                    Json{{"done", true}}})}}},
      {"non-data error line", Json{{"events", Json::array({Json{{"raw", Json{{"error", tooLong}}.dump()}}})}}},
  };
}

Json okAnswer(const std::string& dialect) {
  return Json{{"dialect", dialect},
              {"events", Json::array({Json{{"text", "ok"}}, Json{{"finish", "stop"}}, Json{{"done", true}}})}};
}

// The summary a compaction asks for (a plain chat).
Json summaryAnswer() {
  return Json{{"json", Json{{"content", Json::array({Json{{"type", "text"}, {"text", "resumo"}}})}}}};
}

// On the first refusal the conversation is compacted and the request made once more.
TEST_F(TooLongTest, ARefusalAsTooLongIsCompactedAndAskedOnceMore) {
  const std::pair<const char*, const char*> dialects[] = {
      {"kordexis", "openai_chat"}, {"kordexis-code", "zq_chat_thinking"}, {"claude-x", "anthropic"}};
  for (auto [model, dialect] : dialects) {
    for (const Refusal& f : refusals()) {
      SCOPED_TRACE(std::string(model) + ": " + f.form);
      useGateway(model);
      fillToolTurns(*r, 12, 8000);
      Json refusal = f.response;
      refusal["dialect"] = dialect;
      gw->push(refusal);
      for (const char* path : {"/zq/v1/chat", "/api/v1/chat"}) {
        Json s = summaryAnswer();
        s["path"] = path;
        gw->push(s);
      }
      Json ok = okAnswer(dialect);
      gw->push(ok);
      util::LogCapture logs;

      auto res = run("continue");

      EXPECT_EQ(res.stop, "done") << res.text();
      EXPECT_EQ(res.text(), "ok");
      auto sent = turns();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_LT(sent[1].bodySize * 2, sent[0].bodySize) << "the repeated request is the compacted one";
      EXPECT_NE(sent[1].body.find("continue"), std::string::npos) << "the user's message goes with it";
      EXPECT_TRUE(logs.contains("context too long, compacted")) << logs.text();
      gw->stop();
    }
  }
}

// A request still refused after the compaction ends the run with words, and the user's message
// stays in the conversation.
TEST_F(TooLongTest, StillTooLongIsSaidInWordsAndTheMessageIsKept) {
  useGateway("kordexis");
  fillToolTurns(*r, 12, 8000);
  gw->answerEveryRequest(refusals()[0].response);

  auto res = run("continue");

  EXPECT_EQ(res.stop, "llm_error");
  EXPECT_EQ(res.text(),
            "\n[ERROR] A conversa não cabe na janela de contexto do modelo, mesmo depois de compactada. Sua mensagem "
            "foi mantida: divida o pedido em partes menores ou limpe a conversa e tente de novo.");
  EXPECT_EQ(turns().size(), 2u) << "one repetition only";
  auto ms = r->Messages();
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.back().Role, "user");
  EXPECT_EQ(ms.back().Content, "continue");
  bool reported = false;
  for (const auto& e : obs->all())
    reported |= e.starts_with("error|failed|Context too long|cloud error (400): ");
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
