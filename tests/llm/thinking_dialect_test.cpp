#include <gtest/gtest.h>

#include "llm/dialect/zq_chat_thinking.h"
#include "llm/tool_turn.h"

namespace solvaren::llm {
namespace {

using dialect::serializeThinkingMessages;
using util::Json;

// The answer a thinking-dialect turn makes of these event payloads (nothing shown anywhere).
util::Result<ToolResponse> thinkingTurnOf(const std::vector<std::string>& events) {
  const dialect::Dialect& thinking = dialect::named("zq_chat_thinking");
  std::unique_ptr<dialect::Decoder> decoder = thinking.decoder();
  util::Context ctx;
  TurnAssembler turn(thinking, true, ctx, nullptr, "zq-code");
  for (const std::string& e : events) decoder->decode(e, turn);
  return turn.finish(*decoder);
}

ToolResponse fold(const std::vector<std::string>& events) {
  auto r = thinkingTurnOf(events);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : ToolResponse{};
}

// The answer text one event shows.
std::string shownText(std::string_view event) {
  struct Texts : dialect::EventSink {
    std::string text;
    void on(const dialect::Event& e) override {
      if (e.kind == dialect::EventKind::Text) text += e.text;
    }
  } texts;
  dialect::named("zq_chat_thinking").decoder()->decode(event, texts);
  return texts.text;
}

TEST(ThinkingTurnState, CallsKeepFirstSightOrderAndReadTheirArguments) {
  ToolResponse r = fold({
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"b","function":{"name":"Grep","arguments":"{\"q\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"Read"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"{\"x\":1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":7,"function":{"name":"Edit","arguments":"{broken"}}]}}]})",
      "not json at all",
  });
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
               {"length", true, "max_tokens"}, {"tool_calls", false, "tool_use"}, {"content_filter", true, "refusal"}};
  for (const Case& c : cases) {
    std::vector<std::string> events;
    if (c.withCall) events.push_back(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"id","function":{"name":"Read"}}]}}]})");
    if (*c.finish) events.push_back(std::string(R"({"choices":[{"finish_reason":")") + c.finish + R"("}]})");
    EXPECT_EQ(fold(events).StopReason, c.want) << c.finish << c.withCall;
  }
}

TEST(ThinkingTurnState, ReasoningUsageAndErrors) {
  const std::string first =
      R"({"choices":[{"delta":{"reasoning_content":"a"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  const std::string second =
      R"({"choices":[{"delta":{"reasoning_content":"b","content":"c"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
  ToolResponse r = fold({first, second});
  EXPECT_EQ(r.Reasoning, "ab");
  EXPECT_EQ(r.Text, "c");
  EXPECT_EQ(r.TokensIn, 3);
  EXPECT_EQ(r.TokensOut, 4);
  EXPECT_EQ(shownText(R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y","reasoning_content":"z"}}]})"),
            "xy");
  auto err = thinkingTurnOf({first, second, R"({"error":{"message":"quota"}})"});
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
