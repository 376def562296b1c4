#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "llm/wire_debug.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/strings.h"

namespace solvaren::llm {
namespace {

namespace fs = std::filesystem;

class WireDebug : public ::testing::Test {
 protected:
  void SetUp() override { wireDebugResetForTest(); }
  void TearDown() override {
    wireDebugResetForTest();
    unsetenv("SOLVAREN_DEBUG_WIRE");
  }
  std::string logPath() const { return (home / ".solvaren" / "wire-debug.log").string(); }
  std::vector<std::string> logLines() const { return util::lines(*util::readFile(logPath())); }

  solvaren::testing::ScratchHome scratch;
  const fs::path home = scratch.dir.path;
};

TEST_F(WireDebug, OffUnlessExactlyOne) {
  setenv("SOLVAREN_DEBUG_WIRE", "true", 1);
  EXPECT_FALSE(wireEnabled());
  wireLogRequest("zq-code", "zq_chat_thinking", "{}", "", -1);
  EXPECT_FALSE(fs::exists(logPath()));
  // The decision is made once per process.
  setenv("SOLVAREN_DEBUG_WIRE", "1", 1);
  EXPECT_FALSE(wireEnabled());
}

TEST_F(WireDebug, WritesRequestRawAndFinalLines) {
  setenv("SOLVAREN_DEBUG_WIRE", "1", 1);
  std::string body(10000, 'b');
  wireLogRequest("zq-code", "zq_chat_thinking", body, "", -1);
  wireLogRawDelta("zq-code", 1, "data: " + std::string(3000, 'r'));
  ToolResponse r;
  r.StopReason = "tool_use";
  r.Text = "hello";
  r.ToolCalls = {{"a", "Read", {}}, {"b", "Grep", {}}};
  r.TokensIn = 5;
  r.TokensOut = 7;
  wireLogFinal("zq-code", &r);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  // "YYYY/MM/DD HH:MM:SS.micro " before every entry.
  EXPECT_TRUE(lines[0].substr(27).starts_with("════ wire-debug session start: ")) << lines[0];
  EXPECT_EQ(lines[0][19], '.');
  EXPECT_EQ(lines[1].substr(27),
            "[req model=zq-code dialect=zq_chat_thinking tools=-1 body_bytes=10000 sys_prompt_excerpt=\"\" body=" +
                std::string(8192, 'b'));
  EXPECT_EQ(lines[2].substr(27), "[wire-raw model=zq-code seq=1] data: " + std::string(2042, 'r') + "...(truncated)");
  EXPECT_EQ(lines[3].substr(27),
            "[final model=zq-code stop=tool_use text_len=5 tool_calls=2 names=[Read,Grep] tokens_in=5 tokens_out=7]");
}

TEST_F(WireDebug, RawLinesAreLimitedPerProcess) {
  setenv("SOLVAREN_DEBUG_WIRE", "1", 1);
  for (int i = 1; i <= 205; ++i) wireLogRawDelta("m", i, "data: x");
  auto lines = logLines();
  EXPECT_EQ(lines.size(), 1u + 201u);
  EXPECT_TRUE(lines.back().ends_with("seq=201] data: x"));
}

TEST_F(WireDebug, OversizedLogIsEmptiedAtTheFirstLine) {
  setenv("SOLVAREN_DEBUG_WIRE", "1", 1);
  fs::create_directories(home / ".solvaren");
  for (size_t size : {10485761u, 10485760u}) {
    wireDebugResetForTest();
    {
      std::ofstream f(logPath(), std::ios::trunc);
      f << std::string(size, 'z');
    }
    wireLogFinal("m", nullptr);  // no response: nothing written, no set-up
    ToolResponse r;
    wireLogFinal("m", &r);
    auto sz = fs::file_size(logPath());
    if (size > 10485760u) EXPECT_LT(sz, 1000u);
    else EXPECT_GT(sz, 10485760u);
  }
}

// The log holds the user's code and conversation.
TEST_F(WireDebug, TheLogIsPrivateToTheUser) {
  setenv("SOLVAREN_DEBUG_WIRE", "1", 1);
  ToolResponse r;
  wireLogFinal("m", &r);
  EXPECT_EQ(scratch.dir.mode(".solvaren/wire-debug.log"), 0600u);
  // A log an earlier run left readable by others is made private when it is opened again.
  wireDebugResetForTest();
  ::chmod(logPath().c_str(), 0644);
  setenv("SOLVAREN_DEBUG_WIRE", "1", 1);
  wireLogFinal("m", &r);
  EXPECT_EQ(scratch.dir.mode(".solvaren/wire-debug.log"), 0600u);
  EXPECT_EQ(logLines().size(), 4u);
}

}  // namespace
}  // namespace solvaren::llm
