/*
 * Checks how LimitOutput shortens tool output above 30000 characters. A test builds text of one
 * recognisable shape and passes it to the limiter with a tool name, then compares the result with
 * head, notice and tail pieces assembled from the same text. Source, build output and lists have
 * their own line-based forms, and the remaining text is cut at the character limit with a count of
 * what went.
 */
#include "tools/output_limiter.h"

#include <gtest/gtest.h>

#include "util/strings.h"

namespace solvaren::tools {
namespace {

// Puts the newline between items and none after the last, so splitting the result on newlines
// gives n items and the counts in the notices come out exact.
std::string linesOf(size_t n, const std::string& body) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += body + std::to_string(i);
  }
  return out;
}

TEST(OutputLimiterTest, LimitIsThirtyThousandCharacters) {
  OutputLimiter l;
  std::string exact(30000, 'a');
  EXPECT_EQ(l.LimitOutput(exact, "Grep"), exact);
  std::string over(30001, 'a');
  EXPECT_EQ(l.LimitOutput(over, "Grep"),
            exact + "\n\n[... OUTPUT TRUNCATED - 1 chars removed to save tokens ...]\n");
}

// The 30001st "é" makes 60002 bytes. The cut keeps 60000 of them, so the last kept character
// starts at byte 59998, right before the notice.
TEST(OutputLimiterTest, CharactersAreCodePointsNotBytes) {
  OutputLimiter l;
  std::string accents;
  for (int i = 0; i < 30000; ++i) accents += "é";  // 60000 bytes, 30000 characters
  EXPECT_EQ(l.LimitOutput(accents, "Grep"), accents);
  accents += "é";
  std::string limited = l.LimitOutput(accents, "Grep");
  EXPECT_TRUE(limited.ends_with("[... OUTPUT TRUNCATED - 1 chars removed to save tokens ...]\n"));
  EXPECT_EQ(limited.find("é\n\n[..."), 59998u) << "the cut never splits a character";
}

TEST(OutputLimiterTest, SourceFileKeepsHeadAndTail) {
  std::string src;
  for (int i = 0; i < 1000; ++i) src += "func f" + std::to_string(i) + "() { return " + std::string(30, 'x') + " }\n";
  // Without this the text would end in a newline, and the line total behind the 970 (1000 less 20
  // head and 10 tail) could shift by one.
  src.pop_back();
  OutputLimiter l;
  std::string out = l.LimitOutput(src, "Grep");
  auto lines = util::split(src, "\n");
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += lines[i] + "\n";
  expected += "\n[... 970 lines omitted ...]\n\n";
  for (int i = 990; i < 1000; ++i) expected += lines[i] + "\n";
  EXPECT_EQ(out, expected);
}

// The braces and 38 entries make only 40 lines, yet close to 50000 characters. It counts as file
// content but is cut by characters, not by head and tail lines.
TEST(OutputLimiterTest, ShortJsonDocumentFallsBackToSimpleForm) {
  std::string json = "{\n";
  for (int i = 0; i < 38; ++i) json += "  \"k" + std::to_string(i) + "\": \"" + std::string(1300, 'v') + "\",\n";
  json += "}";
  ASSERT_TRUE(isFileContent(json));
  OutputLimiter l;
  std::string out = l.LimitOutput(json, "Grep");
  EXPECT_TRUE(out.starts_with(json.substr(0, 30000)));
  EXPECT_NE(out.find("[... OUTPUT TRUNCATED - "), std::string::npos);
}

TEST(OutputLimiterTest, BuildOutputKeepsImportantLines) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    std::string line = "[" + std::to_string(i) + "] step " + std::string(400, 's');
    // Twelve lines, 50 to 61, carry the marker. Ten are listed and the other two become "and 2
    // more".
    if (i >= 50 && i < 62) line += " ERROR here";
    text += line;
    if (i < 99) text += "\n";
  }
  ASSERT_FALSE(isFileContent(text));
  ASSERT_TRUE(isCommandOutput(text));
  OutputLimiter l;
  std::string out = l.LimitOutput(text, "Execute");
  auto lines = util::split(text, "\n");
  std::string expected;
  for (int i = 0; i < 15; ++i) expected += lines[i] + "\n";
  // 85 is 100 less the 15 head lines; the important and last lines shown further down are not
  // subtracted from it.
  expected += "\n[... 85 lines omitted ...]\n";
  expected += "\n[Important lines found:]\n";
  for (int i = 50; i < 60; ++i) expected += lines[i] + "\n";
  expected += "[... and 2 more ...]\n";
  expected += "\n[Last lines:]\n";
  for (int i = 95; i < 100; ++i) expected += lines[i] + "\n";
  EXPECT_EQ(out, expected);
}

TEST(OutputLimiterTest, ShortCommandOutputHasNoTail) {
  std::string text;
  // 18 lines of about 2000 characters pass the limit, but only 3 remain after the 15 head lines,
  // so no separate tail is printed.
  for (int i = 0; i < 18; ++i) text += (i ? "\n" : "") + std::string("-> done ") + std::string(2000, 'c');
  OutputLimiter l;
  std::string out = l.LimitOutput(text, "Execute");
  EXPECT_NE(out.find("\n[... 3 lines omitted ...]\n"), std::string::npos);
  EXPECT_EQ(out.find("[Last lines:]"), std::string::npos);
}

TEST(OutputLimiterTest, ListForms) {
  // 45 short lines and 5 very long ones: a list of 50 lines stays whole.
  std::string list = linesOf(45, "item");
  // These five lines alone hold 35000 characters, so the list stays whole because of its line
  // count, although it is over the character limit.
  for (int i = 0; i < 5; ++i) list += "\n" + std::string(7000, 'L');
  ASSERT_TRUE(isListOutput(list));
  OutputLimiter l;
  EXPECT_EQ(l.LimitOutput(list, "Glob"), list);

  std::string longList = linesOf(400, "path/to/file/" + std::string(90, 'p'));
  std::string out = l.LimitOutput(longList, "Glob");
  auto lines = util::split(longList, "\n");
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += lines[i] + "\n";
  expected += "\n[... and 370 more items ...]\n";
  EXPECT_EQ(out, expected);
}

TEST(OutputLimiterTest, DisabledReturnsEverythingUnchanged) {
  OutputLimiter l;
  l.SetEnabled(false);
  std::string big(50000, 'b');
  EXPECT_EQ(l.LimitOutput(big, "Grep"), big);
}

}  // namespace
}  // namespace solvaren::tools
