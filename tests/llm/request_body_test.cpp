/*
 * Pins the request bodies built for the model services. Messages first become a Conversation,
 * which holds the system text apart from a JSON array of entries; a body builder then shapes these
 * for the dialect of the model's table row. Cache marks go onto the entries before that step, and
 * tool definitions onto the body after it. The later tests cover the text sent for a tool turn,
 * the texts a tool set keeps for its copies, the pending skill and the filter for leaked tool
 * text.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include "llm/cloud_client.h"
#include "llm/dialect/dialect.h"
#include "llm/dialect/openai_responses.h"
#include "llm/request_body.h"
#include "llm/test_messages.h"
#include "util/log.h"

namespace solvaren::llm {
namespace {

using dialect::sanitizeOpenAIDelta;
using testing::msg;
using util::Json;

// Two calls in one turn, whose ids t1 and t2 are answered by toolResults(). The path holds angle
// brackets so that the tests can see where arguments are escaped.
types::Message toolTurn(std::string content) {
  types::Message m = msg("assistant", std::move(content));
  m.ToolUses.push_back({"t1", "Read", {{"path", "a<b>.go"}}});
  m.ToolUses.push_back({"t2", "Grep", {{"pattern", "x"}}});
  return m;
}

// The content differs from the results on purpose: it shows which of the two a builder reads. The
// block builder sends the results and drops this text, while the plain builder does the reverse.
// The second result is marked as an error.
types::Message toolResults() {
  types::Message m = msg("user", "ignored text");
  m.ToolResults.push_back({"t1", "file body", false});
  m.ToolResults.push_back({"t2", "no match", true});
  return m;
}

// Five messages that become three block entries: the system text is taken out, and the results and
// the note after them merge because both have the user role.
std::vector<types::Message> conversation() {
  return {msg("system", "SYS"), msg("user", "read it"), toolTurn("(tools executed)"), toolResults(),
          msg("user", "[SYSTEM] note")};
}

// A name in the table is replaced by its row's identifier, so "kordexis" is sent as "zq-fast". For
// any other name the row stays null and the name goes out as given. The null JSON at the end means
// no skill.
BodyParams params(const char* model) {
  const ModelDef* row = GetModel(model);
  return {row ? row->ID : model, row, 1000, 0.7, Json()};
}

TEST(BlockConversation, BuildsBlocksAndMergesSameRoleNeighbours) {
  Conversation c = blockConversation(conversation());
  EXPECT_EQ(c.system, "SYS");
  ASSERT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(c.entries[0], (Json{{"role", "user"}, {"content", "read it"}}));
  // "(tools executed)" stands for no text: no text block.
  const Json& calls = c.entries[1]["content"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"path", "a<b>.go"}}}}));
  // Tool results, then the engine's note merged in as a text block.
  const Json& results = c.entries[2]["content"];
  ASSERT_EQ(results.size(), 3u);
  // A successful result leaves the flag out instead of sending false.
  EXPECT_FALSE(results[0].contains("is_error"));
  EXPECT_EQ(results[1]["is_error"], true);
  EXPECT_EQ(results[2], (Json{{"type", "text"}, {"text", "[SYSTEM] note"}}));
}

// An aged message sends its Content as plain text in place of its result blocks. Neighbouring user
// messages that are both plain text are joined with a line feed, and real text in a tool turn gets
// a text block ahead of the calls.
TEST(BlockConversation, AgedAndPlainMessages) {
  types::Message aged = toolResults();
  aged.Aged = true;
  aged.Content = "old results";
  Conversation c = blockConversation({msg("user", "a"), msg("user", "b"), toolTurn("looking"), aged});
  ASSERT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(c.entries[0]["content"], "a\nb");
  EXPECT_EQ(c.entries[1]["content"][0], (Json{{"type", "text"}, {"text", "looking"}}));
  EXPECT_EQ(c.entries[2], (Json{{"role", "user"}, {"content", "old results"}}));
}

TEST(RequestBody, OpenAIChatDialect) {
  Conversation c = blockConversation(conversation());
  Json body = buildRequestBodyAny(params("kordexis"), c.system, c.entries, true);
  EXPECT_EQ(body["model"], "zq-fast");
  EXPECT_EQ(body["provider"], "kordexis");
  EXPECT_EQ(body["api_dialect"], "openai_chat");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(body["max_completion_tokens"], 1000);
  // The parameters carry 0.7, but this row does not send a temperature.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("skill"));
  const Json& m = body["messages"];
  // Three entries unfold into six messages: system, user, the assistant's calls, one tool message
  // per result, and the note as a user message again.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0], (Json{{"role", "system"}, {"content", "SYS"}}));
  EXPECT_EQ(m[2]["content"], "");
  ASSERT_EQ(m[2]["tool_calls"].size(), 2u);
  EXPECT_EQ(m[2]["tool_calls"][0]["function"]["arguments"], R"({"path":"a\u003cb\u003e.go"})");
  EXPECT_EQ(m[3], (Json{{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "file body"}}));
  EXPECT_EQ(m[4]["role"], "tool");
  EXPECT_EQ(m[5], (Json{{"role", "user"}, {"content", "[SYSTEM] note"}}));
}

TEST(RequestBody, OpenAIResponsesDialect) {
  // A copy of the row is changed, so the shared table stays as it is for the other tests.
  ModelDef row = *GetModel("kordexis");
  row.APIDialect = "openai_responses";
  BodyParams p{"gpt-x", &row, 500, 0.7, Json()};
  Conversation c = blockConversation(conversation());
  Json body = buildRequestBodyAny(p, c.system, c.entries, true);
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["instructions"], "SYS");
  EXPECT_EQ(body["max_output_tokens"], 500);
  EXPECT_EQ(body["reasoning"], (Json{{"effort", "high"}}));
  EXPECT_EQ(body["temperature"], 0.7);
  const Json& in = body["input"];
  // The system text went to "instructions", so the items are the user text, two calls, two outputs
  // and the note. The "(tools executed)" text adds no item.
  ASSERT_EQ(in.size(), 6u);
  EXPECT_EQ(in[1]["type"], "function_call");
  EXPECT_EQ(in[1]["call_id"], "t1");
  EXPECT_EQ(in[3], (Json{{"type", "function_call_output"}, {"call_id", "t1"}, {"output", "file body"}}));
  EXPECT_EQ(in[5], (Json{{"role", "user"}, {"content", "[SYSTEM] note"}}));

  // The plain builder with exactly one entry sends the text itself.
  Conversation one = plainConversation({msg("user", "hello")});
  EXPECT_EQ(buildRequestBody(p, "", one.entries, false)["input"], "hello");
}

// With no row the body takes the Anthropic form, which is the form blockConversation already
// builds, so the entries pass through unchanged. The fields that name a provider and dialect are
// left out.
TEST(RequestBody, AnthropicDialectForModelsOutsideTheTable) {
  Conversation c = blockConversation(conversation());
  Json body = buildRequestBodyAny(params("claude-x"), c.system, c.entries, true);
  EXPECT_EQ(body["model"], "claude-x");
  EXPECT_FALSE(body.contains("provider"));
  EXPECT_FALSE(body.contains("api_dialect"));
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["system"], "SYS");
  EXPECT_EQ(body["max_tokens"], 1000);
  EXPECT_EQ(body["messages"], c.entries);
  addToolsMember(body, bodyDialect(nullptr), {{"Read", "reads", {{"type", "object"}}}, {"Grep", "greps", Json::object()}});
  ASSERT_EQ(body["tools"].size(), 2u);
  EXPECT_EQ(body["tools"][0], (Json{{"name", "Read"}, {"description", "reads"}, {"input_schema", {{"type", "object"}}}}));
  // The mark goes on the last tool alone; the exact match on the first tool above shows that it
  // has none.
  EXPECT_EQ(body["tools"][1]["cache_control"], (Json{{"type", "ephemeral"}}));
}

TEST(RequestBody, CachingRowMarksSystemAndThirdEntryFromTheEnd) {
  ModelDef row = *GetModel("kordexis");
  row.APIDialect = "";
  row.CachingDialect = "anthropic";
  BodyParams p{"c", &row, 0, 0, Json()};
  Conversation c = blockConversation(conversation());
  // The conversation has three entries; this fourth one makes the tool-call entry the third from
  // the end.
  c.entries.push_back({{"role", "assistant"}, {"content", "done"}});
  // This changes the entries in place, so it has to run before the body is built from them.
  addCacheBreakpoint(c.entries);
  // Third from the end of four entries is the tool-call entry: its last tool_use block is marked.
  EXPECT_EQ(c.entries[1]["content"][1]["cache_control"], (Json{{"type", "ephemeral"}}));
  EXPECT_FALSE(c.entries[1]["content"][0].contains("cache_control"));
  Json body = buildRequestBodyAny(p, c.system, c.entries, true);
  // A plain string has nowhere to hold a cache mark, so the system text becomes an array with one
  // text block.
  EXPECT_EQ(body["system"],
            Json::array({{{"type", "text"}, {"text", "SYS"}, {"cache_control", {{"type", "ephemeral"}}}}}));
  EXPECT_FALSE(body.contains("max_tokens"));

  Json texts = Json::array({{{"role", "user"}, {"content", "a"}},
                            {{"role", "assistant"}, {"content", "b"}},
                            {{"role", "user"}, {"content", "c"}},
                            {{"role", "assistant"}, {"content", "d"}}});
  // The entry to mark is "b", whose content is a plain string; it is turned into a one-block array
  // so that it can carry the mark.
  addCacheBreakpoint(texts);
  EXPECT_EQ(texts[1]["content"],
            Json::array({{{"type", "text"}, {"text", "b"}, {"cache_control", {{"type", "ephemeral"}}}}}));
  Json three = Json::array({texts[0], texts[2], texts[3]});
  Json before = three;
  // With three entries there would be a third from the end, but fewer than four are left
  // untouched.
  addCacheBreakpoint(three);
  EXPECT_EQ(three, before);
}

// All three table rows leave the temperature out, and a model outside the table sends it. There a
// temperature of 0 counts as not set, so it is left out instead of being sent as zero.
TEST(RequestBody, TemperatureOnlyWhereTheDialectAllowsIt) {
  Conversation c = plainConversation({msg("user", "x")});
  for (const char* m : {"kordexis", "kordexis-r1", "kordexis-code"})
    EXPECT_FALSE(buildRequestBody(params(m), "", c.entries, false).contains("temperature")) << m;
  EXPECT_EQ(buildRequestBody(params("other"), "", c.entries, false)["temperature"], 0.7);
  BodyParams cold = params("other");
  cold.temperature = 0;
  EXPECT_FALSE(buildRequestBody(cold, "", c.entries, false).contains("temperature"));
}

// Neighbours of one role are not merged here, so u1 and u2 stay two entries. When there are
// several system messages the last one wins.
TEST(RequestBody, PlainConversationKeepsEveryMessageApart) {
  Conversation c = plainConversation({msg("system", "a"), msg("user", "u1"), msg("user", "u2"), msg("system", "b"),
                                      toolResults()});
  EXPECT_EQ(c.system, "b");
  ASSERT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(c.entries[2], (Json{{"role", "user"}, {"content", "ignored text"}}));
}

// The text sent for a tool turn is the body's own compact, web-safe dump, byte for byte, in every
// dialect and route, the first time a tool set is used and every time after.
TEST(ToolTurnText, IsTheBodysDumpInEveryDialect) {
  // The angle brackets, the ampersand and the non-ASCII letters are the characters where a text
  // put together from kept parts could differ from a plain dump.
  const ToolSet tools({{"Read", "Reads <a> & b", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
                       {"Grep", "Searches ünïcode", Json::object()}});
  struct Case {
    const char* dialect;
    const char* route;
    bool supportsTools;
    const char* format;
    const char* caching;
  };
  const Case cases[] = {{"anthropic", "", true, "json", "anthropic"},  {"", "", true, "json", ""},
                        {"openai_chat", "", true, "json", ""},         {"openai_chat", "zq", true, "json", ""},
                        {"openai_chat", "zq", false, "xml", ""},       {"openai_responses", "", true, "json", ""},
                        {"zq_chat_thinking", "zq", true, "json", ""}};
  const std::vector<types::Message> msgs = conversation();
  for (const Case& c : cases) {
    ModelDef row = *GetModel("kordexis");
    row.APIDialect = c.dialect;
    row.Route = c.route;
    row.SupportsTools = c.supportsTools;
    row.ToolFormat = c.format;
    row.CachingDialect = c.caching;
    const BodyParams p{row.ID, &row, 1000, 0.7, Json{{"name", "s<1>"}}};
    const dialect::Dialect& d = dialect::forRow(&row);
    // Copies of a tool set share its kept texts, so what one case leaves behind is there for the
    // next. A text kept for one dialect and handed to another would fail the comparison. The empty
    // set covers a turn without tools.
    for (const ToolSet& set : {tools, ToolSet()}) {
      const dialect::ToolTurnRequest req{p, msgs, set};
      const std::string expected = util::dumpJsonHtmlSafe(d.toolTurnBody(req));
      EXPECT_EQ(d.toolTurnText(req), expected) << c.dialect << " " << c.route << " " << set.size();
      // The second call is the one that can use a kept text; it must give the same bytes as the
      // first.
      EXPECT_EQ(d.toolTurnText(req), expected) << c.dialect << " " << c.route << " again";
    }
  }
}

// The counter shows when a text is really built: once for "k" on the first set, with the copy
// reusing it, once for the other list, and once for the new key "other", which makes three. A text
// is kept per set and key, and the builder runs only when there is none.
TEST(ToolSet, KeepsEachTextOnceForEveryCopyAndNoneForAnotherList) {
  int made = 0;
  auto names = [&made](const std::vector<ToolDef>& defs) {
    ++made;
    std::string out;
    for (const ToolDef& d : defs) out += d.Name + ";";
    return out;
  };
  const ToolSet a({{"Read", "r", Json::object()}, {"Grep", "g", Json::object()}});
  const ToolSet copy = a;
  EXPECT_EQ(a.text("k", names), "Read;Grep;");
  EXPECT_EQ(copy.text("k", names), "Read;Grep;");
  EXPECT_EQ(made, 1);
  // Another list is another set, with texts of its own.
  const ToolSet b({{"Read", "r", Json::object()}});
  EXPECT_EQ(b.text("k", names), "Read;");
  EXPECT_EQ(a.text("other", names), "Read;Grep;");
  EXPECT_EQ(made, 3);
}

TEST(ToolSet, CopiesOnManyThreadsAtOnceAllSeeTheOneKeptText) {
  const ToolSet tools({{"Read", "r", Json::object()}, {"Grep", "g", Json::object()}});
  auto names = [](const std::vector<ToolDef>& defs) {
    std::string out;
    for (const ToolDef& d : defs) out += d.Name + ";";
    return out;
  };
  // Sized before the threads start, so each one writes its own element and no lock is needed.
  std::vector<std::string_view> seen(8);
  {
    // The inner scope joins all the threads at its end, so every element is written before it is
    // read below.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        const ToolSet copy = tools;
        seen[t] = copy.text("k", names);
      });
  }
  // The copies are gone; the text lives on with the set.
  for (std::string_view v : seen) {
    EXPECT_EQ(v, "Read;Grep;");
    // Equal contents would not prove sharing, so the addresses are compared. The views stay valid
    // because the original set is still alive.
    EXPECT_EQ(v.data(), seen[0].data()) << "one kept text, whichever thread made it first";
  }
  EXPECT_EQ(tools.text("k", names).data(), seen[0].data());
}

// Consuming hands the skill over and clears it, so a second call gets null and one skill cannot go
// out with two requests.
TEST(PendingSkill, RidesOnTheNextBodyOnly) {
  auto c = NewCloudClient("k", "", "kordexis", 0, 0);
  (*c)->SetPendingSkill({{"name", "strategy"}, {"framework", "auto"}, {"prompt", "grow"}});
  EXPECT_EQ((*c)->consumePendingSkill()["name"], "strategy");
  EXPECT_TRUE((*c)->consumePendingSkill().is_null());
}

TEST(SanitizeOpenAIDelta, DropsLeakedToolArtifacts) {
  util::LogCapture log;
  EXPECT_EQ(sanitizeOpenAIDelta("plain text"), "plain text");
  EXPECT_EQ(sanitizeOpenAIDelta("x to=TodoWrite y"), "");
  EXPECT_EQ(sanitizeOpenAIDelta(R"({"action":"create","todos":[]})"), "");
  EXPECT_EQ(sanitizeOpenAIDelta("北京赛车"), "");
  EXPECT_TRUE(log.contains(R"([sanitize] filtered leaked tool artifact: "x to=TodoWrite y" (pattern="to=TodoWrite"))"));
}

}  // namespace
}  // namespace solvaren::llm
