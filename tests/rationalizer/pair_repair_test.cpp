/*
 * Checks sanitizeToolPairs, which turns tool calls without a result in the next message, and
 * results without a call in the previous one, into text lines at the end of that message's
 * content. The tests build a short history by hand, repair it in place, then compare the ids that
 * remain, the content and the returned number of converted entries. Where logging matters, a
 * LogCapture is created before the call so that it holds the lines the repair writes.
 */
#include "rationalizer/context/pair_repair.h"

#include <gtest/gtest.h>

#include "rationalizer/context_test_util.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using types::Message;

std::vector<std::string> useIds(const Message& m) {
  std::vector<std::string> out;
  for (auto& u : m.ToolUses) out.push_back(u.ID);
  return out;
}
std::vector<std::string> resultIds(const Message& m) {
  std::vector<std::string> out;
  for (auto& r : m.ToolResults) out.push_back(r.ToolUseID);
  return out;
}

TEST(PairRepair, MatchingPairsAndPlainHistoriesAreLeftAlone) {
  std::vector<Message> h = {systemMsg(), userMsg("q"), callMsg({"a", "b"}), resultMsg({"a", "b"}), textMsg("done")};
  auto before = h;
  util::LogCapture log;
  EXPECT_EQ(sanitizeToolPairs(h), 0);
  EXPECT_EQ(contents(h), contents(before));
  EXPECT_EQ(useIds(h[2]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resultIds(h[3]), (std::vector<std::string>{"a", "b"}));
  // An intact history logs nothing at all, not even a total of 0.
  EXPECT_EQ(log.text(), "");
}

TEST(PairRepair, CallWithoutResultBecomesLineAndPairedCallStays) {
  std::vector<Message> h = {userMsg("q"), callMsg({"a", "b"}, "working"), resultMsg({"a"})};
  h[1].ToolUses[1].Name = "DeliverPlan";
  h[1].ToolUses[1].Input = util::Json{{"plan", "x<y & z>w"}};
  util::LogCapture log;
  EXPECT_EQ(sanitizeToolPairs(h), 1);
  EXPECT_EQ(useIds(h[1]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(h[1].Content, "working\n[tool_use b: DeliverPlan({\"plan\":\"x\\u003cy \\u0026 z\\u003ew\"})]");
  EXPECT_TRUE(log.contains("[pruning] sanitized orphan tool_use b"));
  EXPECT_TRUE(log.contains("[pruning] sanitized 1 orphan tool pairs"));
}

TEST(PairRepair, CallsFollowedByPlainMessageAllBecomeLines) {
  Message calls = callMsg({"a", "b"}, "");
  // A call without input still gets its line, with JSON null between the parentheses.
  calls.ToolUses[1].Input = nullptr;
  std::vector<Message> h = {userMsg("q"), calls, userMsg("next")};
  util::LogCapture log;
  EXPECT_EQ(sanitizeToolPairs(h), 2);
  EXPECT_TRUE(h[1].ToolUses.empty());
  // The first line goes straight into the empty content; the next starts a line of its own.
  EXPECT_EQ(h[1].Content, "[tool_use a: Read({\"path\":\"/a/a.go\"})]\n[tool_use b: Read(null)]");
  EXPECT_FALSE(log.contains("orphan tool_use"));  // the wholesale case logs only the total
  EXPECT_TRUE(log.contains("[pruning] sanitized 2 orphan tool pairs"));
}

TEST(PairRepair, ResultsWhoseCallsWereRemovedBecomeText) {
  // The assistant turn before the results was pruned: its predecessor is now a user message.
  std::vector<Message> h = {systemMsg(), userMsg("q"), resultMsg({"a", "b"}), textMsg("ok")};
  util::LogCapture log;
  EXPECT_EQ(sanitizeToolPairs(h), 2);
  EXPECT_TRUE(h[2].ToolResults.empty());
  // The original content already ends in two newlines and the repair adds its own before the first
  // line, which gives three in a row; nothing is trimmed.
  EXPECT_EQ(h[2].Content,
            "Tool results:\n\nOK | [Read] x\n\n\n[tool_result a: [Read] result of a]\n[tool_result b: [Read] result of b]");
  // The message loses its results but stays in the history with its kind, so the indexes of the
  // other messages do not shift.
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2].Kind, types::KindToolResults);
  // Every remaining result now answers a call: nothing is sent broken.
  for (size_t i = 0; i < h.size(); ++i) EXPECT_TRUE(h[i].ToolResults.empty() && h[i].ToolUses.empty());
}

TEST(PairRepair, ResultForUnknownCallAloneBecomesLine) {
  std::vector<Message> h = {callMsg({"a"}), resultMsg({"a", "zz"})};
  util::LogCapture log;
  EXPECT_EQ(sanitizeToolPairs(h), 1);
  EXPECT_EQ(resultIds(h[1]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(useIds(h[0]), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(h[1].Content.ends_with("\n[tool_result zz: [Read] result of zz]"));
  EXPECT_TRUE(log.contains("[pruning] sanitized orphan tool_result zz"));
}

// Result text over 100 bytes is cut to 97 plus three dots, so 150 bytes are shown as 100, while
// exactly 100 stay whole. Each message is alone in its history, so its call or result has no
// partner and must become a line.
TEST(PairRepair, LongContentsAreCut) {
  struct Case {
    size_t resultBytes;
    std::string shown;
  } cases[] = {
      {150, std::string(97, 'r') + "..."},
      {100, std::string(100, 'r')},
  };
  for (auto& c : cases) {
    Message m = userMsg("");
    m.ToolResults.push_back({"id", std::string(c.resultBytes, 'r'), false});
    std::vector<Message> h = {m};
    sanitizeToolPairs(h);
    EXPECT_EQ(h[0].Content, "[tool_result id: " + c.shown + "]");
  }
  // {"k":"…"} is 8 bytes plus the value: values of 72 and 73 bytes give 80 and 81.
  for (size_t valueLen : {72u, 73u}) {
    Message m = msg("assistant", types::KindAssistantToolCalls, "");
    m.ToolUses.push_back({"id", "Grep", util::Json{{"k", std::string(valueLen, 'v')}}});
    std::vector<Message> h = {m};
    sanitizeToolPairs(h);
    std::string json = "{\"k\":\"" + std::string(valueLen, 'v') + "\"}";
    // The limit for inputs is 80: the 81-byte JSON keeps its first 77 bytes and gets three dots,
    // which loses the closing quote and brace.
    std::string shown = json.size() > 80 ? json.substr(0, 77) + "..." : json;
    EXPECT_EQ(h[0].Content, "[tool_use id: Grep(" + shown + ")]") << valueLen;
  }
  Message empty = userMsg("");
  empty.ToolResults.push_back({"e", "", false});
  std::vector<Message> h = {empty};
  sanitizeToolPairs(h);
  EXPECT_EQ(h[0].Content, "[tool_result e: ]");
}

TEST(PairRepair, WalksBackwardsSoResultsAreFilteredBeforeTheirCalls) {
  // Calls a, b; results b, c. c is an orphan result; a an orphan call; b stays paired.
  std::vector<Message> h = {callMsg({"a", "b"}, "t"), resultMsg({"b", "c"}, "R")};
  // One entry goes from each message, so the count covers both calls and results.
  EXPECT_EQ(sanitizeToolPairs(h), 2);
  EXPECT_EQ(useIds(h[0]), (std::vector<std::string>{"b"}));
  EXPECT_EQ(resultIds(h[1]), (std::vector<std::string>{"b"}));
  EXPECT_EQ(h[1].Content, "R\n[tool_result c: [Read] result of c]");
  EXPECT_EQ(h[0].Content, "t\n[tool_use a: Read({\"path\":\"/a/a.go\"})]");
}

}  // namespace
}  // namespace solvaren::rationalizer
