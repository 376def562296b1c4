/*
 * Checks the search that finds tools whose schemas are loaded on demand. Queries go in two ways:
 * straight to the index, which returns the matching schemas, or through Execute, which also reads
 * the parameters and prints the schemas as text. The fixture takes the search tool out of a full
 * registry, so its tests depend on the tools registered there; the last two tests build their own
 * small tools with a loader function.
 */
#include "tools/deferred.h"

#include <gtest/gtest.h>

#include "tools/registry.h"
#include "tools/schema.h"
#include "util/strings.h"

namespace solvaren::tools {
namespace {

class ToolSearchTest : public ::testing::Test {
 protected:
  // The cast gives null when the registry has no such tool or holds another type under the name.
  // The fatal assertion then keeps the test body from running with a null pointer.
  void SetUp() override {
    registry = NewRegistry();
    search = dynamic_cast<ToolSearchTool*>(registry->Get("ToolSearch"));
    ASSERT_NE(search, nullptr);
  }
  // A refused query still arrives as a Result, not as an error value, so the tests read Success
  // and Error from what this returns.
  Result run(util::Json params) {
    auto r = search->Execute(util::Context(), params);
    EXPECT_TRUE(r);
    return *r;
  }
  std::vector<std::string> names(const std::vector<ToolSchema>& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.Name);
    return out;
  }
  std::unique_ptr<Registry> registry;
  ToolSearchTool* search = nullptr;
};

TEST(DeferredNamesTest, IsDeferredTool) {
  for (auto n : {"Append", "GenerateImage", "Stat", "BatchWrite", "NotebookEdit"}) EXPECT_TRUE(IsDeferredTool(n)) << n;
  for (auto n : {"Read", "ToolSearch", "Sleep", "TaskCreate", "Nope", "stat"}) EXPECT_FALSE(IsDeferredTool(n)) << n;
}

TEST_F(ToolSearchTest, SelectFormPrintsTheSchemasInTheIndentedForm) {
  // The whole text is compared, so it fixes the form: two blanks per level, the keys inside
  // input_schema in alphabetical order, and an empty line after each schema, the last one
  // included.
  Result r = run({{"query", "select:Stat,Tail"}});
  ASSERT_TRUE(r.Success);
  const std::string expected =
      "Found 2 tool(s):\n\n"
      "{\n"
      "  \"name\": \"Stat\",\n"
      "  \"description\": \"Get file info: size, permissions, type, and optional hash.\",\n"
      "  \"input_schema\": {\n"
      "    \"properties\": {\n"
      "      \"path\": {\n"
      "        \"description\": \"File path\",\n"
      "        \"type\": \"string\"\n"
      "      }\n"
      "    },\n"
      "    \"required\": [\n"
      "      \"path\"\n"
      "    ],\n"
      "    \"type\": \"object\"\n"
      "  }\n"
      "}\n\n"
      "{\n"
      "  \"name\": \"Tail\",\n"
      "  \"description\": \"Read last N lines of a file. Good for logs.\",\n"
      "  \"input_schema\": {\n"
      "    \"properties\": {\n"
      "      \"lines\": {\n"
      "        \"description\": \"Number of lines (default 50)\",\n"
      "        \"type\": \"integer\"\n"
      "      },\n"
      "      \"path\": {\n"
      "        \"description\": \"File path\",\n"
      "        \"type\": \"string\"\n"
      "      }\n"
      "    },\n"
      "    \"required\": [\n"
      "      \"path\"\n"
      "    ],\n"
      "    \"type\": \"object\"\n"
      "  }\n"
      "}\n\n";
  EXPECT_EQ(r.Output, expected);
}

TEST_F(ToolSearchTest, SelectSkipsUnknownAndIsCaseSensitive) {
  // Names between commas are trimmed and unknown ones dropped without an error.
  EXPECT_EQ(names(search->index().Search("select: Stat , Nothing", 5)), std::vector<std::string>{"Stat"});
  // The limit does not cut a select list and duplicates stay: two names under a limit of 1 give
  // two schemas.
  EXPECT_EQ(names(search->index().Search("select:Tail,Tail", 1)), (std::vector<std::string>{"Tail", "Tail"}));
  Result none = run({{"query", "select:stat"}});
  ASSERT_TRUE(none.Success);
  ASSERT_TRUE(none.Output.starts_with("No tools matched query \"select:stat\". Available deferred tools:\n- Append: "));
  auto lines = util::split(none.Output, "\n");
  // One heading and 26 further lines. The last piece is a tool line, so the text has no final line
  // break.
  EXPECT_EQ(lines.size(), 27u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "- Tail: Lê últimas N linhas de um arquivo (para logs)"), lines.end());
  EXPECT_EQ(lines.back(), "- WebSearch: Search the web. Uses Tavily/Brave via gateway (primary) with DuckDuckGo fallback.");
  // The prefix must match exactly and stand first: a capital letter or a leading blank ends the
  // select form, and these two queries then find nothing.
  EXPECT_TRUE(search->index().Search("Select:Stat", 5).empty());
  EXPECT_TRUE(search->index().Search(" select:Stat", 5).empty());
}

TEST_F(ToolSearchTest, KeywordScoresAndLimits) {
  auto nb = names(search->index().Search("notebook", 5));
  // Sorted before the comparison, so the order among the three is left open.
  std::sort(nb.begin(), nb.end());
  EXPECT_EQ(nb, (std::vector<std::string>{"NotebookEdit", "NotebookRead", "NotebookWrite"}));
  EXPECT_EQ(search->index().Search("notebook", 2).size(), 2u);
  // Name hits (3 points) rank above description hits (1 point).
  auto kill = names(search->index().Search("kill", 5));
  ASSERT_FALSE(kill.empty());
  EXPECT_EQ(kill[0], "KillProcess");

  // A limit of 0 means the default of five, and the plus sign demands the word in the tool's name.
  auto task = search->index().Search("+task", 0);
  EXPECT_EQ(task.size(), 5u);
  for (auto& s : task) {
    std::string n = util::toLower(s.Name);
    EXPECT_NE(n.find("task"), std::string::npos) << s.Name;
  }
  EXPECT_TRUE(search->index().Search("+task +", 5).empty()) << "a lone + clears the required term";
}

TEST_F(ToolSearchTest, MaxResultsAndBadQuery) {
  struct Case {
    util::Json max;
    size_t want;
  };
  // Fractions are cut, so 2.7 gives 2, while 0.5 becomes 0 and falls back to 5 like zero, a
  // negative number or a number given as a string.
  for (const auto& c : std::vector<Case>{{0, 5}, {-3, 5}, {"2", 5}, {2.7, 2}, {0.5, 5}, {1, 1}}) {
    util::Json params = {{"query", "+task"}, {"max_results", c.max}};
    Result r = run(params);
    EXPECT_TRUE(r.Output.starts_with("Found " + std::to_string(c.want) + " tool(s)")) << c.max.dump();
  }
  // The last case is a null value, not even an object; a query of the wrong type counts as a
  // missing one.
  for (util::Json bad : {util::Json::object(), util::Json{{"query", ""}}, util::Json{{"query", 7}}, util::Json()}) {
    Result r = run(bad);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, "query is required");
  }
}

TEST(ToolSearchListingTest, EscapesHtmlCharactersInsideTexts) {
  ToolSearchTool tool;
  tool.index().Register(std::make_shared<DeferredTool>("X", "d", [] {
    return ToolSchema{"X", "a <b> & c", util::Json{{"type", "object"}, {"properties", util::Json::object()}}};
  }));
  auto r = tool.Execute(util::Context(), util::Json{{"query", "select:X"}});
  ASSERT_TRUE(r && r->Success);
  EXPECT_EQ(r->Output,
            "Found 1 tool(s):\n\n{\n  \"name\": \"X\",\n  \"description\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "  \"input_schema\": {\n    \"properties\": {},\n    \"type\": \"object\"\n  }\n}\n\n");
}

TEST(DeferredToolTest, LoadsOnceAndHandsOutCopies) {
  int loads = 0;
  // The loader counts its calls through the captured reference. Construction does not run it; the
  // first Load does, and the second answers from the kept schema, which the change to the copy did
  // not reach.
  DeferredTool t("Stat", "d", [&] {
    ++loads;
    return ToolSchema{"Stat", "x", util::Json::object()};
  });
  EXPECT_FALSE(t.IsLoaded());
  auto a = t.Load();
  a.Description = "changed";
  EXPECT_EQ(t.Load().Description, "x");
  EXPECT_TRUE(t.IsLoaded());
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace solvaren::tools
