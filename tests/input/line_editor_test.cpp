#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "input/line_editor.h"
#include "support/scratch.h"

namespace solvaren::input {
namespace {

// Keys written into a pipe (by a task of its own: they may not fit the pipe), closed after them.
struct Keys {
  int fds[2] = {-1, -1};
  std::jthread writer;
  explicit Keys(std::string bytes) {
    EXPECT_EQ(pipe(fds), 0);
    writer = std::jthread([fd = fds[1], bytes = std::move(bytes)] {
      for (size_t off = 0; off < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  ~Keys() {
    writer.join();
    close(fds[0]);
  }
};

Edited edit(LineSource& src, std::ostream& out, EditOptions o = {}) {
  if (o.prompt.empty()) o.prompt = "> ";
  return EditLine(src, out, o);
}

TEST(LineEditor, KeysEditTheLine) {
  struct Case {
    std::string keys, want;
  };
  const std::vector<Case> cases{
      {"abc\x1b[D\x1b[DX\r", "aXbc"},
      {"bc\x1b[Ha\x1b[Fd\r", "abcd"},
      {"bc\x1bOHa\x1b[4~d\n", "abcd"},
      {"bc\x1b[1~a\x1bOFd\r", "abcd"},
      {"bc\x01" "a\x05" "d\r", "abcd"},
      {"abcd\x1b[D\x1b[D\x7f\x1b[3~\r", "ad"},
      {"ab\x1b[D\x04\r", "a"},
      {"ação\x1b[D\x1b[D\x7f\r", "aão"},
      {"ab\x1b[C\x1b[C\x1b[1;5Dc\r", "acb"},
      {"x\x15y\r", "y"},
      // Control bytes and unknown sequences never join the text.
      {"a\x18" "b\x02" "c\x1b[Zd\x1bxe\x7f\x7f" "f\x1b[A\x1b[B\r", "abcf"},
  };
  for (const auto& c : cases) {
    Keys k(c.keys);
    LineSource src(k.fds[0]);
    std::ostringstream out;
    auto r = edit(src, out);
    EXPECT_EQ(r.kind, Edited::Kind::Line) << c.keys;
    EXPECT_EQ(r.text, c.want) << c.keys;
    EXPECT_FALSE(r.pasted);
    // The line as sent stays on the screen, even when all its keys came at once.
    EXPECT_NE(out.str().find("\r> " + c.want + "\033[K"), std::string::npos) << out.str();
  }
}

TEST(LineEditor, EndInterruptShortcutAndWhatFollowsAnEnter) {
  Keys k("\x04" "ab\x03" "cd\x02" "one\r\ntwo\rpartial");
  LineSource src(k.fds[0]);
  std::ostringstream out;
  EditOptions o;
  o.shortcuts = {2};
  EXPECT_EQ(edit(src, out, o).kind, Edited::Kind::End);
  auto i = edit(src, out, o);
  EXPECT_EQ(i.kind, Edited::Kind::Interrupt);
  EXPECT_EQ(i.text, "ab");
  auto s = edit(src, out, o);
  EXPECT_EQ(s.kind, Edited::Kind::Shortcut);
  EXPECT_EQ(s.key, 2);
  EXPECT_EQ(s.text, "cd");
  o.initial = "cd";
  EXPECT_EQ(edit(src, out, o).text, "cdone");
  o.initial.clear();
  EXPECT_EQ(edit(src, out, o).text, "two");
  // End of input after text without a line end: the text still counts.
  auto last = edit(src, out, o);
  EXPECT_EQ(last.kind, Edited::Kind::Line);
  EXPECT_EQ(last.text, "partial");
  EXPECT_EQ(edit(src, out, o).kind, Edited::Kind::End);
}

TEST(LineEditor, APasteIsOneTextWithItsLineEnds) {
  // Inside the paste control bytes are dropped and the rest is text.
  Keys k("say \x1b[200~one\r\n/two\rthree\x1b[A\x03\x1b[201~\x1b[D!\r/help\r");
  LineSource src(k.fds[0]);
  std::ostringstream out;
  auto r = edit(src, out);
  EXPECT_EQ(r.kind, Edited::Kind::Line);
  EXPECT_EQ(r.text, "say one\n/two\nthree[!A");
  EXPECT_TRUE(r.pasted);
  auto typed = edit(src, out);
  EXPECT_EQ(typed.text, "/help");
  EXPECT_FALSE(typed.pasted);
}

TEST(LineEditor, HistoryRecallKeepsTheLineBeingTyped) {
  testing::ScratchDir d;
  auto h = Reader::New(d / "history");
  for (const char* l : {"um", "dois", "tres"}) h->addHistory(l);
  struct Case {
    std::string keys, want;
  };
  const std::vector<Case> cases{{"\x1b[A\x1b[A\x1b[DX\r", "doiXs"},
                                {"\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\r", "um"},
                                {"rasc\x1b[A\x1b[A\x1b[B\x1b[B\r", "rasc"},
                                {"\x1b[B\r", ""}};
  for (const auto& c : cases) {
    Keys k(c.keys);
    LineSource src(k.fds[0]);
    std::ostringstream out;
    EditOptions o;
    o.history = h.get();
    auto r = edit(src, out, o);
    EXPECT_EQ(r.text, c.want) << c.keys;
  }
}

TEST(LineEditor, ALineOverTheLimitIsReadToItsEndAndReportedTooLong) {
  Keys k(std::string(70000, 'x') + "\r" + std::string(LineSource::kMaxLine - 1, 'y') + "\rok\r");
  LineSource src(k.fds[0]);
  std::ostringstream out;
  EXPECT_EQ(edit(src, out).kind, Edited::Kind::TooLong);
  auto whole = edit(src, out);
  EXPECT_EQ(whole.kind, Edited::Kind::Line);
  EXPECT_EQ(whole.text.size(), LineSource::kMaxLine - 1);
  EXPECT_EQ(edit(src, out).text, "ok");
}

TEST(LineEditor, ALongLineScrollsWithinTheWidth) {
  std::string typed;
  for (int i = 0; i < 30; ++i) typed += static_cast<char>('a' + i % 26);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Each piece arrives on its own, so each is drawn.
  std::thread typist([&] {
    for (const std::string& piece : {typed, std::string("\x1b[H"), std::string("\r")}) {
      (void)!::write(fds[1], piece.data(), piece.size());
      usleep(50000);
    }
    close(fds[1]);
  });
  LineSource src(fds[0]);
  std::ostringstream out;
  EditOptions o;
  o.prompt = "[bar]\n\033[32m❯\033[0m ";
  o.width = 20;
  auto r = edit(src, out, o);
  typist.join();
  close(fds[0]);
  EXPECT_EQ(r.text, typed);
  const std::string s = out.str();
  EXPECT_TRUE(s.starts_with("[bar]\n\r\033[32m❯\033[0m \033[K")) << s;
  // The row keeps its last column free: the mark's 2 columns and 17 characters.
  EXPECT_NE(s.find("\r\033[32m❯\033[0m nopqrstuvwxyzabcd\033[K\r\033[19C"), std::string::npos) << s;
  EXPECT_EQ(s.find("mnopqrstuvwxyzabcd"), std::string::npos) << s;
  // Home shows the start again, the cursor after the mark.
  EXPECT_NE(s.find("\r\033[32m❯\033[0m abcdefghijklmnopq\033[K\r\033[2C"), std::string::npos) << s;
  EXPECT_EQ(displayWidth("\033[32m❯\033[0m 日本é"), 7);
}

TEST(LineEditor, EmojiTakeTwoColumns) {
  struct Case {
    std::string text;
    int columns;
  };
  const std::vector<Case> cases{{"🚀", 2}, {"🛸", 2}, {"✅", 2}, {"⭐", 2}, {"🩰", 2}, {"🫶", 2}, {"❤️", 2},
                                {"é", 1},  {"a\u0301", 1}};
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.columns) << c.text;
  // Fifty rockets at 40 columns: the row never reaches the last column, so the terminal never
  // wraps it, and the cursor stands right after the last rocket shown.
  const std::string rockets = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "🚀";
    return s;
  }();
  Keys k(rockets + "\r");
  LineSource src(k.fds[0]);
  std::ostringstream out;
  EditOptions o;
  o.prompt = "> ";
  o.width = 40;
  auto r = edit(src, out, o);
  EXPECT_EQ(r.text, rockets);
  const std::string s = out.str();
  const size_t last = s.rfind("\r> ");
  ASSERT_NE(last, std::string::npos);
  const std::string row = s.substr(last + 1, s.find("\033[K", last) - last - 1);
  EXPECT_EQ(displayWidth(row), 38) << row;  // "> " and 18 rockets
  EXPECT_NE(s.find("\033[K\r\033[38C", last), std::string::npos) << s.substr(last);
}

TEST(LineEditor, OnATerminalRawWhileReadingAndPutBackAfter) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  TerminalGuard::Save(slave);
  LineSource src(slave);
  std::ostringstream out;
  std::thread typist([&] {
    usleep(100000);
    termios during{};
    tcgetattr(slave, &during);
    // Raw: a typed carriage return arrives as itself and Ctrl+C as a byte.
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
    (void)!::write(master, "hi\x03", 3);
  });
  auto r = edit(src, out);
  typist.join();
  EXPECT_EQ(r.kind, Edited::Kind::Interrupt);
  EXPECT_EQ(r.text, "hi");
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_NE(out.str().find("\033[?2004h"), std::string::npos);
  EXPECT_TRUE(out.str().ends_with("\033[?2004l\n"));
  close(master);
  close(slave);
}

TEST(History, AddKeepsOneEntryPerLine) {
  testing::ScratchDir d;
  auto h = Reader::New(d / "history");
  for (const char* l : {"a", "", "b", "b", "two\nlines", "a"}) h->addHistory(l);
  EXPECT_EQ(h->history(), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace solvaren::input
