// The tool definitions offered per run and the promotion of tools found by the tool search.
#include <gtest/gtest.h>

#include <cstdlib>

#include "llm/client.h"
#include "llm/dialect/dialect.h"
#include "llm/test_messages.h"
#include "rationalizer/engine_fixture.h"
#include "rationalizer/prompt/tool_defs.h"

namespace solvaren::rationalizer::testing {
namespace {

class ToolDefsTest : public EngineTest {
 protected:
  void TearDown() override {
    ::unsetenv("SOLVAREN_FEATURE_DEFERRED_TOOLS");
    EngineTest::TearDown();
  }
  static bool has(const std::vector<llm::ToolDef>& defs, const std::string& name) {
    for (auto& d : defs)
      if (d.Name == name) return true;
    return false;
  }
};

TEST_F(ToolDefsTest, DeliverPlanOnlyInPlanMode) {
  auto exec = buildToolDefs(r->session(), false, false);
  auto ask = buildToolDefs(r->session(), false, true);
  auto plan = buildToolDefs(r->session(), true, false);
  EXPECT_EQ(exec.size(), 41u);
  EXPECT_EQ(ask.size(), 41u);
  EXPECT_EQ(plan.size(), 42u);
  EXPECT_FALSE(has(exec, "DeliverPlan"));
  EXPECT_TRUE(has(plan, "DeliverPlan"));
  EXPECT_FALSE(has(plan, "GenerateImage"));
  EXPECT_EQ(exec.front().Name, plan.front().Name);
  EXPECT_TRUE(exec.front().InputSchema.is_object());
}

TEST_F(ToolDefsTest, DeferredToolsWaitUntilDiscovered) {
  ::setenv("SOLVAREN_FEATURE_DEFERRED_TOOLS", "1", 1);
  auto exec = buildToolDefs(r->session(), false, false);
  EXPECT_EQ(exec.size(), 27u);
  EXPECT_EQ(buildToolDefs(r->session(), true, false).size(), 28u);
  EXPECT_FALSE(has(exec, "WebFetch"));
  EXPECT_TRUE(has(exec, "Read"));

  promoteToolSearchResults(r->session(), "Found 1 tool(s):\n\n{\n  \"name\": \"WebFetch\",\n  \"description\": \"x\"\n}\n\n");
  auto after = buildToolDefs(r->session(), false, false);
  EXPECT_EQ(after.size(), 28u);
  EXPECT_TRUE(has(after, "WebFetch"));

  ::setenv("SOLVAREN_FEATURE_DEFERRED_TOOLS", "off", 1);
  EXPECT_EQ(buildToolDefs(r->session(), false, false).size(), 41u);
}

// What a request sends for the tools of a run: the same text while the tools stay the same (the
// set, and the text written for it, are kept), a new one when a tool is added, taken away or
// switched off.
TEST_F(ToolDefsTest, TheToolsTextChangesExactlyWhenTheOfferedToolsDo) {
  ::setenv("SOLVAREN_FEATURE_DEFERRED_TOOLS", "1", 1);
  const std::vector<types::Message> msgs = {llm::testing::msg("user", "hi")};
  const llm::dialect::Dialect& d = llm::dialect::named("anthropic");
  auto sent = [&](const llm::ToolSet& set) { return d.toolTurnText({{"m", nullptr, 0, 0, {}}, msgs, set}); };
  auto kept = [](const llm::ToolSet& set) { return set.text("kept", [](const auto&) { return std::string("x"); }).data(); };

  const llm::ToolSet first = buildToolDefs(r->session(), false, false);
  const llm::ToolSet again = buildToolDefs(r->session(), false, false);
  EXPECT_EQ(kept(first), kept(again));  // one set, one text
  const std::string before = sent(first);
  EXPECT_EQ(sent(again), before);
  EXPECT_EQ(before.find("\"name\":\"WebFetch\""), std::string::npos);
  EXPECT_EQ(before.find("\"name\":\"DeliverPlan\""), std::string::npos);

  // Added: a deferred tool discovered.
  promoteToolSearchResults(r->session(), "\"name\": \"WebFetch\"");
  const llm::ToolSet discovered = buildToolDefs(r->session(), false, false);
  EXPECT_NE(kept(discovered), kept(first));
  EXPECT_NE(sent(discovered).find("\"name\":\"WebFetch\""), std::string::npos);

  // Added in plan mode and taken away again outside it.
  EXPECT_NE(sent(buildToolDefs(r->session(), true, false)).find("\"name\":\"DeliverPlan\""), std::string::npos);
  EXPECT_EQ(sent(buildToolDefs(r->session(), false, false)).find("\"name\":\"DeliverPlan\""), std::string::npos);

  // Deferral switched off: every tool, deferred or not.
  ::setenv("SOLVAREN_FEATURE_DEFERRED_TOOLS", "off", 1);
  const std::string all = sent(buildToolDefs(r->session(), false, false));
  EXPECT_NE(all.find("\"name\":\"WebSearch\""), std::string::npos);
  EXPECT_EQ(sent(discovered).find("\"name\":\"WebSearch\""), std::string::npos);
}

TEST_F(ToolDefsTest, PromotionIgnoresWhatIsNotADeferredSchema) {
  promoteToolSearchResults(r->session(), "\"name\": \"Read\" \"name\": \"Nope\" \"name\":\"Stat\" \"name\": \"Tail");
  EXPECT_TRUE(r->session().discoveredTools().empty());
}

TEST_F(ToolDefsTest, PromotionKeepsScanningAfterEachName) {
  promoteToolSearchResults(r->session(), "\"name\": \"Stat\", \"name\": \"Move\"");
  EXPECT_EQ(r->session().discoveredTools(), (std::set<std::string>{"Move", "Stat"}));
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
