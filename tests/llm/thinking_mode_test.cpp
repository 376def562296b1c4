#include <gtest/gtest.h>

#include "llm/thinking.h"

namespace solvaren::llm::thinking {
namespace {

using namespace std::chrono;

TEST(ThinkingMode, FormatDuration) {
  EXPECT_EQ(formatDuration(nanoseconds(999999)), "999μs");
  EXPECT_EQ(formatDuration(nanoseconds(1000000)), "1ms");
  EXPECT_EQ(formatDuration(nanoseconds(999999999)), "999ms");
  EXPECT_EQ(formatDuration(nanoseconds(1500000000)), "1.5s");
  EXPECT_EQ(formatDuration(seconds(61)), "61.0s");
}

class ThinkingEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setOutputForTest([this](std::string_view s) { out += s; });
    setNowForTest([this] { return now; });
  }
  void TearDown() override {
    setOutputForTest({});
    setNowForTest({});
    SetMode(0);
    while (depthForTest() > 0) End("");
  }
  std::string out;
  steady_clock::time_point now{};
};

TEST_F(ThinkingEnd, QuietPrintsNothingButLowersTheDepth) {
  SetMode(0);
  Begin();
  EXPECT_EQ(depthForTest(), 1);
  End("x");
  EXPECT_EQ(depthForTest(), 0);
  End("x");
  EXPECT_EQ(depthForTest(), 0);
  EXPECT_EQ(out, "");
}

TEST_F(ThinkingEnd, CompactAndVerboseLines) {
  SetMode(1);
  Begin();
  now += milliseconds(1500);
  End("Resposta processada");
  EXPECT_EQ(out, " \033[32m✓\033[0m \033[2m(1.5s)\033[0m\n");

  out.clear();
  SetMode(7);  // any other value prints like verbose
  EXPECT_EQ(GetMode(), 7);
  Begin();
  Begin();
  now += milliseconds(20);
  End("inner");
  EXPECT_EQ(out, "  \033[2m└─\033[0m \033[32m✓\033[0m inner \033[2m(20ms)\033[0m\n");
  out.clear();
  End("outer");
  EXPECT_TRUE(out.starts_with("\033[2m└─"));
}

}  // namespace
}  // namespace solvaren::llm::thinking
