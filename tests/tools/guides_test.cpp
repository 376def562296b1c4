#include "tools/guides.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "util/strings.h"

namespace solvaren::tools {
namespace {

TEST(GuidesTest, TwentySixGuidesEachOpeningWithItsHeading) {
  const std::vector<std::pair<std::string, std::string>> headings = {
      {"Read", "## Read — read a text file in line windows"},
      {"Write", "## Write — create or overwrite a file atomically"},
      {"Create", "## Create — alias for Write"},
      {"Append", "## Append — append text to the end of a file"},
      {"Edit", "## Edit — exact-string replacement in a file"},
      {"MultiEdit", "## MultiEdit — multiple Edits to one file in one call"},
      {"BatchWrite", "## BatchWrite — create many files in a single call"},
      {"Stat", "## Stat — file/directory metadata"},
      {"LS", "## LS — list directory contents"},
      {"Move", "## Move — move or rename a file/directory"},
      {"Copy", "## Copy — copy a file or directory tree"},
      {"Delete", "## Delete — remove a file or directory"},
      {"Mkdir", "## Mkdir — create a directory (and parents)"},
      {"Tail", "## Tail — read the last N lines of a file"},
      {"Execute", "## Execute — running shell commands"},
      {"BashOutput", "## BashOutput — check on a backgrounded Execute"},
      {"KillProcess", "## KillProcess — terminate a backgrounded Execute"},
      {"Grep", "## Grep — search file contents with ripgrep"},
      {"Glob", "## Glob — find files by path pattern"},
      {"Find", "## Find — alias for Glob"},
      {"Explore", "## Explore — structured overview of a directory tree"},
      {"WebSearch", "## WebSearch — search the web for information"},
      {"WebFetch", "## WebFetch — fetch and extract content from a URL"},
      {"NotebookRead", "## NotebookRead — read a Jupyter notebook (.ipynb)"},
      {"NotebookWrite", "## NotebookWrite — create a complete Jupyter notebook"},
      {"NotebookEdit", "## NotebookEdit — edit a single cell in a notebook"},
  };
  ASSERT_EQ(guidedToolNames().size(), headings.size());
  for (size_t i = 0; i < headings.size(); ++i) {
    EXPECT_EQ(guidedToolNames()[i], headings[i].first);
    std::string guide = toolGuide(headings[i].first);
    EXPECT_TRUE(guide.starts_with(headings[i].second + "\n\n")) << headings[i].first;
  }
  for (auto none : {"TodoWrite", "GenerateImage", "ToolSearch", "Sleep", "TaskCreate"}) {
    EXPECT_EQ(toolGuide(none), "") << none;
  }
}

TEST(GuidesTest, GuidesUseTheToolsOwnParametersAndDefaults) {
  for (auto name : guidedToolNames()) {
    EXPECT_EQ(toolGuide(name).find("bash_id"), std::string::npos) << name;
  }
  EXPECT_NE(toolGuide("BashOutput").find("Pass the pid"), std::string::npos);
  EXPECT_NE(toolGuide("KillProcess").find("Pass the pid"), std::string::npos);
  EXPECT_NE(toolGuide("Tail").find("The default is the last 50 lines"), std::string::npos);
  EXPECT_NE(toolGuide("Execute").find("pass 'timeout' (seconds) to override"), std::string::npos);
  EXPECT_NE(toolGuide("NotebookEdit").find("0-based cell_number"), std::string::npos);
  EXPECT_EQ(toolGuide("NotebookEdit").find("cell_index"), std::string::npos);
}

TEST(GuidesTest, StrictModeAddsOneParagraphToExecuteOnly) {
  ::unsetenv("SOLVAREN_FEATURE_STRICT_MODE");
  std::string plain = toolGuide("Execute");
  ::setenv("SOLVAREN_FEATURE_STRICT_MODE", " Yes ", 1);
  std::string strict = toolGuide("Execute");
  ::unsetenv("SOLVAREN_FEATURE_STRICT_MODE");
  EXPECT_EQ(strict,
            plain +
                "\n\nSTRICT MODE active: any use of shell chaining or program+args that could\nbe rewritten as a "
                "dedicated tool call will be flagged. Prefer dedicated tools.");
}

}  // namespace
}  // namespace solvaren::tools
