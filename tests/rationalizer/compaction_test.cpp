#include "rationalizer/context/compaction.h"

#include <gtest/gtest.h>

#include "rationalizer/context/context_pressure.h"
#include "rationalizer/context_test_util.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using types::Message;

// A summarizer that answers from a script and records what it was asked.
struct FakeSummarizer {
  explicit FakeSummarizer(std::vector<util::Result<std::string>> a = {}) : answers(std::move(a)) {}
  std::vector<util::Result<std::string>> answers;
  std::vector<std::string> requests;
  SummarizeFunc fn() {
    return [this](const util::Context&, const std::string& text) -> util::Result<std::string> {
      requests.push_back(text);
      if (answers.empty()) return util::fail("no scripted answer");
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

std::vector<Message> conversation(int n) {
  std::vector<Message> h = {systemMsg("sys")};
  for (int i = 1; i < n; ++i) h.push_back(i % 2 ? userMsg("u" + std::to_string(i)) : textMsg("a" + std::to_string(i)));
  return h;
}

TEST(Compactor, ThresholdsAgainstTheEffectiveContext) {
  FakeSummarizer s;
  Compactor c(s.fn());
  struct Case {
    int64_t tokens;
    bool compact, warn;
  } cases[] = {{983999, false, false}, {984000, false, true}, {990999, false, true}, {991000, true, false}};
  for (auto& k : cases) {
    auto [compact, warn] = c.ShouldAutoCompact(k.tokens);
    EXPECT_EQ(compact, k.compact) << k.tokens;
    EXPECT_EQ(warn, k.warn) << k.tokens;
  }
}

TEST(Compactor, FullCompactLayoutWithRecoveryContext) {
  FakeSummarizer s{{std::string("the summary")}};
  Compactor c(s.fn());
  auto h = conversation(20);
  auto all = contents(h);
  auto last6 = std::vector<std::string>(all.end() - 6, all.end());
  util::LogCapture log;
  ASSERT_TRUE(c.FullCompact(util::Context(), h, {"/p/a.go", "/p/b.go"}));
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h[0].Content, "sys");
  EXPECT_EQ(h[1].Role, "user");
  EXPECT_EQ(h[1].Kind, types::KindSystemInjection);
  EXPECT_EQ(h[1].Content, "[Conversation Summary]\nthe summary");
  EXPECT_EQ(h[1].TurnID, 0);
  EXPECT_EQ(h[2].Role, "assistant");
  EXPECT_EQ(h[2].Kind, types::KindAssistantText);
  EXPECT_EQ(h[2].Content, "I'll continue from the summary above.");
  EXPECT_EQ(h[3].Kind, types::KindSystemInjection);
  EXPECT_EQ(h[3].Content,
            "[Recovery Context — Recently Accessed Files]\n- /p/a.go\n- /p/b.go\n\n"
            "These files were recently read or modified in the conversation above.\n");
  auto now = contents(h);
  EXPECT_EQ(std::vector<std::string>(now.begin() + 4, now.end()), last6);
  EXPECT_TRUE(log.contains("[compaction] full-compact: 20 messages → 10 messages (summarized 13, kept 6)"));
  EXPECT_EQ(c.failures(), 0);
}

TEST(Compactor, FullCompactWithoutPathsAndWithEmptySummary) {
  FakeSummarizer s{{std::string("")}};
  Compactor c(s.fn());
  auto h = conversation(20);
  ASSERT_TRUE(c.FullCompact(util::Context(), h, {}));
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h[1].Content, "[Conversation Summary]\n");

  auto small = conversation(8);
  auto before = contents(small);
  ASSERT_TRUE(c.FullCompact(util::Context(), small, {"/x"}));
  EXPECT_EQ(contents(small), before);
  EXPECT_EQ(s.requests.size(), 1u);  // the short history asked nothing
}

TEST(Compactor, RequestTextListsTheMiddleAndCutsLongContents) {
  auto h = conversation(10);
  h[2].Content = std::string(2500, 'z');
  std::string req = buildCompactionRequest(h);
  EXPECT_EQ(req,
            "Summarize the following conversation history concisely. Focus on:\n"
            "1. Primary user requests and their current status\n"
            "2. Key technical concepts, decisions, and architectural choices\n"
            "3. Important files read/modified and their purposes\n"
            "4. Errors encountered and how they were resolved\n"
            "5. Pending tasks or unfinished work\n"
            "6. Any user preferences or feedback expressed\n\n"
            "Conversation to summarize:\n\n"
            "[user] u1\n\n[assistant] " +
                std::string(2000, 'z') + "... [truncated]\n\n[user] u3\n\n");
}

TEST(Compactor, BreakerOpensAfterThreeFailures) {
  FakeSummarizer s{{util::fail("boom"), util::fail("boom"), util::fail("boom"), std::string("late")}};
  Compactor c(s.fn());
  auto h = conversation(12);
  auto before = contents(h);
  util::LogCapture log;
  for (int i = 1; i <= 3; ++i) {
    auto st = c.FullCompact(util::Context(), h, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "full compaction failed: boom");
    EXPECT_EQ(contents(h), before);
    EXPECT_EQ(c.circuitIsOpen(), i == 3);
  }
  EXPECT_TRUE(log.contains("[compaction] circuit breaker OPEN after 3 failures"));

  auto st = c.FullCompact(util::Context(), h, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "compaction circuit breaker open after 3 consecutive failures");
  EXPECT_EQ(s.requests.size(), 3u);

  // Open for good: no warning, no micro-compaction, no request.
  for (int i = 0; i < 8; ++i) h.push_back(i % 2 ? resultMsg({"r"}) : callMsg({"r"}));
  auto withResults = contents(h);
  util::LogCapture quiet;
  auto res = c.AutoCompactIfNeeded(util::Context(), h, 2000000, {});
  EXPECT_FALSE(res.compacted);
  EXPECT_FALSE(res.error);
  EXPECT_EQ(contents(h), withResults);
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(c.ShouldAutoCompact(2000000), std::make_pair(false, false));
}

TEST(Compactor, SuccessResetsTheFailureCount) {
  FakeSummarizer s{{util::fail("a"), util::fail("b"), std::string("ok"), util::fail("c"), util::fail("d")}};
  Compactor c(s.fn());
  for (int i = 0; i < 5; ++i) {
    auto h = conversation(12);
    (void)c.FullCompact(util::Context(), h, {});
  }
  EXPECT_FALSE(c.circuitIsOpen());
  EXPECT_EQ(c.failures(), 2);
}

// A history whose oldest tool result is `extra` bytes long and whose newest six are tiny, so
// micro-compaction saves (extra − 31) / 4 tokens.
std::vector<Message> withOldResult(size_t bytes) {
  std::vector<Message> h = {systemMsg("sys"), userMsg("goal"), callMsg({"old"})};
  Message old = msg("user", types::KindToolResults, "[Read] " + std::string(bytes - 7, 'r'));
  old.ToolResults.push_back({"old", "", false});
  h.push_back(old);
  for (int i = 0; i < 6; ++i) {
    h.push_back(callMsg({"n" + std::to_string(i)}));
    h.push_back(resultMsg({"n" + std::to_string(i)}));
  }
  return h;
}

TEST(Compactor, MicroCompactClearsAllButTheNewest) {
  FakeSummarizer s;
  Compactor c(s.fn());
  auto h = withOldResult(26031);
  util::LogCapture log;
  EXPECT_EQ(c.MicroCompact(h, 6), 6500);
  EXPECT_EQ(h[3].Content, "[Old tool result cleared: Read]");
  EXPECT_TRUE(h[3].Aged);
  EXPECT_TRUE(h[3].ToolResults.empty());
  EXPECT_EQ(h[2].Content, "[tools — compacted]");
  EXPECT_TRUE(h[2].ToolUses.empty());
  EXPECT_TRUE(h[2].Aged);
  EXPECT_FALSE(h[5].Aged);
  EXPECT_TRUE(log.contains("[compaction] micro-compact: cleared 1/7 tool results, saved ~6500 tokens"));
  // Already aged: nothing more to clear.
  EXPECT_EQ(c.MicroCompact(h, 6), 0);

  // A result smaller than its placeholder lowers the figure; keep below 1 means 4.
  std::vector<Message> tiny = {systemMsg()};
  for (int i = 0; i < 5; ++i) tiny.push_back(msg("user", types::KindToolResults, "OK"));
  EXPECT_EQ(c.MicroCompact(tiny, 0), (2 - 27) / 4);
  EXPECT_EQ(tiny[1].Content, "[Old tool result cleared: ]");
}

TEST(Compactor, AutoCompactWarnsThenCompacts) {
  FakeSummarizer s{{std::string("sum"), std::string("sum")}};
  Compactor c(s.fn());
  auto h = withOldResult(26031);
  auto before = contents(h);

  util::LogCapture log;
  auto r = c.AutoCompactIfNeeded(util::Context(), h, 983999, {});
  EXPECT_FALSE(r.compacted);
  EXPECT_EQ(log.text(), "");
  r = c.AutoCompactIfNeeded(util::Context(), h, 984000, {});
  EXPECT_FALSE(r.compacted);
  EXPECT_TRUE(log.contains("[compaction] WARNING: approaching context limit (984000/1004000 tokens)"));
  EXPECT_EQ(contents(h), before);

  // Saving exactly 6,500 is not enough: the summary follows.
  r = c.AutoCompactIfNeeded(util::Context(), h, 991000, {"/f"});
  EXPECT_TRUE(r.compacted);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(log.contains("[compaction] auto-compact triggered at 991000/1004000 tokens"));
  EXPECT_EQ(s.requests.size(), 1u);
  EXPECT_EQ(h[1].Content, "[Conversation Summary]\nsum");

  // Saving more than 6,500 is enough.
  auto g = withOldResult(26035);
  util::LogCapture log2;
  r = c.AutoCompactIfNeeded(util::Context(), g, 991000, {});
  EXPECT_TRUE(r.compacted);
  EXPECT_TRUE(log2.contains("[compaction] micro-compact sufficient: saved ~6501 tokens"));
  EXPECT_EQ(s.requests.size(), 1u);
}

TEST(Compactor, AutoCompactFailureKeepsTheMicroCompaction) {
  FakeSummarizer s{{util::fail("offline")}};
  Compactor c(s.fn());
  auto h = withOldResult(1000);
  auto r = c.AutoCompactIfNeeded(util::Context(), h, 995000, {});
  EXPECT_TRUE(r.compacted);  // micro-compaction saved something
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "full compaction failed: offline");
  EXPECT_EQ(h[3].Content, "[Old tool result cleared: Read]");
  EXPECT_EQ(h.size(), 16u);
}

TEST(Compactor, RecoveryContextListsFivePaths) {
  Compactor c(nullptr);
  EXPECT_EQ(c.buildRecoveryContext({}), "");
  auto text = c.buildRecoveryContext({"1", "2", "3", "4", "5", "6", "7"});
  EXPECT_EQ(text,
            "[Recovery Context — Recently Accessed Files]\n- 1\n- 2\n- 3\n- 4\n- 5\n\n"
            "These files were recently read or modified in the conversation above.\n");
}

// A history estimated at exactly `total` tokens with eight tool turns.
std::vector<Message> bigHistory(int64_t total) {
  std::vector<Message> h = {systemMsg("sys"), userMsg("goal")};
  for (int i = 0; i < 8; ++i) {
    h.push_back(callMsg({"c" + std::to_string(i)}));
    h.push_back(resultMsg({"c" + std::to_string(i)}));
  }
  h.push_back(textMsg(""));
  int64_t rest = total - calculateMessagesTokens(h);
  h.back().Content.assign(static_cast<size_t>(rest) * 4, 'x');
  h.push_back(userMsg("now"));
  return h;
}

TEST(TidyForTurn, MicroCompactionStartsAboveEightyPercent) {
  FakeSummarizer s;
  Compactor c(s.fn());
  auto h = bigHistory(803200);
  ASSERT_EQ(calculateMessagesTokens(h), 803200);
  util::LogCapture log;
  auto rep = tidyForTurn(util::Context(), h, &c, 3, {});
  EXPECT_FALSE(rep.microCompacted);
  EXPECT_FALSE(log.contains("microcompact"));

  auto g = bigHistory(803201);
  ASSERT_EQ(calculateMessagesTokens(g), 803201);
  rep = tidyForTurn(util::Context(), g, &c, 3, {});
  EXPECT_TRUE(rep.microCompacted);
  EXPECT_TRUE(log.contains("[streamLoop] turn=3 microcompact triggered at 803201/1004000 tokens"));
  EXPECT_TRUE(log.contains("[compaction] micro-compact: cleared 2/8 tool results"));
  EXPECT_TRUE(s.requests.empty());
}

// With a model's context limit as the budget (kordexis: 128,000 less 16,384 for the answer), the
// thresholds keep their proportions: micro-compaction above 80 % of 111,616 (89,292), the
// warning from 984,000/1,004,000 of it (109,392), compaction from 991,000/1,004,000 (110,170).
TEST(TidyForTurn, ThresholdsKeepTheirProportionsToTheModelsLimit) {
  FakeSummarizer s{{std::string("S")}};
  Compactor c(s.fn(), 111616);
  util::LogCapture log;
  auto h = bigHistory(89292);
  EXPECT_FALSE(tidyForTurn(util::Context(), h, &c, 1, {}, {111616, 0}).microCompacted);
  auto g = bigHistory(89292 - 1000);
  EXPECT_TRUE(tidyForTurn(util::Context(), g, &c, 1, {}, {111616, 1001}).microCompacted)
      << "what the request carries besides the history counts";
  EXPECT_TRUE(log.contains("[streamLoop] turn=1 microcompact triggered at 89293/111616 tokens"));

  auto w = withOldResult(26031);
  EXPECT_FALSE(c.AutoCompactIfNeeded(util::Context(), w, 109391, {}).compacted);
  EXPECT_FALSE(log.contains("WARNING"));
  EXPECT_FALSE(c.AutoCompactIfNeeded(util::Context(), w, 109392, {}).compacted);
  EXPECT_TRUE(log.contains("[compaction] WARNING: approaching context limit (109392/111616 tokens)"));
  EXPECT_FALSE(c.AutoCompactIfNeeded(util::Context(), w, 110169, {}).compacted);
  EXPECT_TRUE(c.AutoCompactIfNeeded(util::Context(), w, 110170, {}).compacted);
  EXPECT_TRUE(log.contains("[compaction] auto-compact triggered at 110170/111616 tokens"));
}

TEST(TidyForTurn, RunsEveryStepInOrderAndRepairsWhatPruningLeft) {
  // A small budget puts the history past the compaction threshold; the summary succeeds.
  FakeSummarizer s{{std::string("S")}};
  Compactor c(s.fn(), 100);
  std::vector<Message> h = {systemMsg("sys"), userMsg("goal"), noteMsg("old note", 0)};
  for (int i = 0; i < 10; ++i) h.push_back(i % 2 ? textMsg(std::string(400, 'a')) : userMsg("u"));
  h.push_back(callMsg({"x", "y"}));
  h.push_back(resultMsg({"x"}));  // y never ran
  util::LogCapture log;
  auto rep = tidyForTurn(util::Context(), h, &c, 7, {"/a", "/b", "/c", "/d", "/e", "/f"});
  EXPECT_TRUE(rep.autoCompacted);
  EXPECT_EQ(rep.repaired, 1);
  EXPECT_TRUE(log.contains("[streamLoop] turn=7 auto-compacted messages"));
  // The summary written in this turn survives the ageing that follows it in the same tidy-up.
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h[1].Content, "[Conversation Summary]\nS");
  EXPECT_EQ(h[1].TurnID, 7);
  EXPECT_NE(h[3].Content.find("- /e\n"), std::string::npos);
  EXPECT_EQ(h[3].Content.find("- /f"), std::string::npos);
  EXPECT_EQ(h[8].ToolUses.size(), 1u);
  EXPECT_NE(h[8].Content.find("[tool_use y: Read("), std::string::npos);
  // ...and ages like any other note five turns later.
  ageSystemInjections(h, 12);
  EXPECT_EQ(h[1].Content, "I'll continue from the summary above.");
}

TEST(TidyForTurn, CompactionErrorIsLoggedAndTheTurnGoesOn) {
  FakeSummarizer s{{util::fail("gateway down")}};
  Compactor c(s.fn(), 100);
  auto h = conversation(12);
  h[2].Content = std::string(4000, 'z');
  h.push_back(callMsg({"x"}));
  h.push_back(userMsg("plain"));
  util::LogCapture log;
  auto rep = tidyForTurn(util::Context(), h, &c, 2, {});
  ASSERT_TRUE(rep.compactionError);
  EXPECT_TRUE(log.contains("[streamLoop] turn=2 compaction error (non-fatal): full compaction failed: gateway down"));
  EXPECT_EQ(rep.repaired, 1);  // the repair still ran
  EXPECT_TRUE(h[12].ToolUses.empty());
}

TEST(TidyForTurn, WithoutCompactorAgesUnderHighPressure) {
  auto h = bigHistory(300000);  // 1.2 MB: above the light-ageing threshold
  util::LogCapture log;
  tidyForTurn(util::Context(), h, nullptr, 1, {});
  EXPECT_TRUE(log.contains("[micro-aging] compressed=4 kept=4"));
}

}  // namespace
}  // namespace solvaren::rationalizer
