#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "ui/ui.h"

namespace solvaren::ui {
namespace {

struct VerboseScope {
  int saved = VerboseLevel.load();
  explicit VerboseScope(int v) { VerboseLevel = v; }
  ~VerboseScope() { VerboseLevel = saved; }
};

const std::string kSep = "\033[90m │ \033[0m";

TEST(StatusBar, ShowsModelLevelAutonomyAndTokenShare) {
  struct Case {
    std::string model, level, autonomy;
    int64_t used, limit;
    std::string want;
  };
  const std::vector<Case> cases{
      {"kordexis-code", "architecture", "", 205000, 256000,
       "\033[94mkordexis-code\033[0m" + kSep + "\033[33m◆\033[0m" + kSep + "\033[33m◐\033[0m" + kSep +
           "\033[31m80%\033[0m"},
      {"kordexis-code", "module", "low", 128000, 256000,
       "\033[94mkordexis-code\033[0m" + kSep + "\033[34m◆\033[0m" + kSep + "\033[31m◯\033[0m" + kSep +
           "\033[32m50%\033[0m"},
      {"a-sixteen-bytes!", "routine", "high", 0, 256000,
       "\033[94ma-sixteen-by...\033[0m" + kSep + "\033[36m▼\033[0m" + kSep + "\033[32m●\033[0m"},
      {"m", "platform", "medium", 180000, 256000,
       "\033[94mm\033[0m" + kSep + "\033[35m▲\033[0m" + kSep + "\033[33m◐\033[0m" + kSep + "\033[33m70%\033[0m"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    UI ui(out);
    ui.state.Model = c.model;
    ui.state.Level = c.level;
    ui.state.Autonomy = c.autonomy;
    ui.state.TokensUsed = c.used;
    ui.state.TokensLimit = c.limit;
    EXPECT_EQ(ui.StatusBar(), c.want) << c.model << " " << c.level;
  }
}

TEST(StatusBar, PromptEndsInGreenMarkIdleAndGreyDotsWhileProcessing) {
  std::ostringstream out;
  UI ui(out);
  ui.state.Model = "m";
  EXPECT_TRUE(ui.Prompt().ends_with("]\033[0m\n\033[32m❯\033[0m "));
  ui.state.SetProcessing(true);
  ui.state.SetPhase("tool");
  std::string p = ui.Prompt();
  EXPECT_NE(p.find("\033[33m⠋tool\033[0m"), std::string::npos) << p;
  EXPECT_TRUE(p.ends_with("\033[90m...\033[0m "));
  ui.state.SetProcessing(false);
  EXPECT_EQ(ui.state.CurrentPhase, "idle");
  EXPECT_EQ(ui.PhaseIndicator(), "");
}

TEST(StreamWriter, WrapsWordsAtTheWidth) {
  struct Case {
    int width;
    std::vector<std::string> chunks;
    std::string want;
  };
  const std::vector<Case> cases{
      {10, {"abcd efgh ijkl"}, "abcd efgh \nijkl"},
      {10, {"  x"}, "x"},
      {5, {"abcde"}, "abcde\n"},
      {10, {"ab\ncd"}, "ab\ncd"},
      // A character cut between two chunks is written whole; a control character shows escaped.
      {20, {"caf\xc3", "\xa9 \x1b[2J"}, "café \\x1b[2J"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    StreamWriter w(out, c.width);
    for (const auto& ch : c.chunks) w.Write(ch);
    w.Flush();
    EXPECT_EQ(out.str(), c.want) << c.want;
  }
}

TEST(Formatting, PathsValuesAndParameters) {
  EXPECT_EQ(shortenPath("/home/someone/projects/solvaren/src/main/app.go"), ".../main/app.go");
  EXPECT_EQ(shortenPath("C:\\Users\\someone\\projects\\solvaren\\app.go"),
            "C:\\Users\\someone\\projects\\solvaren\\app.go");
  EXPECT_EQ(formatValue(util::Json(std::string(51, 'a'))), "\"" + std::string(47, 'a') + "...\"");
  EXPECT_EQ(formatValue(util::Json(3)), "3");
  EXPECT_EQ(formatMainParams("Grep", util::Json{{"pattern", "x"}}), "\033[90m(pattern=\"x\")\033[0m");
  std::string other = formatMainParams("Foo", util::Json{{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_EQ(std::count(other.begin(), other.end(), '='), 2) << other;
  EXPECT_EQ(truncateOutput("  one\ntwo  ", 50), "one two");
  EXPECT_EQ(truncateOutput("abcdefghij", 8), "abcde...");
}

TEST(Formatting, ToolAnnouncementFollowsVerbosity) {
  util::Json p{{"path", "a.txt"}};
  {
    VerboseScope v(0);
    EXPECT_EQ(FormatToolExecution("Read", p, 1, 2), "\033[90m○\033[0m lendo a.txt");
  }
  {
    VerboseScope v(1);
    EXPECT_EQ(FormatToolExecution("Read", p, 1, 2),
              "\033[90m→\033[0m \033[36mRead\033[0m \033[90m(path=\"a.txt\")\033[0m");
  }
  {
    VerboseScope v(2);
    EXPECT_EQ(FormatToolExecution("Read", p, 2, 2),
              "\n\033[33m═══ Tool 2/2: Read ═══\033[0m\n  \033[36mpath:\033[0m a.txt\n");
  }
}

TEST(ConfirmBox, ColourFollowsRiskAndALongTargetIsShownWhole) {
  struct Case {
    std::string risk;
    std::string colour;
  };
  for (const auto& c : std::vector<Case>{{"critical", "\033[91m"}, {"", "\033[33m"}, {"low", "\033[32m"},
                                         {"high", "\033[31m"}}) {
    std::ostringstream out;
    UI ui(out);
    ui.ConfirmBox("Read", "read", "/p/.env", c.risk, "confirm_credentials");
    EXPECT_TRUE(out.str().starts_with("\n" + c.colour + "┌─ Confirmação ─")) << c.risk;
  }
  std::ostringstream out;
  UI ui(out);
  const std::string target = "/p/" + std::string(57, 'x');  // 60 bytes
  ui.ConfirmBox("Read", "read", target, "medium", "r");
  const std::string s = out.str();
  EXPECT_NE(s.find("Alvo:   /p/" + std::string(44, 'x') + "... "), std::string::npos) << s;
  EXPECT_NE(s.find(target + "\n"), std::string::npos) << s;
}

TEST(ToolLines, OutputIsShortenedByVerbosity) {
  const std::string five = "1\n2\n3\n4\n5";
  {
    VerboseScope v(1);
    std::ostringstream out;
    UI ui(out);
    ui.PrintToolOutput(five, 3);
    EXPECT_EQ(out.str(),
              "  \033[90m│\033[0m 1\n  \033[90m│\033[0m 2\n  \033[90m│\033[0m 3\n  \033[90m...+2 lines\033[0m\n");
  }
  {
    VerboseScope v(0);
    std::ostringstream out;
    UI ui(out);
    ui.PrintToolOutput(five, 3);
    EXPECT_NE(out.str().find("...+3 lines"), std::string::npos);
    ui.PrintTool("Read", "pending", util::Duration::zero());
    EXPECT_EQ(out.str().find("○"), std::string::npos);
  }
}

TEST(Spinner, StopBlanksTheMessageLineAndStopWithoutSpinnerPrintsNothing) {
  std::ostringstream out;
  UI ui(out);
  ui.StopSpinner();
  EXPECT_EQ(out.str(), "");
  ui.SpinnerSuccess("");  // nothing running: only the closing line
  out.str("");
  ui.StartSpinner(std::string(20, 'm'));
  ui.StopSpinner();
  EXPECT_TRUE(out.str().ends_with("\r" + std::string(25, ' ') + "\r")) << out.str();
}

TEST(Visible, ControlCharactersAreEscaped) {
  EXPECT_EQ(Visible("a\x1b[2Jb\r\n\tc"), "a\\x1b[2Jb\\r\n\tc");
  EXPECT_EQ(Visible("\xff"), "\\xff");
  EXPECT_EQ(Visible("ação"), "ação");
}

TEST(TerminalWidth, FallsBackToColumnsThenHundred) {
  // Standard output of a test run is not a terminal.
  if (isatty(1)) GTEST_SKIP();
  const char* saved = std::getenv("COLUMNS");
  std::string keep = saved ? saved : "";
  setenv("COLUMNS", "abc", 1);
  EXPECT_EQ(GetTerminalWidth(), 100);
  setenv("COLUMNS", "0", 1);
  EXPECT_EQ(GetTerminalWidth(), 100);
  setenv("COLUMNS", "72", 1);
  EXPECT_EQ(GetTerminalWidth(), 72);
  if (saved) setenv("COLUMNS", keep.c_str(), 1);
  else unsetenv("COLUMNS");
}

}  // namespace
}  // namespace solvaren::ui
