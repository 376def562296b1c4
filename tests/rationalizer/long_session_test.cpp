// A long session through the engine against a gateway that enforces the model's window as real
// gateways do (a request's tokens counted as its body's size / 4): 300 tool turns, each reading
// 20–60 KB, with the default model kordexis (a 128,000-token window). No request may be refused,
// the conversation must be compacted along the way, and every request must carry each tool call
// with its result right after it.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "fakes/gateway/fake_gateway.h"
#include "llm/client.h"
#include "rationalizer/engine_fixture.h"
#include "tools/registry.h"
#include "util/json.h"
#include "util/log.h"

namespace solvaren::rationalizer::testing {
namespace {

using util::Json;

constexpr int kMessages = 6;
constexpr int kTurnsPerMessage = 50;
constexpr int64_t kWindow = 128000;

// A text file of about `bytes` bytes of plain lines (nothing a JSON writer escapes but the line
// feeds).
std::string fileText(size_t bytes, int seed) {
  std::string out;
  for (int line = 0; out.size() < bytes; ++line)
    out += "linha " + std::to_string(seed) + "." + std::to_string(line) +
           " valor = registro de teste com texto comum para encher o arquivo\n";
  out.resize(bytes);
  return out;
}

// What is wrong with a request's messages: the system message first, every assistant message
// that calls tools followed at once by one "tool" message per call in the calls' order, and no
// "tool" message anywhere else. Empty when nothing is.
std::string pairProblems(const Json& body) {
  const Json& msgs = body["messages"];
  if (!msgs.is_array() || msgs.empty()) return "no messages";
  if (msgs[0].value("role", "") != "system") return "the first message is not the system message";
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Json& m = msgs[i];
    if (m.value("role", "") == "tool") return "a tool result without its call at " + std::to_string(i);
    if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
    for (const Json& call : m["tool_calls"]) {
      ++i;
      if (i >= msgs.size() || msgs[i].value("role", "") != "tool" ||
          msgs[i].value("tool_call_id", "") != call.value("id", ""))
        return "the call " + call.value("id", "") + " is not followed by its result";
    }
  }
  return "";
}

TEST_F(EngineTest, ThreeHundredToolTurnsStayInsideTheModelsWindow) {
  fakes::FakeGateway gw;
  gw.enforceWindow(kWindow);
  gw.setRecordedBodyLimit(64);
  std::mutex mu;
  int remaining = 0, made = 0, fileNo = 0;
  std::vector<std::string> problems;
  std::mt19937 rng(52);
  gw.setResponder([&](const fakes::RecordedRequest& q) -> std::optional<Json> {
    if (q.path.ends_with("/v1/chat"))
      return Json{{"json", {{"content", Json::array({Json{{"type", "text"}, {"text", "Resumo: leituras de arquivos."}}})}}}};
    auto body = util::parseJson(q.body);
    std::lock_guard lk(mu);
    if (!body) {
      problems.push_back("a body that is no JSON");
      return std::nullopt;
    }
    if (std::string p = pairProblems(*body); !p.empty()) problems.push_back(p);
    Json events = Json::array();
    if (remaining == 0) {
      events = Json::array({Json{{"text", "Feito."}}, Json{{"finish", "stop"}, {"usage", {{"input", 0}, {"output", 2}}}},
                            Json{{"done", true}}});
      return Json{{"events", events}};
    }
    --remaining;
    ++made;
    // 20–60 KB read this turn, in one file or two.
    const size_t total = std::uniform_int_distribution<size_t>(20000, 60000)(rng);
    const int files = total > 30000 ? 2 : 1;
    for (int k = 0; k < files; ++k) {
      const std::string name = "f" + std::to_string(++fileNo) + ".txt";
      tmp.write("project/" + name, fileText(total / static_cast<size_t>(files), fileNo));
      const std::string id = "c" + std::to_string(made) + "_" + std::to_string(k);
      events.push_back(Json{{"tool_call",
                             {{"index", k}, {"id", id}, {"name", "Read"},
                              {"arguments", Json{{"path", project + "/" + name}}.dump()}}}});
    }
    events.push_back(Json{{"finish", "tool_calls"}, {"usage", {{"input", 0}, {"output", 20}}}});
    events.push_back(Json{{"done", true}});
    return Json{{"events", events}};
  });
  ASSERT_TRUE(gw.start());
  cfg->LLM.Model = "kordexis";
  cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw.baseURL();
  rebuild(util::Clock::real());
  auto real = llm::NewClient(cfg->LLM);
  ASSERT_TRUE(real.has_value()) << real.error().message;
  r->services().setClient(*real);
  std::shared_ptr<tools::Registry> reg = tools::NewRegistry();
  reg->SetWorkspaceRoot(project);
  r->services().setRegistry(reg);
  util::LogCapture logs;

  for (int m = 0; m < kMessages; ++m) {
    {
      std::lock_guard lk(mu);
      remaining = kTurnsPerMessage;
    }
    auto res = run("leia os próximos arquivos, rodada " + std::to_string(m));
    ASSERT_EQ(res.stop, "done") << "message " << m << ": " << res.text();
  }

  EXPECT_EQ(made, kMessages * kTurnsPerMessage);
  size_t refused = 0, summaries = 0;
  for (const auto& q : gw.requests()) {
    refused += q.status != 200;
    summaries += q.path.ends_with("/v1/chat");
  }
  EXPECT_EQ(refused, 0u) << "requests refused as larger than the window";
  EXPECT_TRUE(problems.empty()) << problems.size() << " malformed requests, the first: " << problems.front();
  // Compacted: old results cleared, or the conversation summarised.
  EXPECT_TRUE(logs.contains("[compaction] micro-compact: cleared") || summaries > 0)
      << "the conversation was never compacted";
  // What the engine reports is the model's limit, and the conversation stays under it.
  const auto [tokens, limit] = r->GetContextStats();
  EXPECT_EQ(limit, 111616);
  EXPECT_LE(tokens, limit);
  gw.stop();
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
