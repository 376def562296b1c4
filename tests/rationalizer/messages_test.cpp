// The conversation builders and the tool-results text.
#include <gtest/gtest.h>

#include "llm/client.h"
#include "rationalizer/conversation.h"
#include "rationalizer/engine_fixture.h"
#include "util/log.h"

namespace solvaren::rationalizer::testing {
namespace {

TEST(FormatToolResults, LabelsByErrorMarkerOnly) {
  EXPECT_EQ(formatToolResults({}), "Tool results:\n\n");
  EXPECT_EQ(formatToolResults({"[Read] ok", "[Grep] ERROR: bad", "[Write] error: no marker"}),
            "Tool results:\n\nOK | [Read] ok\n\nFAILED | [Grep] ERROR: bad\n\nOK | [Write] error: no marker\n\n");
}

class BuildersTest : public EngineTest {
 protected:
  std::vector<types::Message> msgs() { return r->Messages(); }
};

TEST_F(BuildersTest, AssistantAnswerKinds) {
  llm::ToolResponse empty;
  saveAssistantMessageFromToolResponse(r->session(), empty, 1);
  EXPECT_TRUE(msgs().empty());

  llm::ToolResponse calls;
  calls.ToolCalls = {{"a", "Read", {{"path", "x"}}}, {"b", "Grep", {{"pattern", "y"}}}};
  calls.Reasoning = "thought";
  saveAssistantMessageFromToolResponse(r->session(), calls, 3);
  llm::ToolResponse text;
  text.Text = "hello";
  saveAssistantMessageFromToolResponse(r->session(), text, 4);

  auto ms = msgs();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].Role, "assistant");
  EXPECT_EQ(ms[0].Kind, types::KindAssistantToolCalls);
  EXPECT_EQ(ms[0].Content, "(tools executed)");
  EXPECT_EQ(ms[0].TurnID, 3);
  EXPECT_EQ(ms[0].Reasoning, "thought");
  ASSERT_EQ(ms[0].ToolUses.size(), 2u);
  EXPECT_EQ(ms[0].ToolUses[1].ID, "b");
  EXPECT_EQ(ms[0].ToolUses[1].Input["pattern"], "y");
  EXPECT_EQ(ms[1].Kind, types::KindAssistantText);
  EXPECT_EQ(ms[1].Content, "hello");
  EXPECT_FALSE(types::isZeroTime(ms[1].Timestamp));
}

TEST_F(BuildersTest, ToolResultsSkipCallsWithoutIdAndNeverFlagErrors) {
  appendToolResults(r->session(), {}, {types::ToolCall{"a", "Read", {}}}, 0);
  EXPECT_TRUE(msgs().empty());
  appendToolResults(r->session(), {"[Read] fine", "[Grep] ERROR: no"}, {types::ToolCall{"", "Read", {}}, types::ToolCall{"g", "Grep", {}}}, 2);
  auto ms = msgs();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Role, "user");
  EXPECT_EQ(ms[0].Kind, types::KindToolResults);
  EXPECT_EQ(ms[0].Content, "Tool results:\n\nOK | [Read] fine\n\nFAILED | [Grep] ERROR: no\n\n");
  ASSERT_EQ(ms[0].ToolResults.size(), 1u);
  EXPECT_EQ(ms[0].ToolResults[0].ToolUseID, "g");
  EXPECT_EQ(ms[0].ToolResults[0].Content, "[Grep] ERROR: no");
  EXPECT_FALSE(ms[0].ToolResults[0].IsError);
}

TEST_F(BuildersTest, FilteredResultsDefaultToErrorAndNeedIds) {
  util::LogCapture logs;
  appendFilteredToolResults(r->session(), {types::ToolCall{"", "X", {}}}, "blocked", 1);
  EXPECT_TRUE(msgs().empty());
  EXPECT_EQ(logs.text(), "");
  appendFilteredToolResults(r->session(), {types::ToolCall{"a", "X", {}}, types::ToolCall{"b", "Y", {}}}, "blocked", 5);
  appendFilteredToolResults(r->session(), {types::ToolCall{"c", "Z", {}}}, "User input requested.", 6, false);
  auto ms = msgs();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].Content, "blocked");
  ASSERT_EQ(ms[0].ToolResults.size(), 2u);
  EXPECT_TRUE(ms[0].ToolResults[1].IsError);
  EXPECT_FALSE(ms[1].ToolResults[0].IsError);
  EXPECT_TRUE(logs.contains("[streamLoop] turn=5 appended 2 synthetic tool_results (is_error=true): blocked"));
}

TEST_F(BuildersTest, SystemInjectionIsAUserNote) {
  appendSystemInjection(r->session(), "[SYSTEM] note", 7);
  auto ms = msgs();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Role, "user");
  EXPECT_EQ(ms[0].Kind, types::KindSystemInjection);
  EXPECT_EQ(ms[0].TurnID, 7);
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
