/*
 * Checks that YAML loading stays bounded on deep, self-referring or exploding input, and that a
 * loaded tree becomes JSON with its types kept. Each document goes in as a string through
 * loadYaml, which gives either a tree or an error. Refusals are checked by message and error code;
 * accepted trees are read directly or dumped through yamlToJson.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/yaml.h"

using namespace solvaren::util;
using namespace std::chrono_literals;

namespace {

// Nine levels of nine aliases each: 474 bytes on disk, 9^9 (387 million) leaves once expanded.
std::string billionLaughs() {
  std::string s = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  const std::string names = "abcdefghi";
  // Level a is written by hand, so the loop starts at b: i = 1 appends "b: &b [*a,*a,...]" with
  // nine aliases of the level before.
  for (size_t i = 1; i < names.size(); ++i) {
    s += std::string(1, names[i]) + ": &" + names[i] + " [";
    for (int k = 0; k < 9; ++k) s += std::string(k ? "," : "") + "*" + names[i - 1];
    s += "]\n";
  }
  return s;
}

}  // namespace

TEST(BoundedYaml, ASelfReferenceIsRefused) {
  auto y = loadYaml("name: x\ndefault: &a [*a]\n");
  ASSERT_FALSE(y);
  // "default: " fills nine columns, so column 10 is where the anchored sequence starts.
  EXPECT_EQ(y.error().message, "yaml: nesting deeper than 64 levels (line 2, column 10)");
  EXPECT_TRUE(y.error().is(ErrorCode::InvalidArgument));
  // A mapping that holds itself, one level down.
  auto m = loadYaml("root: &r\n  again: *r\n");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("yaml: nesting deeper than 64 levels")) << m.error().message;
}

TEST(BoundedYaml, AnAliasBombIsRefusedQuickly) {
  std::string bomb = billionLaughs();
  auto start = std::chrono::steady_clock::now();
  auto y = loadYaml(bomb);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().message, "yaml: more than 100000 nodes once aliases are expanded");
  EXPECT_TRUE(y.error().is(ErrorCode::InvalidArgument));
  EXPECT_LT(took, 10s);  // unbounded, the walk takes minutes and gigabytes
}

TEST(BoundedYaml, NestingIsCountedFromTheTop) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "[";
    s += "1";
    for (int i = 0; i < levels; ++i) s += "]";
    return s;
  };
  // The scalar in the middle adds no level: 64 brackets pass, and with 65 the error points at the
  // innermost one.
  EXPECT_TRUE(loadYaml(nested(64)));
  auto deep = loadYaml(nested(65));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "yaml: nesting deeper than 64 levels (line 1, column 65)");
  // Callers may choose their own bounds.
  EXPECT_FALSE(loadYaml("a: [1, 2, 3]\n", YamlLimits{.maxDepth = 64, .maxNodes = 5}));
  // Six nodes in all: the mapping, its key, the sequence and three numbers.
  EXPECT_TRUE(loadYaml("a: [1, 2, 3]\n", YamlLimits{.maxDepth = 64, .maxNodes = 6}));
}

TEST(BoundedYaml, OrdinaryAliasesStillWork) {
  auto y = loadYaml("base: &b {timeout: 30, tags: [x, y]}\none: *b\ntwo: *b\n");
  ASSERT_TRUE(y) << y.error().message;
  EXPECT_EQ((*y)["two"]["timeout"].as<int>(), 30);
  EXPECT_EQ(yamlToJson(*y).dump(),
            R"({"base":{"tags":["x","y"],"timeout":30},"one":{"tags":["x","y"],"timeout":30},"two":{"tags":["x","y"],"timeout":30}})");
}

TEST(BoundedYaml, SyntaxErrorsNameThePlaceNotTheText) {
  // YAML has no \q escape, so this fails as syntax, which carries a different code from the limit
  // refusals.
  auto y = loadYaml("key: \"sk-secret\\q\"\n");
  ASSERT_FALSE(y);
  EXPECT_TRUE(y.error().message.starts_with("yaml: line 1, column ")) << y.error().message;
  EXPECT_EQ(y.error().message.find("secret"), std::string::npos);
  EXPECT_FALSE(y.error().is(ErrorCode::InvalidArgument));
}

TEST(YamlToJson, ScalarsKeepTheirYamlTypes) {
  auto y = loadYaml(
      "n: 42\nneg: -3\nf: 2.5\nt: true\nfa: False\nnul: ~\nnul2: null\ns: hello\nq: \"42\"\nsq: 'true'\n"
      "big: 99999999999999999999\nempty:\n");
  ASSERT_TRUE(y) << y.error().message;
  // Keys come out sorted. The value of big exceeds 64 bits and turns into a double, while quoted
  // 42 and true stay strings.
  EXPECT_EQ(yamlToJson(*y).dump(),
            R"({"big":1e+20,"empty":null,"f":2.5,"fa":false,"n":42,"neg":-3,"nul":null,"nul2":null,"q":"42","s":"hello","sq":"true","t":true})");
}
