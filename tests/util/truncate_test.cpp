/*
 * Checks how a long text is shortened by replacing its middle with a marker that says how much
 * went. The tests build the expected text from the same parts: the marker helper, a run of digits
 * whose value shows its position, and the two halves that fit around the marker. Limits and sizes
 * are in characters, so runeCount, not the byte length, gives the arithmetic.
 */
#include <string>

#include <gtest/gtest.h>

#include "util/truncate.h"
#include "util/utf8.h"

namespace solvaren::util {
namespace {

std::string marker(const std::string& size) { return "\n\n[...truncado: " + size + " removidos...]\n\n"; }

// A text whose characters tell their position: "0123456789" repeated.
std::string digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

TEST(TruncateMiddleTest, KeepsBothEndsAroundTheMarker) {
  std::string text = digits(40000);
  std::string out = TruncateMiddle(text, 32000);
  std::string m = marker("8.0k chars");
  // The excess is 40000 - 32000 = 8000, shown as 8.0k. The marker takes 42 of the 32000
  // characters, leaving 31958, or 15979 on each side.
  ASSERT_EQ(runeCount(m), 42u);
  EXPECT_EQ(out.size(), 32000u);
  EXPECT_EQ(out, text.substr(0, 15979) + m + text.substr(40000 - 15979));
}

TEST(TruncateMiddleTest, OddRoomGivesOneCharacterLess) {
  // excess 41 -> "41 chars", a marker of 40 characters; room 61 -> halves of 30.
  std::string text = digits(142);
  std::string out = TruncateMiddle(text, 101);
  std::string m = marker("41 chars");
  ASSERT_EQ(runeCount(m), 40u);
  EXPECT_EQ(out, text.substr(0, 30) + m + text.substr(142 - 30));
  // 30 + 40 + 30 is 100: the odd character is dropped, so the result stays under the limit.
  EXPECT_EQ(runeCount(out), 100u);
}

struct Case {
  const char* name;
  std::string text;
  int max;
  std::string want;
};

TEST(TruncateMiddleTest, Limits) {
  std::string t100 = digits(100);
  // A limit of zero or less means no limit. One of 30 has no room for a marker, so the text is
  // simply cut at 30 characters.
  const Case cases[] = {
      {"exactly max", t100, 100, t100},
      {"shorter", "abc", 10, "abc"},
      {"max zero", t100, 0, t100},
      {"max negative", t100, -5, t100},
      {"max below any marker", t100, 30, t100.substr(0, 30)},
      {"empty", "", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TruncateMiddle(c.text, c.max), c.want);
  }
  // Room of exactly one character: the first max characters, no marker.
  std::string m = marker("1 chars");
  int max = static_cast<int>(runeCount(m)) + 1;
  // The marker has 39 characters, so max is 40 and the text 41. Half of the one character left
  // over is zero, and a marker with nothing around it would be of no use.
  std::string text = digits(static_cast<size_t>(max) + 1);
  EXPECT_EQ(TruncateMiddle(text, max), text.substr(0, static_cast<size_t>(max)));
  // Room of two: one character each side.
  text = digits(static_cast<size_t>(max) + 2);
  // 42 characters against a limit of 41 is again an excess of 1, so the same marker fits.
  EXPECT_EQ(TruncateMiddle(text, max + 1), text.substr(0, 1) + m + text.substr(text.size() - 1));
}

TEST(TruncateMiddleTest, CountsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += (i % 2 ? "é" : "日");
  ASSERT_EQ(runeCount(text), 200u);
  std::string out = TruncateMiddle(text, 150);
  EXPECT_TRUE(validUtf8(out));
  std::string m = marker("50 chars");
  // The marker has 40 characters, so each half gets (150 - 40) / 2 = 55 characters, though their
  // byte lengths vary with the mix of two-byte and three-byte characters.
  size_t half = (150 - runeCount(m)) / 2;
  EXPECT_EQ(out, std::string(firstRunes(text, half)) + m + std::string(lastRunes(text, half)));
  // Under a limit in characters but over it in bytes: unchanged.
  EXPECT_EQ(TruncateMiddle(text, 200), text);
}

TEST(TruncateMiddleTest, InvalidBytesAreKeptAndCountOnce) {
  std::string text = std::string(60, 'a') + "\xff\xfe" + std::string(60, 'b');
  std::string out = TruncateMiddle(text, 100);
  EXPECT_EQ(out.substr(0, 3), "aaa");
  // 60 + 2 + 60 is 122 characters, each bad byte counting as one, so 22 are over the limit.
  EXPECT_NE(out.find("22 chars"), std::string::npos);
}

TEST(FormatSizeTest, Forms) {
  EXPECT_EQ(formatSize(0), "0 chars");
  EXPECT_EQ(formatSize(999), "999 chars");
  EXPECT_EQ(formatSize(1000), "1.0k chars");
  EXPECT_EQ(formatSize(12345), "12.3k chars");
  EXPECT_EQ(formatSize(1950), "1.9k chars");  // 1.95 is just below in binary
  // There is no unit above k, so millions stay in thousands.
  EXPECT_EQ(formatSize(2500000), "2500.0k chars");
}

}  // namespace
}  // namespace solvaren::util
