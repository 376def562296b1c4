#include "rationalizer/context/pruning.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rationalizer/context/context_pressure.h"
#include "rationalizer/context_test_util.h"
#include "rationalizer/context/pair_repair.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using types::Message;

std::string tokens(int64_t n, char c = 'x') { return std::string(static_cast<size_t>(n) * 4, c); }

// sys, first request (1 token), a note, a long answer, then six tiny messages (0 tokens each).
std::vector<Message> historyAt(int64_t total) {
  std::vector<Message> h = {systemMsg("sys"), userMsg("goal"), noteMsg(tokens(100000)), textMsg(tokens(total - 100001))};
  for (int i = 0; i < 6; ++i) h.push_back(i % 2 ? textMsg("ok") : userMsg("go"));
  return h;
}

TEST(PruneMessages, AtTheLimitNothingHappens) {
  auto h = historyAt(256000);
  ASSERT_EQ(calculateMessagesTokens(h), 256000);
  auto before = contents(h);
  util::LogCapture log;
  auto report = pruneMessages(h);
  EXPECT_FALSE(report.acted);
  EXPECT_EQ(contents(h), before);
  EXPECT_FALSE(log.contains("[pruning]"));
}

TEST(PruneMessages, OneTokenOverDropsNotesFirst) {
  auto h = historyAt(256001);
  ASSERT_EQ(calculateMessagesTokens(h), 256001);
  util::LogCapture log;
  auto report = pruneMessages(h);
  ASSERT_TRUE(report.acted);
  EXPECT_EQ(report.pairs, 0);
  EXPECT_EQ(report.tokensFreed, 100000);
  EXPECT_EQ(report.activityMessage(), "[context] Pruned 0 pairs (100000 tokens freed)");
  EXPECT_TRUE(log.contains("[pruning] removed=0 pairs before=256001 after=156001 tokens_est=39000"));
  ASSERT_EQ(h.size(), 9u);
  EXPECT_EQ(h[2].Kind, types::KindAssistantText);  // the note is gone, the long answer stays
}

// The limit given is the model's (kordexis: 128,000 less 16,384 for the answer).
TEST(PruneMessages, TheModelsLimitIsTheLine) {
  auto h = historyAt(111616);
  EXPECT_FALSE(pruneMessages(h, 111616).acted);
  auto g = historyAt(111617);
  auto report = pruneMessages(g, 111616);
  ASSERT_TRUE(report.acted);
  EXPECT_EQ(report.after, 11617);
  EXPECT_LE(calculateMessagesTokens(g), 111616);
}

TEST(PruneMessages, ToolTurnTextsThenPairsOldestFirst) {
  std::vector<Message> h = {systemMsg("sys"), userMsg("goal"),
                            callMsg({"a"}, tokens(10000)), resultMsg({"a"}),
                            textMsg(tokens(256000, 'b')), userMsg("next"), textMsg(tokens(1000, 'c'))};
  for (int i = 0; i < 6; ++i) h.push_back(i % 2 ? textMsg("ok") : userMsg("go"));
  const int64_t before = calculateMessagesTokens(h);
  util::LogCapture log;
  auto report = pruneMessages(h);
  ASSERT_TRUE(report.acted);
  // The tool-calling text goes first (10,000), which is not enough; then the first two
  // neighbouring unprotected messages (the long answer and "next"). The result message is one of
  // the newest four and stays, now without its call.
  EXPECT_EQ(report.pairs, 1);
  EXPECT_EQ(report.tokensFreed, 10000 + 256000 + 1);
  EXPECT_EQ(report.before, before);
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h[1].Content, "goal");
  EXPECT_EQ(h[2].Kind, types::KindToolResults);
  EXPECT_EQ(h[3].Content, tokens(1000, 'c'));
  EXPECT_TRUE(log.contains("[pruning] removed=1 pairs"));
  // The repair turns the orphaned result into text, so the history is never sent broken.
  EXPECT_EQ(sanitizeToolPairs(h), 1);
  EXPECT_TRUE(h[2].ToolResults.empty());
  EXPECT_EQ(h[2].Content, "Tool results:\n\nOK | [Read] x\n\n\n[tool_result a: [Read] result of a]");
}

TEST(PruneMessages, ShortHistoriesAreProtectedWhole) {
  std::vector<Message> h = {systemMsg("sys"),   userMsg("goal"),        noteMsg(tokens(200000)),
                            textMsg(tokens(100000)), userMsg(""), textMsg("ok"), userMsg("go")};
  auto report = pruneMessages(h);
  EXPECT_FALSE(report.acted);
  // Only the already-empty message is swept.
  EXPECT_EQ(h.size(), 6u);
  EXPECT_EQ(calculateMessagesTokens(h), 300001);
}

TEST(PruneMessages, FirstRequestSurvivesEvenWhenHuge) {
  std::vector<Message> h = {systemMsg("sys"), userMsg(tokens(300000)), textMsg("a"), userMsg("b")};
  for (int i = 0; i < 8; ++i) h.push_back(i % 2 ? textMsg("ok") : userMsg("go"));
  pruneMessages(h);
  EXPECT_EQ(h[1].Content.size(), 1200000u);
}

TEST(ProtectedSets, CoverPromptFirstRequestNewestMessagesAndNewestResults) {
  // 0 sys, 1 note, 2 user, then call/result pairs at 3..14, then 15..16.
  std::vector<Message> h = {systemMsg(), noteMsg("n"), userMsg("first")};
  for (int i = 0; i < 6; ++i) {
    h.push_back(callMsg({"c" + std::to_string(i)}));
    h.push_back(resultMsg({"c" + std::to_string(i)}));
  }
  h.push_back(textMsg("t"));
  h.push_back(userMsg("u"));
  auto set = buildProtectedSet(h);
  std::vector<size_t> got;
  for (size_t i = 0; i < set.size(); ++i)
    if (set[i]) got.push_back(i);
  // Results at 4, 6, 8, 10, 12, 14: the newest four are 8..14; the last six are 11..16.
  EXPECT_EQ(got, (std::vector<size_t>{0, 2, 8, 10, 11, 12, 13, 14, 15, 16}));

  auto cset = buildCompactProtectedSet(h);
  got.clear();
  for (size_t i = 0; i < cset.size(); ++i)
    if (cset[i]) got.push_back(i);
  EXPECT_EQ(got, (std::vector<size_t>{0, 2, 12, 13, 14, 15, 16}));
  EXPECT_TRUE(buildProtectedSet({}).empty());
}

TEST(RecoveryPasses, SixMessagesAreLeftAlone) {
  std::vector<Message> h = {systemMsg(), userMsg("a"), noteMsg("n"), textMsg(std::string(300, 'x')), userMsg("b"),
                            textMsg("c")};
  auto before = contents(h);
  EXPECT_EQ(pruneStaleMessages(h), 0);
  EXPECT_EQ(forceCompactMessages(h), 0);
  EXPECT_EQ(contents(h), before);
}

TEST(PruneStale, EmptiesNotesAndTextlessToolTurns) {
  std::vector<Message> h = {systemMsg(), userMsg("goal"), noteMsg("stale note"), callMsg({"a"}),
                            resultMsg({"a"}, "Tool results:\n\nOK | [Grep] a.go\n\n")};
  for (int i = 0; i < 6; ++i) h.push_back(i % 2 ? textMsg("ok") : userMsg("go"));
  util::LogCapture log;
  EXPECT_EQ(pruneStaleMessages(h), 2);
  ASSERT_EQ(h.size(), 9u);
  EXPECT_EQ(h[2].Content, "Tool results:\n\n[Grep — 1 results: OK | [Grep] a.go]\n\n");
  EXPECT_TRUE(h[2].Aged);
  EXPECT_TRUE(h[2].ToolResults.empty());
  EXPECT_TRUE(log.contains("[pruneStale] removed 2 stale messages (9 remain)"));
}

TEST(ForceCompact, AgesResultsCutsTextsAndRemovesPairs) {
  std::vector<Message> h = {systemMsg(), userMsg("goal"), textMsg(std::string(250, 'a')),
                            callMsg({"a"}, std::string(150, 'w')), resultMsg({"a"}),
                            callMsg({"b"}), resultMsg({"b"}, "B"), callMsg({"c"}), resultMsg({"c"}, "C"),
                            userMsg("k1"), textMsg("k2"), userMsg("k3"), textMsg("k4")};
  util::LogCapture log;
  int64_t freed = forceCompactMessages(h);
  EXPECT_GT(freed, 0);
  // Result a was aged; the cut answer and the cut tool turn before it went as one pair; the
  // text-less tool turns were emptied; the newest two results and the last four stay.
  EXPECT_EQ(contents(h), (std::vector<std::string>{"system prompt", "goal",
                                                   "Tool results:\n\n[Read x — 1 lines | OK | [Read] x]\n\n", "B",
                                                   "C", "k1", "k2", "k3", "k4"}));
  EXPECT_TRUE(h[2].Aged);
  EXPECT_TRUE(h[2].ToolResults.empty());
  EXPECT_EQ(h[3].ToolResults.size(), 1u);
  EXPECT_TRUE(log.contains(fmt::format("[forceCompact] freed={} bytes, pairs_removed=1, msgs_remain=9", freed)));
}

TEST(ForceCompact, LongAnswerOutsideProtectionIsCutTo200Bytes) {
  std::vector<Message> h = {systemMsg(), userMsg("goal"), textMsg(std::string(250, 'a')), userMsg("k1"),
                            textMsg("k2"), userMsg("k3"), textMsg("k4")};
  forceCompactMessages(h);
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[2].Content, std::string(200, 'a') + "...");
}

TEST(ForceCompact, RemovesAtMostSixPairs) {
  std::vector<Message> h = {systemMsg(), userMsg("goal")};
  for (int i = 0; i < 10; ++i) {
    h.push_back(userMsg("q" + std::to_string(i)));
    h.push_back(textMsg("a" + std::to_string(i)));
  }
  for (int i = 0; i < 4; ++i) h.push_back(userMsg("tail"));
  size_t before = h.size();
  forceCompactMessages(h);
  EXPECT_EQ(h.size(), before - 12);
  EXPECT_EQ(h[2].Content, "q6");
}

}  // namespace
}  // namespace solvaren::rationalizer
