/*
 * Checks that the JSON member readers leave the target as it was when a member is absent or null,
 * overwrite it when the kind fits, and otherwise fail with the member's name and both kinds;
 * record decoders hand that error on.
 */
#include "desktop/json_fields.h"

#include <gtest/gtest.h>

#include "desktop/project.h"
#include "desktop/transcripts.h"

namespace solvaren::desktop {
namespace {

using util::Json;

TEST(JsonFields, AbsentOrNullKeepsTheValueAndAnotherKindIsAnError) {
  std::string s = "kept";
  int64_t n = 7;
  bool b = true;
  Json j = {{"s", nullptr}, {"n", nullptr}, {"b", nullptr}};
  EXPECT_TRUE(readString(j, "s", s) && readInt(j, "n", n) && readBool(j, "b", b));
  EXPECT_TRUE(readString(j, "missing", s) && readInt(j, "missing", n) && readBool(j, "missing", b));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);

  Json good = {{"s", "x"}, {"n", 42}, {"b", false}};
  EXPECT_TRUE(readString(good, "s", s) && readInt(good, "n", n) && readBool(good, "b", b));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(b);

  // 1.5 is a number but holds no integer, so the message still says "got number". The targets must
  // keep "x" and 42 from the step before.
  Json bad = {{"s", 1}, {"n", 1.5}, {"b", "yes"}};
  EXPECT_EQ(readString(bad, "s", s).error().message, "cannot decode s: want string, got number");
  EXPECT_EQ(readInt(bad, "n", n).error().message, "cannot decode n: want integer, got number");
  EXPECT_EQ(readBool(bad, "b", b).error().message, "cannot decode b: want boolean, got string");
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 42);
}

TEST(JsonFields, DecodersReportTheFirstBadMember) {
  // has_workspace is wrong too, but decoding stops at created_at.
  auto p = projectFromJson(Json{{"id", "a"}, {"created_at", "today"}, {"has_workspace", 1}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "cannot decode created_at: want integer, got string");

  // The bad member sits inside tool_result, yet the message names it without its parent.
  auto e = transcriptEntryFromJson(Json{{"role", "tool"}, {"tool_result", {{"name", "Read"}, {"success", "yes"}}}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "cannot decode success: want boolean, got string");
}

}  // namespace
}  // namespace solvaren::desktop
