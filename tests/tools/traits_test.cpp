/*
 * Checks the exact text that executeTraitCommand and valueText build from JSON, comparing each
 * result with a literal.
 */
#include "tools/traits.h"

#include <gtest/gtest.h>

namespace solvaren::tools {
namespace {

TEST(TraitsTest, ExecuteCommandText) {
  using util::Json;
  // A non-empty command wins over program. An empty one falls back to program plus args, where a
  // list prints in brackets and null adds nothing, not even a trailing space.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"command", "git status"}, {"program", "x"}}, "git status"},
      {{{"command", ""}, {"program", "git"}, {"args", {"status", "--short"}}}, "git [status --short]"},
      {{{"program", "git"}, {"args", "status"}}, "git status"},
      {{{"program", "sleep"}, {"args", 1.5}}, "sleep 1.5"},
      {{{"program", "ls"}, {"args", nullptr}}, "ls"},
      {{{"program", "ls"}}, "ls"},
      {{{"command", 5}}, ""},
      {Json(), ""},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(executeTraitCommand(params), want) << params.dump();
}

TEST(TraitsTest, ValueTextForms) {
  EXPECT_EQ(valueText(util::Json::parse(R"([1, true, "a", [2]])")), "[1 true a [2]]");
  EXPECT_EQ(valueText(util::Json::parse(R"({"b":1,"a":"x"})")), "map[a:x b:1]");
  EXPECT_EQ(valueText(util::Json(1e21)), "1e+21");
}

}  // namespace
}  // namespace solvaren::tools
