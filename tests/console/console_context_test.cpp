// The console against the model's context: the status bar's share of the context limit, and a
// request the gateway refuses as too long.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "util/json.h"
#include "util/utf8.h"

namespace solvaren::console {
namespace {

using util::Json;

// After a turn the status bar shows the conversation's estimate against the model's context
// limit: kordexis's 128,000-token window less 16,384 for the answer, 111,616.
TEST(ConsoleContext, TheStatusBarShowsTheShareOfTheModelsLimit) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(piped::answer("ok"));
  ASSERT_TRUE(gw.start());
  piped::Sandbox sb(gw.baseURL());
  std::ofstream(sb.home / ".solvaren" / "config.yaml", std::ios::app) << "llm:\n  model: kordexis\n";
  auto res = piped::run(sb, "oi\n");
  ASSERT_EQ(res.code, 0) << res.err;
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The conversation after the turn: the system message, "oi" and "ok" (none a token by itself).
  const int64_t tokens = static_cast<int64_t>(util::runeCount(piped::systemMessage(reqs[0])) / 4);
  const std::string share = fmt::format("{:.0f}%", static_cast<double>(tokens) / 111616 * 100);
  const size_t answer = res.out.find("ok");
  ASSERT_NE(answer, std::string::npos);
  // Standard output is a pipe: no colours.
  EXPECT_NE(res.out.find(" │ " + share + "]", answer), std::string::npos) << share << "\n" << res.out;
}

// A request refused as too long is compacted and asked once more; refused again, the console
// says so in words instead of an error.
TEST(ConsoleContext, ARefusalAsTooLongIsAskedOnceMoreThenSaidInWords) {
  const Json refusal = {{"status", 400},
                        {"json", {{"error",
                                   {{"message", "context length exceeded: requested 135029 tokens"},
                                    {"type", "invalid_request_error"},
                                    {"code", "context_length_exceeded"}}}}}};
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  piped::Sandbox sb(gw.baseURL());
  gw.push(refusal);
  gw.push(piped::answer("Aqui está."));
  auto once = piped::run(sb, "primeira pergunta\n");
  ASSERT_EQ(once.code, 0) << once.err;
  EXPECT_EQ(gw.requestCount(), 2u);
  EXPECT_NE(once.out.find("Aqui está."), std::string::npos) << once.out;

  gw.clearRequests();
  gw.answerEveryRequest(refusal);
  auto twice = piped::run(sb, "segunda pergunta\n");
  ASSERT_EQ(twice.code, 0) << twice.err;
  EXPECT_EQ(gw.requestCount(), 2u) << "one repetition only";
  EXPECT_NE(twice.out.find("A conversa não cabe na janela de contexto do modelo, mesmo depois de compactada. Sua "
                           "mensagem foi mantida: divida o pedido em partes menores ou limpe a conversa e tente de "
                           "novo."),
            std::string::npos)
      << twice.out;
  EXPECT_EQ(twice.err.find("Error: "), std::string::npos) << twice.err;
}

}  // namespace
}  // namespace solvaren::console
