// A session_state.json nested 100,000 deep (hand-edited, or a synced folder gone wrong) reads as
// no state; the engine keeps its defaults.
#include <gtest/gtest.h>

#include <string>

#include "rationalizer/session_state.h"

namespace solvaren::rationalizer {
namespace {

TEST(HostileSessionState, DeeplyNestedFileReadsAsNoState) {
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "{\"model\":";
  deep += "\"m\"" + std::string(100'000, '}');
  EXPECT_FALSE(sessionStateFromJson(deep).has_value());
  EXPECT_FALSE(sessionStateFromJson("{\"model\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}"));
  EXPECT_TRUE(sessionStateFromJson(R"({"model":"m"})").has_value());
}

}  // namespace
}  // namespace solvaren::rationalizer
