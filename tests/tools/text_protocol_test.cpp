#include "tools/text_protocol.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace solvaren::tools {
namespace {

using util::Json;

std::vector<std::string> names(const std::vector<ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.Name);
  return out;
}

TEST(TextProtocolTest, ParseToolCallsFindsTheWellFormedBlocksInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const std::string read = R"(<tool_call>{"name":"Read","params":{"path":"/a.go"}}</tool_call>)";
  const std::vector<Case> cases = {
      {"", {}},
      {"no calls at all", {}},
      {read, {"Read"}},
      {"before " + read + " between <tool_call>{not json}</tool_call> and " +
           R"(<tool_call> {"name":"LS","params":{}} </tool_call>)",
       {"Read", "LS"}},
      // Nothing may follow the object inside the block.
      {R"(<tool_call>{"name":"Read","params":{"path":"/a.go"}} trailing</tool_call>)", {}},
      // An unclosed block ends the parsing; the calls before it stay.
      {read + R"(<tool_call>{"name":"Grep","params":{}})", {"Read"}},
      {read + "<tool_call", {"Read"}},
      // Blocks do not nest: the inner opening tag is part of a body that does not decode.
      {R"(<tool_call><tool_call>{"name":"A"}</tool_call>{"name":"B"}</tool_call>)", {}},
      // Keys in any letter case, the exact one preferred; other keys ignored.
      {R"(<tool_call>{"NAME":"Upper","Params":{"x":1},"extra":true}</tool_call>)", {"Upper"}},
      {R"(<tool_call>{"Name":"b","name":"a"}</tool_call>)", {"a"}},
      {R"(<tool_call>{"nAmE":"first","NAME":"last"}</tool_call>)", {"last"}},
      // Kinds: a name that is no text or params that are no object fail the block; null is absent.
      {R"(<tool_call>{"name":5}</tool_call>)", {}},
      {R"(<tool_call>{"name":"x","params":[1]}</tool_call>)", {}},
      {R"(<tool_call>{"name":"x","PARAMS":"y"}</tool_call>)", {}},
      {R"(<tool_call>{"name":null,"params":null}</tool_call>)", {""}},
      {R"(<tool_call>{"params":{"a":1}}</tool_call>)", {""}},
      {R"(<tool_call>null</tool_call>)", {""}},
      {R"(<tool_call>["Read"]</tool_call>)", {}},
      {"<tool_call>\n\t {\"name\":\"Spaced\"} \n</tool_call>", {"Spaced"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(ParseToolCalls(c.text)), c.names) << c.text;

  auto calls = ParseToolCalls(read);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Params, (Json{{"path", "/a.go"}}));
  EXPECT_TRUE(ParseToolCalls(R"(<tool_call>{"name":"x"}</tool_call>)")[0].Params.is_null());
}

TEST(TextProtocolTest, TheSubagentRulesTakeBlocksOutAndNeedANamedCall) {
  const std::string text = "keep <tool_<tool_call>{\"name\":\"\"}</tool_call>call>{\"name\":\"Read\"}</tool_call> end "
                           "<tool_call>{\"name\":\"Open\"";
  auto sub = scanToolCalls(text, kSubagentCallRules);
  EXPECT_EQ(names(sub.calls), (std::vector<std::string>{"Read"}));
  EXPECT_EQ(sub.remaining, "keep  end <tool_call>{\"name\":\"Open\"");
  // The console's rules read the same text in place.
  auto console = scanToolCalls(text, kConsoleCallRules);
  EXPECT_EQ(names(console.calls), (std::vector<std::string>{""}));
  EXPECT_EQ(console.remaining, text);
  // Tags that span the places of blocks taken out, one inside the other.
  auto nested = scanToolCalls("<<tool_<tool_<tool_call>{}</tool_call>call>{}</tool_call>call>{\"name\":\"X\"}</tool_call>>",
                              kSubagentCallRules);
  EXPECT_EQ(names(nested.calls), (std::vector<std::string>{"X"}));
  EXPECT_EQ(nested.remaining, "<>");
}

// An answer holding more calls than any model asks for at once (a broken or hostile gateway's
// thousands) gives its first 64: the rest neither run nor have their results kept.
TEST(TextProtocolTest, AnAnswerGivesAtMostItsFirst64Calls) {
  std::string text;
  for (int i = 0; i < 70; ++i) text += "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"f" + std::to_string(i) + "\"}}</tool_call>";
  for (const auto* rules : {&kConsoleCallRules, &kSubagentCallRules}) {
    auto scanned = scanToolCalls(text, *rules);
    ASSERT_EQ(scanned.calls.size(), 64u);
    EXPECT_EQ(scanned.calls.front().Params, (Json{{"path", "f0"}}));
    EXPECT_EQ(scanned.calls.back().Params, (Json{{"path", "f63"}}));
  }
  EXPECT_EQ(ParseToolCalls(text).size(), 64u);
}

// Blocks that give no call do not count towards the 64, so an answer may hold any number of
// them: under the subagent rules each is taken out, and half a million tiny ones (12 MB) are
// read in one pass, the call after them found and the text around them kept, instead of the
// rest of the answer being moved once per block (terabytes of copying).
TEST(TextProtocolTest, HalfAMillionBlocksWithoutACallAreTakenOutInOnePass) {
  std::string text = "a <tool_";
  text.reserve(13'000'000);
  for (int i = 0; i < 500'000; ++i) text += "<tool_call>{}</tool_call>";
  text += "call>{\"name\":\"Read\"}</tool_call> z";
  auto scanned = scanToolCalls(text, kSubagentCallRules);
  EXPECT_EQ(names(scanned.calls), (std::vector<std::string>{"Read"}));
  EXPECT_EQ(scanned.remaining, "a  z");
}

TEST(TextProtocolTest, FormatToolResultWrapsAndCutsTheBody) {
  EXPECT_EQ(FormatToolResult("Read", Json(), Result::ok("line")), "<tool_result name=\"Read\">\nline\n</tool_result>");
  EXPECT_EQ(FormatToolResult("X\"y", Json(), Result::failure("boom")),
            "<tool_result name=\"X\"y\">\nError: boom\n\n</tool_result>");
  EXPECT_EQ(FormatToolResult("X", Json(), Result::failure("boom", "partial")),
            "<tool_result name=\"X\">\nError: boom\npartial\n</tool_result>");

  const std::string open = "<tool_result name=\"R\">\n", close = "\n</tool_result>";
  std::string wrapped = FormatToolResult("R", Json(), Result::ok(std::string(70000, 'a')));
  ASSERT_TRUE(wrapped.starts_with(open) && wrapped.ends_with(close));
  std::string body = wrapped.substr(open.size(), wrapped.size() - open.size() - close.size());
  EXPECT_LE(util::runeCount(body), 64000u);
  EXPECT_NE(body.find("\n\n[...truncado: 6.0k chars removidos...]\n\n"), std::string::npos);
  EXPECT_TRUE(body.starts_with("aaaa") && body.ends_with("aaaa"));

  std::string twoByte;
  for (int i = 0; i < 40000; ++i) twoByte += "\xc3\xa9";
  EXPECT_EQ(FormatToolResult("R", Json(), Result::ok(twoByte)), open + twoByte + close)
      << "80000 bytes but 40000 characters: left whole";
}

TEST(TextProtocolTest, ShortLabels) {
  struct Case {
    std::string got, want;
  };
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";  // 30 bytes
  const std::vector<Case> cases = {
      {shortPath("src/internal/tools/"), "tools"},
      {shortPath("/a/b/main.go"), "main.go"},
      {shortPath("/a/" + thirty), "abcdefghijklmnopqrstuv..."},
      {shortPath("C:\\work\\file.txt"), "C:\\work\\file.txt"},
      {shortPath(""), ""},
      {shortPath("/"), ""},
      {shortCmd("/usr/bin/git status --short"), "git status"},
      {shortCmd("  make  "), "make"},
      {shortCmd(thirty), "abcdefghijklmnopqrstuv..."},
      {shortCmd("npm install " + thirty), "npm install"},  // only the first two words count
      {shortCmd("/x/" + thirty + " run"), "abcdefghijklmnopqrstuv..."},
      {shortCmd(""), ""},
      {shortCmd("   "), ""},
      {FormatToolCallShort("LS", {{"path", "/p/src/"}}), "Listing src"},
      {FormatToolCallShort("LS", {{"path", 5}}), "Listing directory"},
      {FormatToolCallShort("Edit", {{"path", "/p/a.go"}}), "Editing a.go"},
      {FormatToolCallShort("Edit", Json()), "Editing file"},
      {FormatToolCallShort("Read", {{"path", "/p/a.go"}}), "Reading a.go"},
      {FormatToolCallShort("Read", Json::object()), "Reading file"},
      {FormatToolCallShort("Create", {{"path", "b.txt"}}), "Creating b.txt"},
      {FormatToolCallShort("Create", Json()), "Creating file"},
      {FormatToolCallShort("Explore", {{"path", "/p"}}), "Exploring p"},
      {FormatToolCallShort("Explore", Json()), "Exploring project"},
      {FormatToolCallShort("Grep", {{"pattern", "func main"}}), "Searching: func main"},
      {FormatToolCallShort("Grep", {{"pattern", "0123456789abcdefghijk"}}), "Searching: 0123456789abcdefg..."},
      {FormatToolCallShort("Grep", Json()), "Searching files"},
      {FormatToolCallShort("Execute", {{"program", "git"}, {"command", "ls -la"}}), "Running: git"},
      {FormatToolCallShort("Execute", {{"program", thirty}}), "Running: abcdefghijklmnopqrstuv..."},
      {FormatToolCallShort("Execute", {{"program", 5}, {"command", "/bin/ls -la /tmp"}}), "Running: ls -la"},
      {FormatToolCallShort("Execute", Json()), "Running command"},
      {FormatToolCallShort("TodoWrite", {{"path", "x"}}), "Using TodoWrite"},
      {FormatToolCallShort("read", {{"path", "/a"}}), "Using read"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

}  // namespace
}  // namespace solvaren::tools
