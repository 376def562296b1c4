#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/json.h"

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

TEST(JsonDumpWith, WithoutTheMemberTheValueIsDumpedAsItIs) {
  for (const Json& j : {Json{{"a", "<"}}, Json::object(), Json::array({1, 2}), Json("t"), Json(nullptr)})
    EXPECT_EQ(dumpJsonHtmlSafeWith(j, "t", "IGNORED"), dumpJsonHtmlSafe(j)) << j.dump();
}

}  // namespace
