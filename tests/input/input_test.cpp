/*
 * Checks the saved input history and the reading of lines from a descriptor. The history tests
 * open a Reader on a file in a temporary folder, add lines and call Close, which merges them into
 * what the file holds by then. The LineSource tests feed a pipe and read it back line by line,
 * with a writer thread where the input may not fit the pipe. The last test shows that key
 * streaming leaves a source that is not a terminal untouched.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <thread>

#include "input/input.h"
#include "support/file_size_limit.h"
#include "util/files.h"

namespace solvaren::input {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with its contents at the end. Tests declare it first,
// so it is destroyed after the readers that use it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/solvaren-input-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(History, KeepsTheNewestThousandNonEmptyLines) {
  TempDir d;
  const std::string file = (d.path / "sub" / "history").string();
  fs::create_directories(d.path / "sub");
  {
    // The inner scope closes the stream, so everything is on disk before the Reader opens the
    // file. Every hundredth line is followed by an empty one, 15 in all, which loading must skip.
    std::ofstream f(file);
    for (int i = 1; i <= 1500; ++i) f << "line " << i << "\n" << (i % 100 == 0 ? "\n" : "");
  }
  auto r = Reader::New(file);
  // The limit of a thousand applies on saving, not on loading.
  ASSERT_EQ(r->history().size(), 1500u);
  ASSERT_TRUE(r->Close());
  auto data = util::readFile(file);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->starts_with("line 501\nline 502\n"));
  EXPECT_TRUE(data->ends_with("\nline 1500"));
  EXPECT_EQ(std::count(data->begin(), data->end(), '\n'), 999);
}

TEST(History, MissingFileGivesAnEmptyHistoryAndSaveMakesTheFolder) {
  TempDir d;
  const std::string file = (d.path / "a" / "b" / "history").string();
  auto r = Reader::New(file);
  EXPECT_TRUE(r->history().empty());
  // Nothing was added, yet saving still creates both missing folders and the file.
  ASSERT_TRUE(r->Close());
  EXPECT_TRUE(fs::exists(file));
  // The history keeps every line typed (a key pasted by mistake too): the owner's alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(History, AnOpenFileIsTightenedToTheOwner) {
  TempDir d;
  const std::string file = (d.path / "history").string();
  // The temporary stream is closed at the end of this statement. The last line has no newline and
  // still counts as an entry.
  std::ofstream(file) << "um\ndois";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto r = Reader::New(file);
  // The mode is checked with no Close before it, so opening alone must tighten it.
  EXPECT_EQ(r->history().size(), 2u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(History, TwoSessionsInOneHomeKeepEachOthersLines) {
  TempDir d;
  const std::string file = (d.path / "history").string();
  std::ofstream(file) << "antes";
  auto a = Reader::New(file);
  auto b = Reader::New(file);
  a->addHistory("de a");
  b->addHistory("de b");
  b->addHistory("outra de b");
  ASSERT_TRUE(a->Close());
  // When b opened the file it held only "antes". Writing back that copy with its own lines would
  // lose "de a", so a save has to start from the file's present content and add only this
  // session's new lines.
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(util::readFile(file).value_or(""), "antes\nde a\nde b\noutra de b");
  // Saving twice appends nothing twice.
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(util::readFile(file).value_or(""), "antes\nde a\nde b\noutra de b");
}

// A history that cannot be written (a full disk) says so, keeps the old file whole, and keeps the
// session's lines for a later save.
TEST(History, ASaveThatFailsIsSaidAndTheOldFileStaysWhole) {
  TempDir d;
  const std::string file = (d.path / "history").string();
  std::ofstream(file) << "um\ndois";
  auto r = Reader::New(file);
  // With the 7 bytes already in the file and a newline, the save needs 8008 bytes, well over the
  // 4096 allowed below.
  r->addHistory(std::string(8000, 'x'));
  {
    solvaren::testing::FileSizeLimit full(4096);
    auto st = r->Close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "saving the input history: write " + file + ": File too large");
  }
  EXPECT_EQ(util::readFile(file).value_or(""), "um\ndois");
  // The limit ended with the block above, so the same Close now succeeds and writes the line that
  // the failed one kept.
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(util::readFile(file).value_or(""), "um\ndois\n" + std::string(8000, 'x'));
}

// A history file that is there but cannot be read is not replaced by this session's lines.
TEST(History, AFileThatCannotBeReadIsNeverReplaced) {
  TempDir d;
  const std::string file = (d.path / "history").string();
  // Opened while nothing is at the path, so the session starts normally and the trouble only
  // appears when it saves.
  auto r = Reader::New(file);
  fs::create_directory(file);  // in the history's place now: not a file this session can read
  r->addHistory("nova");
  auto st = r->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "saving the input history: read " + file + ": not a regular file");
  EXPECT_TRUE(fs::is_directory(file));
}

// A pipe whose read end feeds a LineSource. A write end of -1 means already closed, which keeps
// the destructor from closing the same number twice.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // write may take only part of the data, so the loop goes on from off. It blocks while the
      // pipe is full, which is why long input needs a thread.
      ssize_t n = ::write(fds[1], s.data() + off, s.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void closeWrite() {
    close(fds[1]);
    fds[1] = -1;
  }
};

TEST(LineSource, ReadsLinesDropsAnOverlongOneAndGoesOn) {
  Pipe p;
  LineSource src(p.fds[0]);
  // 70000 bytes are more than a Linux pipe holds by default (65536), so writing them before
  // reading would block forever.
  std::thread writer([&] {
    p.write("first\r\n");
    p.write(std::string(70000, 'x') + "\n");
    p.write("/help\nlast");
    p.closeWrite();
  });
  auto a = src.ReadLine();
  EXPECT_EQ(a.kind, LineSource::Kind::Line);
  EXPECT_EQ(a.text, "first");
  // The overlong line is consumed up to its newline, so the next read starts cleanly at "/help".
  EXPECT_EQ(src.ReadLine().kind, LineSource::Kind::TooLong);
  auto c = src.ReadLine();
  EXPECT_EQ(c.text, "/help");
  auto d = src.ReadLine();
  EXPECT_EQ(d.kind, LineSource::Kind::Line);
  EXPECT_EQ(d.text, "last");
  EXPECT_EQ(src.ReadLine().kind, LineSource::Kind::End);
  // Must come before the end of the test: destroying a thread that was not joined ends the
  // program.
  writer.join();
}

TEST(LineSource, ALineOfExactlyTheLimitIsKept) {
  Pipe p;
  LineSource src(p.fds[0]);
  std::thread writer([&] {
    // Together with its newline the line takes exactly kMaxLine bytes, the longest these tests
    // expect to be kept.
    p.write(std::string(LineSource::kMaxLine - 1, 'y') + "\n");
    p.closeWrite();
  });
  auto a = src.ReadLine();
  EXPECT_EQ(a.kind, LineSource::Kind::Line);
  EXPECT_EQ(a.text.size(), LineSource::kMaxLine - 1);
  writer.join();
}

TEST(LineSource, BytesHandedBackComeBeforeUnreadInput) {
  Pipe p;
  LineSource src(p.fds[0]);
  // Pieces handed back join in the order given, so the second continues the first instead of going
  // in front of it.
  src.PushBack("typed ");
  src.PushBack("ahead\n");
  p.write("next\n");
  p.closeWrite();
  EXPECT_EQ(src.ReadLine().text, "typed ahead");
  EXPECT_EQ(src.ReadLine().text, "next");
}

TEST(KeyStream, WithoutATerminalNoReaderRunsAndNothingIsTaken) {
  Pipe p;
  LineSource src(p.fds[0]);
  InputManager m;
  // Events can be asked for before streaming starts and gives a usable, empty channel.
  auto before = m.Events();
  EXPECT_FALSE(before->tryRecv());
  m.StartStreaming(&src);
  // Starting twice, and stopping twice below, must do no harm.
  m.StartStreaming(&src);
  auto keys = m.Events();
  p.write("\x18keep\n");
  m.StopStreaming();
  m.StopStreaming();
  EXPECT_FALSE(keys->tryRecv());
  // A running reader would have taken bytes from the pipe. The control byte 0x18 (Ctrl+X) is still
  // there, as part of the line.
  EXPECT_EQ(src.ReadLine().text, "\x18keep");
}

}  // namespace
}  // namespace solvaren::input
