/*
 * Holds the built-in tool guides to what the tools offer: the list of guided tools and its order,
 * the heading of each guide, and phrases that name parameters and defaults. The guides are plain
 * strings from toolGuide, so most checks search for a phrase that must be present or absent. The
 * Execute guide is also compared with the verdicts of the command validator, so text and behaviour
 * cannot drift apart on chaining. The last test changes an environment variable of the whole
 * process and clears it again.
 */
#include "tools/guides.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tools/shell/command_validation.h"
#include "util/strings.h"

namespace solvaren::tools {
namespace {

TEST(GuidesTest, TwentySixGuidesEachOpeningWithItsHeading) {
  const std::vector<std::pair<std::string, std::string>> headings = {
      // Read adds no line numbers, so its heading does not promise them.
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
      {"BashOutput", "## BashOutput — read output of a backgrounded Execute"},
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
  // The sizes must agree before the loop, because it indexes both lists with the same i. A new
  // guide therefore needs a row here, at the same position as in guidedToolNames().
  ASSERT_EQ(guidedToolNames().size(), headings.size());
  for (size_t i = 0; i < headings.size(); ++i) {
    EXPECT_EQ(guidedToolNames()[i], headings[i].first);
    std::string guide = toolGuide(headings[i].first);
    // The blank line after the heading is part of the comparison, so a heading with extra words at
    // its end fails instead of passing as a prefix.
    EXPECT_TRUE(guide.starts_with(headings[i].second + "\n\n")) << headings[i].first;
  }
  // A tool without a guide gives an empty string rather than an error.
  for (auto none : {"TodoWrite", "GenerateImage", "ToolSearch", "Sleep", "TaskCreate"}) {
    EXPECT_EQ(toolGuide(none), "") << none;
  }
}

TEST(GuidesTest, GuidesUseTheToolsOwnParametersAndDefaults) {
  // Both process tools take a pid, so no guide may speak of a bash_id; the loop covers the whole
  // list, including guides added later.
  for (auto name : guidedToolNames()) {
    EXPECT_EQ(toolGuide(name).find("bash_id"), std::string::npos) << name;
  }
  EXPECT_NE(toolGuide("BashOutput").find("Pass the pid"), std::string::npos);
  EXPECT_NE(toolGuide("KillProcess").find("Pass the pid"), std::string::npos);
  EXPECT_NE(toolGuide("Tail").find("The default is the last 50 lines"), std::string::npos);
  EXPECT_NE(toolGuide("Execute").find("pass 'timeout' (seconds) to override"), std::string::npos);
  EXPECT_NE(toolGuide("NotebookEdit").find("0-based cell_number"), std::string::npos);
  // The parameter is cell_number, so the guide must not offer it under a second name.
  EXPECT_EQ(toolGuide("NotebookEdit").find("cell_index"), std::string::npos);
}

TEST(GuidesTest, BashOutputGuideSpeaksOfTheKeptOutputNotAProcessListing) {
  std::string guide = toolGuide("BashOutput");
  // The whole guide is printed on failure, since a failed find gives only a position.
  EXPECT_EQ(guide.find("listing"), std::string::npos) << guide;
  EXPECT_NE(guide.find("The optional filter is a regular expression applied line by line to that output."),
            std::string::npos)
      << guide;
}

// The fixed parts of the Execute guide, and its rules on chaining held against what the tool
// itself refuses.
TEST(GuidesTest, ExecuteGuideSaysWhatTheToolDoes) {
  std::string guide = toolGuide("Execute");
  EXPECT_TRUE(guide.starts_with("## Execute — running shell commands\n\n")) << guide;
  // The table is searched as one unbroken string, so a changed cell, a reordered row or a row put
  // in between fails. A row added after the last one still passes.
  EXPECT_NE(guide.find("Routing table (use dedicated tool, NOT shell):\n"
                       "| Task | Tool | NOT |\n"
                       "|---|---|---|\n"
                       "| Read a file | Read | cat, head, tail, less |\n"
                       "| Search file contents | Grep | grep, rg, ag |\n"
                       "| Find files by name/glob | Glob / Find | find, ls with wildcards |\n"
                       "| Edit a file | Edit, MultiEdit | sed, awk, perl -i |\n"
                       "| Write/create a file | Write, Create | echo > file, cat <<EOF > file, tee |\n"
                       "| Append to a file | Append | >> in shell |\n"
                       "| Move / rename | Move | mv |\n"
                       "| Copy | Copy | cp |\n"
                       "| Delete | Delete | rm |\n"
                       "| Make directory | Mkdir | mkdir -p |\n"
                       "| File info / stat | Stat | stat, ls -l |\n"
                       "| List directory | LS | ls |\n"
                       "| Tail (last N lines) | Tail | tail -f |\n"
                       "| Fetch a URL | WebFetch | curl, wget |\n"
                       "| Web search | WebSearch | (none) |\n"),
            std::string::npos)
      << guide;
  // These sections are checked for presence only; their order and the text between them stay free.
  for (const char* part : {"Shell usage rules:\n", "Blocked by security policy (will return an error):\n",
                           "Reading /proc/*/environ, /dev/tcp, UNC paths, device files", "Timeouts & background:\n",
                           "Working directory:\n"}) {
    EXPECT_NE(guide.find(part), std::string::npos) << part;
  }
  // Chaining: the guide must not promise what the tool refuses.
  EXPECT_EQ(guide.find("works)"), std::string::npos) << guide;
  // The refused example in this sentence is also the first command of the loop below, which keeps
  // the advice true to the validator.
  EXPECT_NE(guide.find("`git pull && make test` is refused, so run git pull, then make test."), std::string::npos)
      << guide;
  // A value returned by validateCommandString is a refusal. The last command shows that a line
  // break counts as chaining just as "&&", ";" and "||" do.
  for (const char* chained : {"git pull && make test", "make; make test", "make || true", "ls\nls"}) {
    EXPECT_TRUE(shell::validateCommandString(chained, platform::ShellKind::Bash).has_value()) << chained;
  }
  // Pipes are no chaining in this sense: three stages joined by "|" give no refusal.
  EXPECT_FALSE(shell::validateCommandString("ls src | grep x | wc -l", platform::ShellKind::Bash).has_value());
  // A command string runs in workdir; cwd applies to program+args.
  EXPECT_NE(guide.find("pass 'workdir' with a command string, or 'cwd' with program+args"), std::string::npos);
}

TEST(GuidesTest, StrictModeAddsOneParagraphToExecuteOnly) {
  ::unsetenv("SOLVAREN_FEATURE_STRICT_MODE");
  // Taken with the variable unset, so a setting in the developer's shell cannot turn the baseline
  // into the strict text.
  std::string plain = toolGuide("Execute");
  ::setenv("SOLVAREN_FEATURE_STRICT_MODE", " Yes ", 1);
  // The guide follows the variable at the time of the call, not at program start. The value " Yes
  // " shows that surrounding spaces and capitals still switch the mode on.
  std::string strict = toolGuide("Execute");
  ::unsetenv("SOLVAREN_FEATURE_STRICT_MODE");
  // Comparing with plain plus the paragraph proves that strict mode changes nothing else in the
  // guide and adds its text at the very end.
  EXPECT_EQ(strict,
            plain +
                "\n\nSTRICT MODE active: any use of shell chaining or program+args that could\nbe rewritten as a "
                "dedicated tool call will be flagged. Prefer dedicated tools.");
}

}  // namespace
}  // namespace solvaren::tools
