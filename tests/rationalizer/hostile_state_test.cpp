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

TEST(HostileSessionState, TheZeroTimeReadsBackAsTheZeroTime) {
  // What the state writes for a choice never stamped, and one a cloned project could carry.
  SessionState s;
  s.Model = "m";
  const std::string written = util::dumpJson(toJson(s));
  ASSERT_NE(written.find(R"("last_updated":"0001-01-01T00:00:00Z")"), std::string::npos) << written;
  auto back = sessionStateFromJson(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->LastUpdated, util::WallTime{});
  EXPECT_EQ(back->Model, "m");
  EXPECT_FALSE(sessionStateFromJson(R"({"last_updated":"9999-12-31T23:59:59Z"})").has_value());
}

}  // namespace
}  // namespace solvaren::rationalizer
