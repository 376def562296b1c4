/*
 * Checks two small helpers: exact, case-sensitive membership of a name in a list, and picking the
 * first non-empty string among an object's candidate keys.
 */
#include "util/lookup.h"

#include <array>

#include <gtest/gtest.h>

namespace solvaren::util {
namespace {

TEST(Lookup, OneOfMatchesWholeNamesOnly) {
  EXPECT_TRUE(oneOf("Bash", {"Execute", "Bash"}));
  EXPECT_FALSE(oneOf("bash", {"Execute", "Bash"}));  // case counts
  EXPECT_FALSE(oneOf("Bas", {"Bash"}));
  EXPECT_FALSE(oneOf("Bash2", {"Bash"}));
  EXPECT_FALSE(oneOf("", {"Bash"}));
  EXPECT_FALSE(oneOf("x", {}));
  constexpr std::array<std::string_view, 2> kTools = {"Read", "Write"};
  EXPECT_TRUE(oneOf("Write", kTools));
  EXPECT_FALSE(oneOf("Edit", kTools));
}

TEST(Lookup, FirstTextSkipsEmptyAndNonTextValues) {
  Json params = {{"path", ""}, {"file_path", 7}, {"file", "a.go"}, {"other", "b.go"}};
  // "path" is empty and "file_path" holds the number 7, so both are passed over and the third key
  // answers.
  EXPECT_EQ(firstText(params, {"path", "file_path", "file", "other"}), "a.go");
  EXPECT_EQ(firstText(params, {"other", "file"}), "b.go");  // the keys' order, not the object's
  EXPECT_EQ(firstText(params, {"path", "file_path", "missing"}), "");
  // An array, a string and a null hold no members, so each gives empty text.
  EXPECT_EQ(firstText(Json::array({"a.go"}), {"path"}), "");
  EXPECT_EQ(firstText(Json("a.go"), {"path"}), "");
  EXPECT_EQ(firstText(Json(), {"path"}), "");
}

}  // namespace
}  // namespace solvaren::util
