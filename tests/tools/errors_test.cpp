/*
 * Checks how a failure turns into a ToolError, how that value is rendered as text, and how feature
 * switches are read from the environment. The formatting test builds its input with ClassifyError,
 * so a change in classification can break it too. The switch test edits the environment of the
 * whole test process and removes its variable before the last check.
 */
#include "tools/errors.h"

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

namespace solvaren::tools {
namespace {

TEST(ErrorsTest, ClassifiesBySystemErrorThenByText) {
  // An empty optional means there was no error, so nothing comes back to dereference.
  EXPECT_FALSE(ClassifyError(std::nullopt, "/p"));
  struct Case {
    const char* text;
    int sysErrno;
    const char* code;
    const char* message;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"open /p/x: no such file or directory", ENOENT, "ERR_PATH_NOT_FOUND", "Path does not exist", "/p"},
      {"open /p/x: permission denied", EACCES, "ERR_PERMISSION_DENIED", "Permission denied", "/p"},
      {"mkdir /p: file exists", EEXIST, "ERR_FILE_EXISTS", "File already exists", "/p"},
      // Wrapped once more by text: the system code is gone, so the text decides.
      {"writing: open /p/x: no such file or directory", 0, "ERR_UNKNOWN",
       "writing: open /p/x: no such file or directory", "/p"},
      {"open /p/x: not a directory", 0, "ERR_NOT_A_DIR", "Path is not a directory", "/p"},
      {"read /p: is a directory", 0, "ERR_NOT_A_FILE", "Path is a directory, not a file", "/p"},
      {"remove /p: directory not empty", 0, "ERR_DIR_NOT_EMPTY", "Directory is not empty", "/p"},
      {"context deadline exceeded", 0, "ERR_TIMEOUT", "Operation timed out", ""},
      {"invalid argument", 0, "ERR_INVALID_PARAMS", "invalid argument", ""},
  };
  for (const auto& c : cases) {
    // The texts mostly name /p/x while the caller passes "/p", so the path check shows that Path
    // comes from the argument and not from the message.
    auto e = ClassifyError(FsError{c.text, c.sysErrno}, "/p");
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->Code, c.code) << c.text;
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Path, c.path);
    // The original text survives in Wrapped even where Message is replaced by a fixed wording.
    EXPECT_EQ(e->Wrapped.message, c.text);
  }
  ToolError te{"ERR_UNKNOWN", "m", "/q", util::Error("m")};
  // An error that is already classified keeps its own path; "/other" does not overwrite it.
  EXPECT_EQ(ClassifyError(te, "/other")->Path, "/q");
}

TEST(ErrorsTest, FormatsWithPathAndAction) {
  auto missing = ClassifyError(FsError{"open /p/x: no such file or directory", ENOENT}, "/p");
  EXPECT_EQ(FormatToolError(*missing),
            "Error [ERR_PATH_NOT_FOUND]: Path does not exist\nPath: /p\nSuggested action: Use Mkdir to create the "
            "parent directory first");
  // A path is passed in, yet a timeout prints neither a path line nor a suggested action.
  auto timeout = ClassifyError(FsError{"deadline exceeded", 0}, "/p");
  EXPECT_EQ(FormatToolError(*timeout), "Error [ERR_TIMEOUT]: Operation timed out");
  auto invalid = ClassifyError(FsError{"invalid mode", 0}, "/p");
  EXPECT_EQ(FormatToolError(*invalid),
            "Error [ERR_INVALID_PARAMS]: invalid mode\nSuggested action: Check the tool documentation for required "
            "parameters");
}

TEST(ErrorsTest, FeatureSwitches) {
  const std::vector<std::pair<const char*, bool>> values = {
      {" YeS ", true}, {"1", true}, {"on", true}, {"TRUE", true}, {"y", true},
      {"2", false},    {"enabled", false}, {"true!", false}, {"", false}};
  for (const auto& [v, want] : values) {
    ::setenv("SOLVAREN_FEATURE_DEFERRED_TOOLS", v, 1);
    // Letter case in the switch name does not matter: both spellings read the same variable.
    EXPECT_EQ(FeatureEnabled("deferred_tools"), want) << v;
    EXPECT_EQ(FeatureEnabled("DEFERRED_TOOLS"), want) << v;
  }
  ::unsetenv("SOLVAREN_FEATURE_DEFERRED_TOOLS");
  EXPECT_FALSE(FeatureEnabled("deferred_tools"));
}

}  // namespace
}  // namespace solvaren::tools
