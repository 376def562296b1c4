#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/hidden_characters.h"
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
      // kordexis-code's context limit: 262,144 less 16,384 for the answer. 196,700 of it is 80.04 %,
      // red, since the colour test uses the unrounded share; 122,880 is exactly 50 %, green.
      {"kordexis-code", "architecture", "", 196700, 245760,
       "\033[94mkordexis-code\033[0m" + kSep + "\033[33m◆\033[0m" + kSep + "\033[33m◐\033[0m" + kSep +
           "\033[31m80%\033[0m"},
      {"kordexis-code", "module", "low", 122880, 245760,
       "\033[94mkordexis-code\033[0m" + kSep + "\033[34m◆\033[0m" + kSep + "\033[31m◯\033[0m" + kSep +
           "\033[32m50%\033[0m"},
      {"a-sixteen-bytes!", "routine", "high", 0, 245760,
       "\033[94ma-sixteen-by...\033[0m" + kSep + "\033[36m▼\033[0m" + kSep + "\033[32m●\033[0m"},
      {"m", "platform", "medium", 172000, 245760,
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
      // The text's own blanks at the start of a line stay (indentation); the blank at a break
      // the writer made goes.
      {10, {"  x"}, "  x"},
      {40, {"def f(x):\n    if x:\n\treturn 1"}, "def f(x):\n    if x:\n\treturn 1"},
      {10, {"abcd efgh  ijkl"}, "abcd efgh \nijkl"},
      {5, {"abcde"}, "abcde\n"},
      {10, {"ab\ncd"}, "ab\ncd"},
      // A character cut between two chunks is written whole; a control character shows escaped.
      {20, {"caf\xc3", "\xa9 \x1b[2J"}, "café \\x1b[2J"},
      // A word as wide as a line that does not start a line begins one of its own: written where
      // it stood it would run past the edge, and the terminal would cut it there.
      {10, {"ab abcdefghijkl"}, "ab \nabcdefghij\nkl"},
      // The last word of a line of the text breaks as any other word does.
      {10, {"abcd efgh ijkl\nx"}, "abcd efgh \nijkl\nx"},
      // Widths are the columns the terminal gives the characters, not their bytes.
      {10, {"\xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9"}, "\xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9 \xc3\xa9"},
      {5, {"\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7"}, "\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\xc3\xa7\n"},
      {6, {"\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e"}, "\xe6\x97\xa5\xe6\x9c\xac \n\xe8\xaa\x9e"},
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
  EXPECT_NE(s.find("│\033[0m  Alvo:   /p/" + std::string(42, 'x') + "... \033[33m│"), std::string::npos) << s;
  EXPECT_NE(s.find("\n  Alvo: " + target + "\n"), std::string::npos) << s;
}

// Each line of a box, escape sequences aside, is as wide as its top border.
void expectRowsMeetTheBorder(const std::string& box, const std::string& what) {
  std::istringstream lines(box);
  std::string line;
  int width = -1, rows = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with("  Alvo: ") || line.starts_with("  Motivo: ")) continue;
    if (width < 0) width = Columns(line);
    EXPECT_EQ(Columns(line), width) << what << ": " << line;
    ++rows;
  }
  EXPECT_GE(rows, 5) << what;
}

TEST(Boxes, EveryRowMeetsItsBorderWithWideAndMultiByteText) {
  const std::string wide = "日本語のファイル名";  // 9 characters, 18 columns
  std::ostringstream out;
  UI ui(out);
  ui.ConfirmBox("Escrita", "ação", "/p/ação/" + wide, "low", "workspace_scoped");
  expectRowsMeetTheBorder(out.str(), "confirmation");
  out.str("");
  ui.ConfirmBox("Ferramenta-" + wide + wide, "execução", "/p/" + wide + wide + wide, "critical",
                "motivo com acentuação e " + wide + " que não cabe na linha");
  expectRowsMeetTheBorder(out.str(), "confirmation, values cut");
  // A cut target, and a cut reason, are shown whole below the box.
  EXPECT_NE(out.str().find("\n  Alvo: /p/" + wide + wide + wide + "\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\n  Motivo: motivo com acentuação e " + wide + " que não cabe na linha\n"),
            std::string::npos)
      << out.str();
  out.str("");
  ui.ModelSelector({{"a", "Modelo de visão", "x"}, {"b", wide, "x"}, {"c", std::string(70, 'm'), "x"}}, "b");
  expectRowsMeetTheBorder(out.str(), "models");
  out.str("");
  ui.AutonomySelector("medium");
  expectRowsMeetTheBorder(out.str(), "autonomy");
  out.str("");
  ui.LevelSelector("routine");
  expectRowsMeetTheBorder(out.str(), "level");
}

// A terminal narrower than the box: the confirmation box is drawn as wide as the terminal, so no
// row wraps past its border, and what it cuts is shown whole below it.
TEST(ConfirmBox, InANarrowTerminalEveryRowStaysWithinTheTerminal) {
  const std::string wide = "項目フォルダ_ünïcødé_🙂";
  const std::string reason = "git would read a repository configuration (core.fsmonitor in /tmp/" + wide + "/.git/config)";
  for (int cols : {40, 61, 100}) {
    std::ostringstream out;
    UI ui(out);
    ui.columns = [cols] { return cols; };
    ui.ConfirmBox("Execute", "execute", "git status", "high", reason);
    const std::string s = out.str();
    expectRowsMeetTheBorder(s, "columns " + std::to_string(cols));
    std::istringstream lines(s);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("\033[")) {
        EXPECT_LE(Columns(line), std::min(cols, 61)) << cols << ": " << line;
      }
    }
    EXPECT_NE(s.find("\n  Motivo: " + reason + "\n"), std::string::npos) << s;
  }
}

// Each box at its full width in a wide terminal, and as wide as a narrow one.
TEST(Boxes, InANarrowTerminalStayWithinIt) {
  struct Case {
    std::string what, top;
    std::function<void(UI&)> draw;
  };
  const std::vector<Case> boxes{
      {"confirmation", "┌─ Confirmação ─────────────────────────────────────────────┐",
       [](UI& ui) { ui.ConfirmBox("Execute", "execute", "git status", "high", "r"); }},
      {"models", "┌─ Selecionar Modelo ───────────────────────────────────────┐",
       [](UI& ui) {
         ui.ModelSelector({{"a", "Modelo de visão", "x"}, {"b", std::string(70, 'm'), "x"}, {"c", "日本語のモデル", "x"}},
                          "b");
       }},
      {"autonomy", "┌─ Nível de Autonomia ──────────────────────────────────────┐",
       [](UI& ui) { ui.AutonomySelector("medium"); }},
      {"level", "┌─ Nível de Raciocínio ─────────────────────────────────────┐",
       [](UI& ui) { ui.LevelSelector("routine"); }},
  };
  const std::string bottom = "└───────────────────────────────────────────────────────────┘";
  for (const auto& b : boxes) {
    for (int cols : {100, 40}) {
      std::ostringstream out;
      UI ui(out);
      ui.columns = [cols] { return cols; };
      b.draw(ui);
      const std::string s = out.str();
      expectRowsMeetTheBorder(s, b.what);
      if (cols == 100) {
        EXPECT_NE(s.find(b.top), std::string::npos) << b.what << "\n" << s;
        EXPECT_NE(s.find(bottom), std::string::npos) << b.what << "\n" << s;
      }
      std::istringstream lines(s);
      std::string line;
      while (std::getline(lines, line)) {
        if (!line.starts_with("  Motivo: ")) {
          EXPECT_LE(Columns(line), std::min(cols, 61)) << b.what << ": " << line;
        }
      }
    }
  }
}

TEST(Columns, CountsWhatTheTerminalDraws) {
  struct Case {
    std::string text;
    int columns;
  };
  for (const auto& c : std::vector<Case>{{"abc", 3},
                                         {"ação", 4},
                                         {"日本", 4},
                                         {"\033[31mx\033[0m", 1},
                                         {"e\xcc\x81", 1},  // e and a combining acute accent
                                         {"✓ ⊘ ─", 5},
                                         {"", 0}})
    EXPECT_EQ(Columns(c.text), c.columns) << c.text;
  EXPECT_EQ(FitColumns("abc", 3), "abc");
  EXPECT_EQ(FitColumns("abcdef", 5), "ab...");
  EXPECT_EQ(FitColumns("日本語テキスト", 8), "日本...");  // a wide character never goes half in
  EXPECT_EQ(FitColumns("\033[90mabcdef\033[0m", 4), "\033[90ma...\033[0m");
  EXPECT_EQ(PadColumns("ç", 3), "ç  ");
  EXPECT_EQ(FitColumns("abcdef", -1), "");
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

TEST(Spinner, StaysOnOneLineOfANarrowTerminal) {
  VerboseScope v(1);
  std::ostringstream out;
  UI ui(out);
  ui.columns = [] { return 50; };
  // A tool announcement as the tool round shows it: colours and a long command.
  ui.StartSpinner(FormatToolExecution("Execute", util::Json{{"command", "sleep 2 && echo " + std::string(80, 'z')}}, 1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ui.StopSpinner();
  const std::string s = out.str();
  EXPECT_EQ(s.find('\n'), std::string::npos);
  std::istringstream frames(s);
  std::string frame;
  int drawn = 0;
  while (std::getline(frames, frame, '\r')) {
    EXPECT_LE(Columns(frame), 49) << frame;
    ++drawn;
  }
  EXPECT_GE(drawn, 2);
  EXPECT_NE(s.find("\033[36mExecute\033[0m"), std::string::npos) << s;
}

TEST(Visible, ControlCharactersAreEscaped) {
  EXPECT_EQ(Visible("a\x1b[2Jb\r\n\tc"), "a\\x1b[2Jb\\r\n\tc");
  EXPECT_EQ(Visible("\xff"), "\\xff");
  EXPECT_EQ(Visible("ação"), "ação");
}

// Every kind of hidden character is written out in the confirmation box, in each of its fields;
// drawn characters stay as they are. The console's other output keeps an emoji's joiner and
// variation selector, which draw it.
TEST(ConfirmBox, EveryHiddenKindIsWrittenOut) {
  using solvaren::testing::escapeOf;
  using solvaren::testing::utf8;
  solvaren::testing::eachHiddenSample([](const char* kind, char32_t c) {
    std::ostringstream out;
    UI ui(out);
    ui.ConfirmBox("Write" + utf8(c), "write", "docs/notes.md" + utf8(c), "medium" + utf8(c), "why" + utf8(c));
    const std::string box = out.str();
    for (const std::string& shown : {"Write" + escapeOf(c), "docs/notes.md" + escapeOf(c), "medium" + escapeOf(c),
                                    "why" + escapeOf(c)})
      EXPECT_NE(box.find(shown), std::string::npos) << kind << " " << escapeOf(c) << ": " << shown << "\n" << box;
    EXPECT_EQ(box.find(utf8(c)), std::string::npos) << kind << " " << escapeOf(c);
  });
  std::ostringstream out;
  UI ui(out);
  std::string drawn;
  for (char32_t c : solvaren::testing::kDrawnCharacters) drawn += utf8(c);
  ui.ConfirmBox("Write", "write", drawn, "low", "r");
  EXPECT_NE(out.str().find(drawn), std::string::npos) << out.str();

  const std::string emoji = utf8(0x26A0) + utf8(0xFE0F) + " " + utf8(0x1F468) + utf8(0x200D) + utf8(0x1F4BB);
  EXPECT_EQ(Visible(emoji), emoji);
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

// A sink as the standard output's own buffer is: safe to write from several threads.
class LockedSink : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lk(mu);
    return kept;
  }

 protected:
  int_type overflow(int_type c) override {
    std::lock_guard lk(mu);
    if (!traits_type::eq_int_type(c, traits_type::eof())) kept += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lk(mu);
    kept.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu;
  std::string kept;
};

// The console writes from more than one thread (a plan run's result beside the prompt): every
// write through the plain output stays whole, so no thread's text lands inside another's colour
// sequence.
TEST(PlainOutput, WritesFromSeveralThreadsKeepTheirSequencesWhole) {
  LockedSink sink;
  PlainOutput plain(&sink, PlainOutput::Drop::AllEscapes);
  constexpr int kThreads = 4, kWrites = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&plain] {
      std::ostream os(&plain);
      for (int i = 0; i < kWrites; ++i) os << "\033[31mX\033[0m" << std::flush;
    });
  for (auto& w : writers) w.join();
  const std::string text = sink.text();
  EXPECT_EQ(text.size(), static_cast<size_t>(kThreads * kWrites));
  const size_t stray = text.find_first_not_of('X');
  EXPECT_EQ(stray, std::string::npos) << ui::Visible(text.substr(stray == std::string::npos ? 0 : stray, 40));
}

}  // namespace
}  // namespace solvaren::ui
