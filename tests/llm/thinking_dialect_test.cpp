#include <gtest/gtest.h>

#include "llm/cloud_thinking.h"

namespace solvaren::llm {
namespace {

using util::Json;

thinkingTurnState fold(std::initializer_list<const char*> events) {
  thinkingTurnState st = newThinkingTurnState();
  for (const char* e : events) EXPECT_TRUE(parseThinkingChatSSEEvent(st, e)) << e;
  return st;
}

TEST(ThinkingTurnState, CallsKeepFirstSightOrderAndReadTheirArguments) {
  auto st = fold({
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"b","function":{"name":"Grep","arguments":"{\"q\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"Read"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"{\"x\":1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":7,"function":{"name":"Edit","arguments":"{broken"}}]}}]})",
      "not json at all",
  });
  ToolResponse r = st.commit("zq-code");
  ASSERT_EQ(r.ToolCalls.size(), 3u);
  EXPECT_EQ(r.ToolCalls[0].ID, "b");
  EXPECT_EQ(r.ToolCalls[0].Params, (Json{{"q", 1}}));
  EXPECT_EQ(r.ToolCalls[1].ID, "call_zqcode_0");
  EXPECT_EQ(r.ToolCalls[1].Params, Json::object());  // no arguments: an empty map
  EXPECT_EQ(r.ToolCalls[2].Params, (Json{{"_raw", "{broken"}}));
  EXPECT_EQ(r.StopReason, "tool_use");
}

TEST(ThinkingTurnState, StopReasonFromTheFinishReason) {
  struct Case {
    const char* finish;
    bool withCall;
    const char* want;
  } cases[] = {{"", false, "end_turn"},      {"stop", false, "end_turn"},   {"stop", true, "tool_use"},
               {"length", true, "max_tokens"}, {"tool_calls", false, "tool_use"}, {"content_filter", true, "end_turn"}};
  for (const Case& c : cases) {
    thinkingTurnState st;
    st.finishReason = c.finish;
    if (c.withCall) {
      st.calls[0] = {"id", "Read", ""};
      st.order.push_back(0);
    }
    EXPECT_EQ(st.commit("m").StopReason, c.want) << c.finish << c.withCall;
  }
}

TEST(ThinkingTurnState, ReasoningUsageAndErrors) {
  auto st = fold({R"({"choices":[{"delta":{"reasoning_content":"a"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
                  R"({"choices":[{"delta":{"reasoning_content":"b","content":"c"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"});
  ToolResponse r = st.commit("zq-code");
  EXPECT_EQ(r.Reasoning, "ab");
  EXPECT_EQ(r.Text, "c");
  EXPECT_EQ(r.TokensIn, 3);
  EXPECT_EQ(r.TokensOut, 4);
  EXPECT_EQ(streamContentDeltaFromThinkingEvent(R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y","reasoning_content":"z"}}]})"),
            "xy");
  auto err = parseThinkingChatSSEEvent(st, R"({"error":{"message":"quota"}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "zqcode: quota");
}

TEST(ThinkingMessages, SerializeToolTurnsWithReasoning) {
  types::Message call;
  call.Role = "assistant";
  call.Content = "text that the model does not get back";
  call.Reasoning = "r";
  call.ToolUses = {{"t1", "Read", {{"path", "<a>"}}}, {"t2", "Grep", Json::object()}};
  types::Message results;
  results.Role = "user";
  results.Content = "ignored";
  results.ToolResults = {{"t1", "x", false}, {"t2", "y", true}, {"t3", "z", false}};
  types::Message sys;
  sys.Role = "system";
  sys.Content = "dropped";
  Json m = serializeThinkingMessages("S", {sys, call, results});
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], (Json{{"role", "system"}, {"content", "S"}}));
  EXPECT_EQ(m[1]["content"], "");
  EXPECT_EQ(m[1]["reasoning_content"], "r");
  EXPECT_EQ(m[1]["tool_calls"][0]["function"]["arguments"], R"({"path":"\u003ca\u003e"})");
  EXPECT_EQ(m[1]["tool_calls"][1]["function"]["arguments"], "{}");
  EXPECT_EQ(m[4], (Json{{"role", "tool"}, {"tool_call_id", "t3"}, {"content", "z"}}));
  EXPECT_FALSE(m[3].contains("is_error"));
}

}  // namespace
}  // namespace solvaren::llm
