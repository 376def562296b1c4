#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/utf8.h"

using namespace solvaren::util;

namespace {
std::string nestedArrays(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }
std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(static_cast<size_t>(depth), '}');
  return s;
}
}  // namespace

TEST(JsonDepth, HundredThousandLevelsAreRefusedWithoutBuildingAValue) {
  auto arrays = parseJson(nestedArrays(100'000));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().message, "invalid JSON at byte 257: nesting deeper than 256 levels");
  // {"a": is five bytes a level: the 257th brace is byte 1281.
  auto objects = parseOrderedJson(nestedObjects(100'000));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message, "invalid JSON at byte 1281: nesting deeper than 256 levels");
}

TEST(JsonDepth, TheLimitIsExactAndBracketsInsideStringsDoNotCount) {
  auto at = parseJson(nestedArrays(256));
  ASSERT_TRUE(at) << at.error().message;
  EXPECT_EQ(dumpJson(*at).size(), 512u);
  EXPECT_FALSE(parseJson(nestedArrays(257)));
  // A string full of brackets, with escaped quotes and backslashes in it, is shallow.
  std::string s = "{\"t\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\\\\\"}";
  auto j = parseJson(s);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ((*j)["t"].get<std::string>().size(), 2002u);
  // A caller may ask for less.
  EXPECT_TRUE(parseJson("[[1]]", 2));
  EXPECT_EQ(parseJson("[[[1]]]", 2).error().message, "invalid JSON at byte 3: nesting deeper than 2 levels");
}

TEST(JsonDepth, SyntaxErrorsKeepTheirWording) {
  auto j = parseJson("{\"key\": secret}");
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().message.starts_with("invalid JSON at byte ")) << j.error().message;
  EXPECT_EQ(j.error().message.find("secret"), std::string::npos);
}

TEST(JsonInt, NumbersBeyondInt64AreRefusedNotConverted) {
  struct Row {
    const char* json;
    std::optional<int64_t> want;
  };
  const Row rows[] = {
      {"7", 7},
      {"-7", -7},
      {"3.0", 3},
      {"1.5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},   // held as unsigned: one past the largest
      {"18446744073709551615", std::nullopt},  // would wrap to -1
      {"9223372036854775808.0", std::nullopt},  // 2^63 as a double
      {"-9223372036854775808.0", INT64_MIN},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    auto v = parseJson(r.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(jsonToInt64(*v), r.want);
  }
}

TEST(JsonInt, KeyedReadCutsFractionsButNeverOverflows) {
  auto j = *parseJson(R"({"a": 2.9, "b": -2.9, "c": 1e300, "d": -1e19, "e": 18446744073709551615, "f": "1"})");
  EXPECT_EQ(jsonInt(j, "a"), 2);
  EXPECT_EQ(jsonInt(j, "b"), -2);
  EXPECT_EQ(jsonInt(j, "c"), std::nullopt);
  EXPECT_EQ(jsonInt(j, "d"), std::nullopt);
  EXPECT_EQ(jsonInt(j, "e"), std::nullopt);
  EXPECT_EQ(jsonInt(j, "f"), std::nullopt);
  EXPECT_EQ(jsonInt(j, "missing"), std::nullopt);
}

namespace {

TEST(JsonDumpWith, TheMembersTextStandsInPlaceOfItsValue) {
  // Keys before and after, a key that needs escaping, strings with the characters escaped for web
  // peers: the same bytes as the whole object dumped with the value in place.
  const Json value = Json::array({Json{{"name", "a<b>&c"}, {"n", 1}}});
  const std::string text = dumpJsonHtmlSafe(value);
  for (const char* key : {"aa", "mm", "zz", "q\"<k>"}) {
    Json object = {{"ab", "x<y"}, {"my", Json{{"deep", "ü"}}}, {"zy", 3}, {"m<", nullptr}};
    object[key] = value;
    Json frame = object;
    frame[key] = nullptr;
    EXPECT_EQ(dumpJsonHtmlSafeWith(frame, key, text), dumpJsonHtmlSafe(object)) << key;
  }
  EXPECT_EQ(dumpJsonHtmlSafeWith(Json{{"a", 1}, {"t", nullptr}}, "t", "[\"\\u003c\"]"), "{\"a\":1,\"t\":[\"\\u003c\"]}");
}

// The library's compact text (invalid UTF-8 replaced).
template <class J>
std::string libraryText(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's compact text with <, > and & written as \u003c, \u003e and \u0026.
template <class J>
std::string libraryHtmlSafe(const J& j) {
  std::string out;
  for (char c : libraryText(j)) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

TEST(JsonDump, TheSameBytesAsTheLibrarysTextWithAndWithoutTheWebEscapes) {
  const std::vector<std::string> texts = {
      "", "plain", "a<b>&c", "q\"b\\s/", std::string("nul\0in", 6), "\b\f\n\r\t\x01\x1f\x7f", "ü ç ñ",
      "\xe2\x80\xa8 line sep", "\xf0\x9f\x98\x80 emoji", "\xef\xbf\xbd",
      // Not UTF-8: overlong forms, surrogates, past U+10FFFF, cut sequences, stray bytes.
      "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf x",
      "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\x80", "a\xe2\x82", "\xe2\x82<b",
      "ok \xc3\xa9 then \xc3", "\xf0\x9f\x98", "<\xc3\x28>"};
  std::vector<Json> values = {nullptr, true, false, 0, -1, 42, INT64_MIN, INT64_MAX, UINT64_MAX, 0.1, 1.0, -0.0,
                              1e300, 3.25e-7, std::nan(""), Json::array(), Json::object(),
                              Json::binary({1, 2, 3})};
  for (const std::string& t : texts) {
    values.emplace_back(t);
    values.push_back(Json{{t, t}});
    values.push_back(Json::array({t, 1, Json{{"k<", t}}}));
  }
  values.push_back(Json{{"z", 1}, {"a", Json::array({Json::object(), Json::array(), nullptr})}, {"m", "x&y"}});
  for (const Json& v : values) {
    EXPECT_EQ(dumpJsonHtmlSafe(v), libraryHtmlSafe(v)) << libraryHtmlSafe(v);
    EXPECT_EQ(dumpJson(v), libraryText(v)) << libraryText(v);
    if (v.is_string()) {
      EXPECT_EQ(jsonQuote(v.get<std::string>()), libraryText(v)) << libraryText(v);
    }
  }
  // Every byte and every pair of bytes as a string.
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string t(1, static_cast<char>(a));
      if (b >= 0) t += static_cast<char>(b);
      ASSERT_EQ(dumpJsonHtmlSafe(Json(t)), libraryHtmlSafe(Json(t))) << a << " " << b;
      ASSERT_EQ(jsonQuote(t), libraryText(Json(t))) << a << " " << b;
    }
  }
  // Members in the order they were made.
  OrderedJson ordered;
  ordered["z"] = "<";
  ordered["a"] = OrderedJson::array({1, "\xff"});
  EXPECT_EQ(dumpJsonHtmlSafe(ordered), libraryHtmlSafe(ordered));
  EXPECT_EQ(dumpJsonHtmlSafe(ordered), "{\"z\":\"\\u003c\",\"a\":[1,\"\xef\xbf\xbd\"]}");
  EXPECT_EQ(dumpJson(ordered), libraryText(ordered));
  EXPECT_EQ(dumpJson(ordered), "{\"z\":\"<\",\"a\":[1,\"\xef\xbf\xbd\"]}");
}

// Strings made of the bytes where the writer's decisions change: controls, quotes, the web
// escapes, the edges of each UTF-8 lead and continuation range, and whole characters.
std::string hostileText(std::mt19937& rng, size_t maxPieces) {
  static const std::vector<std::string> pieces = {
      "a", "Z", " ", "/", "\"", "\\", "<", ">", "&", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\x80", "\x8f",
      "\x90", "\x9f", "\xa0", "\xbf", "\xc0", "\xc1", "\xc2", "\xdf", "\xe0", "\xe1", "\xec", "\xed", "\xee", "\xef",
      "\xf0", "\xf1", "\xf3", "\xf4", "\xf5", "\xf8", "\xfe", "\xff", "é", "✓", "😀", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xef\xbb\xbf", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xee\x80\x80", "abcdefgh", "\n\r\t\b\f"};
  std::uniform_int_distribution<size_t> count(0, maxPieces), pick(0, pieces.size() - 1);
  std::string s;
  for (size_t n = count(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

template <class J>
J hostileValue(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 0 ? 11 : 8);
  switch (kind(rng)) {
    case 0: return J(nullptr);
    case 1: return J(rng() % 2 == 0);
    // Any 64-bit integer, negative ones included (the unsigned product wraps, then reads as signed).
    case 2: return J(static_cast<int64_t>(static_cast<uint64_t>(rng()) * rng()));
    case 3: return J(static_cast<uint64_t>(rng()) << 32 | rng());
    case 4: {
      static const double odd[] = {-0.0, 0.5, 1e-320, 1.7976931348623157e308, std::nan(""), INFINITY, -INFINITY};
      return J(odd[rng() % 7]);
    }
    case 5: return J::binary({static_cast<uint8_t>(rng()), 0x3c, 0x00});
    case 6:
    case 7:
    case 8: return J(hostileText(rng, 12));
    case 9: {
      J a = J::array();
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) a.push_back(hostileValue<J>(rng, depth - 1));
      return a;
    }
    default: {
      J o = J::object();
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) o[hostileText(rng, 4)] = hostileValue<J>(rng, depth - 1);
      return o;
    }
  }
}

TEST(JsonDump, RandomValuesOfEveryKindMatchTheLibraryByteForByte) {
  std::mt19937 rng(20261218);
  for (int i = 0; i < 20000; ++i) {
    const Json v = hostileValue<Json>(rng, 4);
    ASSERT_EQ(dumpJson(v), libraryText(v)) << libraryText(v);
    ASSERT_EQ(dumpJsonHtmlSafe(v), libraryHtmlSafe(v)) << libraryText(v);
    const OrderedJson o = hostileValue<OrderedJson>(rng, 4);
    ASSERT_EQ(dumpJson(o), libraryText(o)) << libraryText(o);
    ASSERT_EQ(dumpJsonHtmlSafe(o), libraryHtmlSafe(o)) << libraryText(o);
    const std::string t = hostileText(rng, 40);
    ASSERT_EQ(jsonQuote(t), libraryText(Json(t))) << libraryText(Json(t));
    // A member written in place of its value: the same bytes as the whole object written.
    if (v.is_object() && !v.empty()) {
      const std::string key = v.begin().key();
      Json frame = v;
      frame[key] = nullptr;
      ASSERT_EQ(dumpJsonHtmlSafeWith(frame, key, dumpJsonHtmlSafe(v.begin().value())), dumpJsonHtmlSafe(v));
    }
  }
}

// Every sequence of three and four bytes whose lead byte starts a multi-byte character, its
// other bytes taken at the edges of the continuation ranges, and each cut at every length.
TEST(JsonDump, LongerSequencesAtEveryEdgeMatchTheLibrary) {
  const unsigned char leads[] = {0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5};
  const unsigned char others[] = {0x00, 0x22, 0x3c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xff};
  for (unsigned char a : leads)
    for (unsigned char b : others)
      for (unsigned char c : others)
        for (unsigned char d : others) {
          const std::string t{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          for (size_t len = 1; len <= t.size(); ++len) {
            const std::string cut = t.substr(0, len), tail = "x" + cut;
            ASSERT_EQ(jsonQuote(cut), libraryText(Json(cut))) << int(a) << " " << int(b) << " " << int(c) << " " << int(d);
            ASSERT_EQ(dumpJsonHtmlSafe(Json(tail)), libraryHtmlSafe(Json(tail)));
          }
        }
}

// What the writer produces is JSON a reader takes back to the same value (invalid UTF-8 read as
// U+FFFD), whatever the string's length and where it starts in memory.
TEST(JsonDump, TheTextReadsBackToTheSameValueAtEveryLengthAndOffset) {
  std::mt19937 rng(7);
  const std::string base = hostileText(rng, 200) + std::string(100, 'q') + hostileText(rng, 200);
  for (size_t start = 0; start < 9; ++start) {
    for (size_t len = 0; start + len <= base.size() && len < 300; ++len) {
      const std::string_view part = std::string_view(base).substr(start, len);
      // Well-formed text comes back as it was; other text as the library's own replacements read.
      auto expected = parseJson(libraryText(Json(std::string(part))));
      ASSERT_TRUE(expected);
      ASSERT_TRUE(!validUtf8(part) || expected->get<std::string>() == part);
      auto back = parseJson(jsonQuote(part));
      ASSERT_TRUE(back) << back.error().message;
      ASSERT_EQ(*back, *expected) << start << " " << len;
      ASSERT_TRUE(validUtf8(back->get<std::string>()));
      auto html = parseJson(dumpJsonHtmlSafe(Json::array({std::string(part)})));
      ASSERT_TRUE(html);
      ASSERT_EQ((*html)[0], *expected);
    }
  }
  const std::string huge = std::string(3'000'001, '<') + "\xed\xa0\x80" + std::string(5, '&');
  EXPECT_EQ(dumpJsonHtmlSafe(Json(huge)), libraryHtmlSafe(Json(huge)));
  EXPECT_EQ(dumpJson(Json(huge)), libraryText(Json(huge)));
}

TEST(JsonDumpWith, WithoutTheMemberTheValueIsDumpedAsItIs) {
  for (const Json& j : {Json{{"a", "<"}}, Json::object(), Json::array({1, 2}), Json("t"), Json(nullptr)})
    EXPECT_EQ(dumpJsonHtmlSafeWith(j, "t", "IGNORED"), dumpJsonHtmlSafe(j)) << j.dump();
}

}  // namespace
