// Project files a cloned repository carries: a RULES.yaml whose aliases hold themselves or
// expand to millions of nodes, and JSON nested 100,000 deep, are refused and read as empty.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/log.h"
#include "workspace/init_this.h"
#include "workspace/snapshot.h"
#include "workspace/workspace.h"

namespace solvaren::workspace {
namespace {

// Builds valid JSON, so depth is the one reason to refuse it: a depth of 2 gives {"a":{"a":1}}.
std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(static_cast<size_t>(depth), '}');
  return s;
}

TEST(HostileProjectFiles, CyclicOrAliasBombRulesAreRefusedWithALogLine) {
  // The first list holds ten scalars and each later one holds ten aliases of the list before it,
  // so i stands for 10^9 scalars in a very short text.
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // c - 1 is an int; the cast turns it back into the letter of the previous anchor.
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? "," : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  struct Row {
    std::string yaml, log;
  };
  // The first row has an anchor that contains itself, so expansion has no end and the depth limit
  // stops it. Its valid rules and deny entries must vanish as well: a refused file is dropped
  // whole.
  for (const Row& r : {Row{"rules: [a]\ncontext: &c {x: *c}\nfirewall:\n  deny: [rm]\n",
                           "[workspace] RULES.yaml refused: yaml: nesting deeper than 64 levels"},
                       Row{bomb + "rules: *i\n", "[workspace] RULES.yaml refused: yaml: more than 100000 nodes once "
                                                 "aliases are expanded"}}) {
    util::LogCapture logs;
    auto start = std::chrono::steady_clock::now();
    RulesConfig rules = parseRulesYaml(r.yaml);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(rules.Rules.empty());
    EXPECT_TRUE(rules.Firewall.Deny.empty());
    EXPECT_TRUE(logs.contains(r.log)) << logs.text();
  }
  EXPECT_EQ(parseRulesYaml("rules: [a, b]\n").Rules, (std::vector<std::string>{"a", "b"}));
}

TEST(HostileProjectFiles, DeeplyNestedJsonReadsAsNothing) {
  // The two readers report the same refusal differently: parsePackageJSON just returns no
  // dependencies, while initStateFromJson returns an error naming the limit.
  const std::string deep = nestedObjects(100'000);
  Dependencies d = parsePackageJSON(R"({"name":"x","dependencies":)" + deep + "}");
  EXPECT_TRUE(d.Deps.empty());
  auto state = initStateFromJson(deep);
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().message.find("nesting deeper than 256 levels"), std::string::npos);
}

}  // namespace
}  // namespace solvaren::workspace
