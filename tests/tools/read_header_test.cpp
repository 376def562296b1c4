/*
 * Pins the window header the read tool writes before partial output: its exact text, that parsing
 * a real read gives the same numbers back, and that malformed, cut-off or misplaced text yields no
 * header.
 */
#include "tools/files/read_header.h"

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/files/read_tool.h"

namespace solvaren::tools::files {
namespace {

TEST(ReadHeader, WrittenForm) {
  EXPECT_EQ(formatReadHeader({1, 2000, 5000}), "[Showing lines 1-2000 of 5000 total]");
  // An empty window ends one line before it starts, hence 2-1.
  EXPECT_EQ(formatReadHeader({2, 1, 0}), "[Showing lines 2-1 of 0 total]");
}

TEST(ReadHeader, ParsesWhatReadWrites) {
  testing::FileSandbox sb;
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
  sb.write("thirty.txt", text);
  SmartReadTool tool;
  auto out = tool.Execute(util::Context::background(), Params{{"path", "thirty.txt"}, {"offset", 10}, {"limit", 5}});
  ASSERT_TRUE(out && out->Success);
  auto h = parseReadHeader(out->Output);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first, 11);
  EXPECT_EQ(h->last, 15);
  EXPECT_EQ(h->total, 30);
}

TEST(ReadHeader, AnythingElseIsNoHeader) {
  const char* outputs[] = {
      "plain file text",
      "",
      "[Showing lines ",
      "[Showing lines 1-x of 10 total]",
      "[Showing lines 1-10 of 10",
      "[Showing lines 1-10 of 10 total",
      "[Showing lines --1-10 of 10 total]",
      " [Showing lines 1-10 of 20 total]",
      "<persisted-output>\n[Showing lines 1-2 of 9 total]\n",
  };
  for (const char* o : outputs) EXPECT_FALSE(parseReadHeader(o)) << o;
  // Text after the header does not disturb parsing.
  auto whole = parseReadHeader("[Showing lines 4001-5000 of 5000 total]\nbody");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->last, 5000);
  EXPECT_EQ(whole->total, 5000);
}

}  // namespace
}  // namespace solvaren::tools::files
