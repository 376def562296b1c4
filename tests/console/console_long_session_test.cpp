// A long session through the console program against a gateway that enforces the model's window
// as real gateways do (a request's tokens counted as its body's size / 4): 300 tool turns, each
// reading 20–60 KB, with kordexis (a 128,000-token window). No request may be refused, the
// conversation must be compacted along the way, and every tool result must follow the answer
// that asked for it.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "util/json.h"

namespace solvaren::console {
namespace {

using util::Json;

constexpr int kTurns = 300;
constexpr int64_t kWindow = 128000;
constexpr std::string_view kResultsHead = "\n\n=== Resultados das Ferramentas ===\n";

std::string fileText(size_t bytes, int seed) {
  std::string out;
  for (int line = 0; out.size() < bytes; ++line)
    out += "linha " + std::to_string(seed) + "." + std::to_string(line) +
           " valor = registro de teste com texto comum para encher o arquivo\n";
  out.resize(bytes);
  return out;
}

// What is wrong with a request's messages: the system message first; every message of tool
// results right after the answer whose calls it answers, and every answer that calls tools
// followed by their results. Empty when nothing is.
std::string pairProblems(const Json& body) {
  const Json& msgs = body["messages"];
  if (!msgs.is_array() || msgs.empty()) return "no messages";
  if (msgs[0].value("role", "") != "system") return "the first message is not the system message";
  // Results, whole or cleared by a compaction.
  auto isResults = [&](size_t i) {
    const std::string content = msgs[i].value("content", "");
    return msgs[i].value("role", "") == "user" &&
           (content.starts_with(kResultsHead) || content.starts_with("[Old tool result cleared: "));
  };
  auto isCall = [&](size_t i) {
    return msgs[i].value("role", "") == "assistant" &&
           msgs[i].value("content", "").find("<tool_call>") != std::string::npos;
  };
  for (size_t i = 1; i < msgs.size(); ++i) {
    if (isResults(i) && !isCall(i - 1)) return "tool results without their call at " + std::to_string(i);
    if (isCall(i) && (i + 1 >= msgs.size() || !isResults(i + 1)))
      return "a call without its results at " + std::to_string(i);
  }
  return "";
}

TEST(ConsoleLongSession, ThreeHundredToolTurnsStayInsideTheModelsWindow) {
  fakes::FakeGateway gw;
  gw.enforceWindow(kWindow);
  gw.setRecordedBodyLimit(64);
  std::mutex mu;
  int made = 0;
  std::vector<std::string> problems;
  std::mt19937 rng(52);
  std::unique_ptr<piped::Sandbox> sb;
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
    const Json& last = (*body)["messages"].back();
    if (last.value("content", "").starts_with(kResultsHead)) return piped::answer("Lido.");
    // A line of the user's: 20–60 KB read, in one file or two.
    ++made;
    const size_t total = std::uniform_int_distribution<size_t>(20000, 60000)(rng);
    const int files = total > 30000 ? 2 : 1;
    std::string calls;
    for (int k = 0; k < files; ++k) {
      const std::string name = "f" + std::to_string(made) + "_" + std::to_string(k) + ".txt";
      sb->write(name, fileText(total / static_cast<size_t>(files), made));
      calls += "<tool_call>" + util::dumpJson(Json{{"name", "Read"}, {"params", {{"path", name}}}}) + "</tool_call>";
    }
    return piped::answer("Vou ler. " + calls);
  });
  ASSERT_TRUE(gw.start());
  sb = std::make_unique<piped::Sandbox>(gw.baseURL());
  std::ofstream(sb->home / ".solvaren" / "config.yaml", std::ios::app) << "llm:\n  model: kordexis\n";

  std::string input;
  for (int i = 0; i < kTurns; ++i) input += "leia o próximo arquivo " + std::to_string(i) + "\n";
  auto res = piped::run(*sb, input);

  ASSERT_EQ(res.code, 0) << res.err.substr(0, 4000);
  // The responder runs on the gateway's threads: they are ended, and what it kept is read under
  // its lock.
  gw.stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(made, kTurns);
  size_t refused = 0, summaries = 0;
  for (const auto& q : gw.requests()) {
    refused += q.status != 200;
    summaries += q.path.ends_with("/v1/chat");
  }
  EXPECT_EQ(refused, 0u) << "requests refused as larger than the window";
  EXPECT_TRUE(problems.empty()) << problems.size() << " malformed requests, the first: " << problems.front();
  // Compacted: old results cleared, or the conversation summarised.
  EXPECT_TRUE(res.err.find("[compaction] micro-compact: cleared") != std::string::npos || summaries > 0)
      << "the conversation was never compacted";
}

}  // namespace
}  // namespace solvaren::console
