/*
 * Checks the text helpers with literal inputs and their expected results: Go-style formatting,
 * UTF-8 cutting and counting, string splitting, JSON and regular expressions. The tests share no
 * state, so they can run in any order. Times are also sent through the formatter and back through
 * the parser, and runeCount is compared with runesOneByOne, a plain decode loop that serves as the
 * reference. Bad input is expected to come back as a false result or replaced bytes, not as an
 * exception.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/gofmt.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/strings.h"
#include "util/utf8.h"

using namespace solvaren::util;
using namespace std::chrono_literals;

TEST(GoFormat, Durations) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {750ns, "750ns"},       {1500ns, "1.5µs"},     {12ms, "12ms"},
      {1500ms, "1.5s"},     {20s, "20s"},           {90s, "1m30s"},        {2h, "2h0m0s"},
      {3723s, "1h2m3s"},    {-1500ms, "-1.5s"},     {100ms, "100ms"},      {1001ms, "1.001s"},
  };
  // Once a larger unit appears, the smaller ones are printed even when zero: 2h gives 2h0m0s, and
  // 3723s is 3600 + 120 + 3, so 1h2m3s. Below one second a single smaller unit is used, with a
  // fraction if needed.
  for (auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(GoFormat, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(quote("olá ✓"), "\"olá ✓\"");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  // A byte that is not valid UTF-8 keeps its value as \xff, while the no-break space below is a
  // valid character that cannot be seen, so it is written by code point.
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(quote("\u00a0"), R"("\u00a0")");
}

TEST(GoFormat, ListsFloatsAndTimes) {
  EXPECT_EQ(formatList({"a", "b"}), "[a b]");
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatFloat(1), "1");
  EXPECT_EQ(formatFloat(0.5), "0.5");
  EXPECT_EQ(formatFloat(1e21), "1e+21");
  EXPECT_EQ(formatFloat(0.00001), "1e-05");
  WallTime t;
  ASSERT_TRUE(parseRfc3339("2024-03-01T10:20:30.5+02:00", t));
  WallTime u;
  // The round trip must keep both the half second and the instant, 08:20:30.5 UTC, whatever offset
  // the formatted text carries.
  ASSERT_TRUE(parseRfc3339(rfc3339Nano(t), u));
  EXPECT_EQ(t, u);
  EXPECT_FALSE(parseRfc3339("2024-03-01 10:20:30", t));
}

TEST(GoFormat, TimesPastTheClockRangeAreRefused) {
  // The clock counts nanoseconds in 64 bits: from 1677-09-21 to 2262-04-11.
  for (const char* text : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
                           "9999-12-31T23:59:59.999999999Z"}) {
    WallTime t{};
    EXPECT_FALSE(parseRfc3339(text, t)) << text;
    // A refused text must leave the target as it was, here the epoch.
    EXPECT_EQ(t, WallTime{}) << text;
  }
  WallTime t;
  ASSERT_TRUE(parseRfc3339("2262-01-01T00:00:00Z", t));
  // 292 years with 71 leap days are 106651 days, and times 86400 that is 9214646400 seconds.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 9214646400);
}

TEST(Utf8, CutsNeverSplitACharacter) {
  std::string s = "aé✓";  // 1 + 2 + 3 bytes
  EXPECT_EQ(cutBytes(s, 0), "");
  EXPECT_EQ(cutBytes(s, 1), "a");
  // Byte 2 falls inside é, so the cut moves back to 1. From the tail, four bytes would start at
  // that same place, so the cut moves forward and keeps only the three bytes of ✓.
  EXPECT_EQ(cutBytes(s, 2), "a");
  EXPECT_EQ(cutBytes(s, 3), "aé");
  EXPECT_EQ(cutBytes(s, 5), "aé");
  EXPECT_EQ(cutBytes(s, 6), s);
  EXPECT_EQ(cutBytesTail(s, 4), "✓");
  EXPECT_EQ(runeCount(s), 3u);
  EXPECT_EQ(firstRunes(s, 2), "aé");
  EXPECT_EQ(lastRunes(s, 1), "✓");
}

// Characters counted one by one as they decode: a byte that starts no character counts as one.
size_t runesOneByOne(std::string_view s) {
  size_t n = 0, len = 0;
  // decodeRune sets len before the loop step adds it to i, so a length of zero would keep the loop
  // from ending.
  for (size_t i = 0; i < s.size(); i += len, ++n) decodeRune(s, i, len);
  return n;
}

TEST(Utf8, CharactersAreCountedWhereverLongAsciiRunsMeetOthers) {
  // Whole characters of two, three and four bytes, then a byte that is never valid, a lone
  // continuation byte, and sequences cut short.
  const std::vector<std::string> pieces = {"é", "✓", "😀", "\xff", "\x80", "\xe2\x82", "\xf0\x9f\x98"};
  for (const std::string& piece : pieces) {
    // Up to 17 leading bytes shift the piece through two whole words of eight. The second copy
    // ends the string, so a cut sequence is also met at the very end.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}}) {
        const std::string s = std::string(before, 'a') + piece + std::string(after, 'b') + piece;
        EXPECT_EQ(runeCount(s), runesOneByOne(s)) << before << " " << after;
      }
    }
  }
  EXPECT_EQ(runeCount(std::string(1000, 'x') + "é" + std::string(3, 'y')), 1004u);
  EXPECT_EQ(runeCount(""), 0u);
}

// Random bytes, weighted toward ASCII runs so words of eight are skipped, counted from random
// starts in memory: the count is the one-by-one count.
TEST(Utf8, RandomBytesFromRandomStartsAreCountedAsOneByOne) {
  std::mt19937 rng(4242);
  std::string buffer(4096, '\0');
  for (int round = 0; round < 3000; ++round) {
    for (char& c : buffer) {
      // Of 16 draws, 11 give printable ASCII (0x20 to 0x7e), 2 give any ASCII byte and 3 give any
      // byte at all. The fixed seed makes a failing round repeatable.
      const unsigned r = rng() % 16;
      c = static_cast<char>(r < 11 ? 0x20 + rng() % 0x5f : r < 13 ? rng() % 0x80 : rng() % 0x100);
    }
    const size_t start = rng() % 64, len = rng() % (buffer.size() - start);
    const std::string_view s = std::string_view(buffer).substr(start, len);
    ASSERT_EQ(runeCount(s), runesOneByOne(s)) << round;
  }
}

TEST(Utf8, InvalidBytesAreReplacedNotThrown) {
  std::string bad = "ok\xc3(\xff";
  EXPECT_FALSE(validUtf8(bad));
  EXPECT_EQ(sanitizeUtf8(bad), "ok\uFFFD(\uFFFD");
  // Two adjacent bad bytes become a single replacement. The literal is split because "\xfeb" would
  // be read as one longer hex escape.
  EXPECT_EQ(toValidUtf8("a\xff\xfe" "b", "?"), "a?b");
  Json j = bad;
  EXPECT_NO_THROW({
    auto text = dumpJson(j);
    EXPECT_EQ(text, "\"ok\uFFFD(\uFFFD\"");
  });
}

TEST(Strings, UnicodeAwareHelpers) {
  EXPECT_EQ(toLower("ÁRVORE É"), "árvore é");
  EXPECT_EQ(toUpper("ação"), "AÇÃO");
  EXPECT_EQ(trimSpace("\u00a0 x y\t\n"), "x y");
  EXPECT_EQ(fields("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // The limit counts pieces, so the last one keeps its remaining separators.
  EXPECT_EQ(splitN("a=b=c", "=", 2), (std::vector<std::string>{"a", "b=c"}));
  // A final newline ends the last line and does not start an empty one.
  EXPECT_EQ(lines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(containsFold("Hello World", "WORLD"));
  EXPECT_EQ(replaceAll("aaa", "a", "bb"), "bbbbbb");
}

TEST(Json, ParseErrorsAreValuesAndHideTheInput) {
  auto r = parseJson("{\"api_key\": \"SECRET\", oops}");
  ASSERT_FALSE(r);
  // The input may hold credentials, so the message gives a byte position without quoting the text.
  EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("invalid JSON at byte "));
  EXPECT_TRUE(parseJson("[1,2]"));
  EXPECT_EQ(dumpJsonHtmlSafe(Json("<a&b>")), R"("\u003ca\u0026b\u003e")");
  Json obj = {{"n", 3.7}, {"s", 1}};
  // The fraction is dropped, not rounded. The number under "s" is not turned into text, so asking
  // for a string yields nothing.
  EXPECT_EQ(jsonInt(obj, "n"), 3);
  EXPECT_FALSE(jsonString(obj, "s"));
}

TEST(Regex, MatchesFindsAndReplaces) {
  auto bad = Regex::compile("(");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("error parsing regexp: "));
  auto re = Regex::must(R"((\w+)=(\d+))");
  auto m = re.findSubmatch("x a=1 b=22");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "a");
  EXPECT_EQ(re.findAll("a=1 b=22 c=x").size(), 2u);
  EXPECT_EQ(re.replaceAll("a=1", "\\2:\\1"), "1:a");
  // x* matches the empty string at 0, 1, 2 and at the end, 3, which makes four matches.
  EXPECT_EQ(Regex::must("x*").findAllIndex("abc").size(), 4u);
  EXPECT_TRUE(Regex::must("hello", true).matches("HeLLo there"));
  EXPECT_EQ(re.replaceAllFunc("a=1 b=2", [](auto& g) { return g[2]; }), "1 2");
}
