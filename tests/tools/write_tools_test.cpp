/*
 * Tests the tools that write, append to and batch-write files, each working inside a temporary
 * sandbox folder. A test prepares files there, runs a tool with JSON parameters, and then compares
 * the message with what is really on disk, including permission bits and leftover temporary files.
 * Missing parameters come back as error values, while failures met during the work come back as a
 * Result with Success false. The append tests also watch memory use, symbolic links, cancellation
 * and file locks, so they rely on POSIX calls.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/files/write_tools.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace solvaren::tools::files {
namespace {

using testing::FileSandbox;
using testing::modeOf;
using testing::run;
using testing::runOk;

TEST(WriteTool, CreatesNestedFoldersAndCountsBytes) {
  FileSandbox sb;
  WriteTool tool;
  Result r = runOk(tool, {{"path", "d/e.txt"}, {"content", "é"}});
  EXPECT_TRUE(r.Success);
  // Bytes are counted, not characters: the single "é" takes 2 bytes in UTF-8.
  EXPECT_EQ(r.Output, "File written: d/e.txt (2 bytes)");
  EXPECT_EQ(sb.read("d/e.txt"), "é");
  EXPECT_EQ(modeOf(sb.path("d")), 0755u);
  EXPECT_EQ(modeOf(sb.path("d/e.txt")), 0644u);
  // The prepared (cleaned) path is the one reported.
  EXPECT_EQ(runOk(tool, {{"path", "d/./x/../f.txt"}, {"content", ""}}).Output, "File written: d/f.txt (0 bytes)");
}

TEST(WriteTool, OverwriteKeepsThePermissionBits) {
  FileSandbox sb;
  sb.write("run.sh", "old");
  ::chmod(sb.path("run.sh").c_str(), 0755);
  WriteTool tool;
  ASSERT_TRUE(runOk(tool, {{"path", "run.sh"}, {"content", "new"}}).Success);
  EXPECT_EQ(sb.read("run.sh"), "new");
  // The mode of the replaced file is carried over; with the 0644 given to new files the script
  // would lose its execute bit.
  EXPECT_EQ(modeOf(sb.path("run.sh")), 0755u);
}

TEST(WriteTool, ExpectedHashGuard) {
  FileSandbox sb;
  sb.write("f.txt", "v1");
  std::string current = util::sha256Hex("v1");
  WriteTool tool;
  // The hash is of the content the caller last read. It matches what is on disk, so the overwrite
  // is allowed.
  EXPECT_TRUE(runOk(tool, {{"path", "f.txt"}, {"content", "v2"}, {"expected_hash", current}}).Success);
  EXPECT_EQ(sb.read("f.txt"), "v2");

  std::string now = util::sha256Hex("v2");
  std::string other = util::sha256Hex("something else");
  struct {
    std::string given;
    // How the refused hash appears in the message: its first 16 characters and "...", or all of it
    // and "..." when it is shorter.
    std::string shown;
  } refused[] = {
      {other, other.substr(0, 16) + "..."},
      {util::toUpper(now), util::toUpper(now).substr(0, 16) + "..."},
      {now.substr(0, 8), now.substr(0, 8) + "..."},
  };
  for (const auto& c : refused) {
    Result r = runOk(tool, {{"path", "f.txt"}, {"content", "v3"}, {"expected_hash", c.given}});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, "File changed since read. Expected hash " + c.shown + " but got " + now.substr(0, 16) +
                           "..." + ". Re-read the file and try again.");
  }
  // None of the three refused writes may have touched the file.
  EXPECT_EQ(sb.read("f.txt"), "v2");
  // Nothing to compare with yet: the write goes ahead.
  EXPECT_TRUE(runOk(tool, {{"path", "new.txt"}, {"content", "x"}, {"expected_hash", other}}).Success);
}

TEST(WriteTool, PathRulesAndUserFolders) {
  FileSandbox sb;
  WriteTool tool;
  Result bad = runOk(tool, {{"path", "a|b.txt"}, {"content", "x"}});
  EXPECT_FALSE(bad.Success);
  // The character is refused by the tool's own rule, even on systems whose file names may contain
  // it.
  EXPECT_EQ(bad.Error, "invalid character '|' in path (Windows)");
  EXPECT_FALSE(sb.exists("a|b.txt"));
  // A relative path that starts with Documents lands in the home folder, not in the working
  // folder, and the message shows the full path so that the move is visible.
  Result docs = runOk(tool, {{"path", "Documents/notes.md"}, {"content", "n"}});
  EXPECT_EQ(docs.Output, "File written: " + sb.home + "/Documents/notes.md (1 bytes)");
  EXPECT_EQ(testing::FileSandbox::slurp(sb.home + "/Documents/notes.md"), "n");
}

TEST(WriteTool, FailuresAreClassifiedForTheModel) {
  FileSandbox sb;
  WriteTool tool;
  sb.write("plain", "x");
  Result underFile = runOk(tool, {{"path", "plain/child.txt"}, {"content", "x"}});
  // The path reported is "plain", the part that stands in the way, not the child that was asked
  // for.
  EXPECT_EQ(underFile.Error, "Error [ERR_NOT_A_DIR]: Path is not a directory\nPath: plain");
  // The folder is given something inside, so the last check shows that a refused write leaves its
  // content in place.
  std::filesystem::create_directories(sb.path("folder/inside"));
  Result onDir = runOk(tool, {{"path", "folder"}, {"content", "x"}});
  EXPECT_EQ(onDir.Error, "Error [ERR_NOT_A_FILE]: Path is a directory, not a file\nPath: folder");
  EXPECT_TRUE(std::filesystem::is_directory(sb.path("folder/inside")));
}

TEST(WriteTool, MissingParametersAreErrorValues) {
  FileSandbox sb;
  WriteTool tool;
  EXPECT_EQ(run(tool, {{"content", "x"}}).error().message, "path is required");
  // An empty path counts as missing, whereas empty content is valid and writes a file of 0 bytes.
  // Content of another type, such as 5, is treated as absent.
  EXPECT_EQ(run(tool, {{"path", ""}, {"content", "x"}}).error().message, "path is required");
  EXPECT_EQ(run(tool, {{"path", "a.txt"}}).error().message, "content is required");
  EXPECT_EQ(run(tool, {{"path", "a.txt"}, {"content", 5}}).error().message, "content is required");
  // With null parameters both values are missing, and the path is the one reported because it is
  // checked first.
  EXPECT_EQ(run(tool, nullptr).error().message, "path is required");
  EXPECT_FALSE(sb.exists("a.txt"));
}

TEST(AppendTool, CreatesThenAppendsWithoutSeparator) {
  FileSandbox sb;
  AppendTool tool;
  EXPECT_EQ(runOk(tool, {{"path", "log/a.txt"}, {"content", "a"}}).Output, "Appended 1 bytes to log/a.txt");
  EXPECT_EQ(runOk(tool, {{"path", "log/a.txt"}, {"content", "b"}}).Output, "Appended 1 bytes to log/a.txt");
  // Nothing is put between the two pieces, not even a line break; a caller who wants one must
  // include it in the content.
  EXPECT_EQ(sb.read("log/a.txt"), "ab");
  ::chmod(sb.path("log/a.txt").c_str(), 0600);
  // The append must keep the narrowed 0600, so a private log does not become readable to others.
  ASSERT_TRUE(runOk(tool, {{"path", "log/a.txt"}, {"content", "c"}}).Success);
  EXPECT_EQ(modeOf(sb.path("log/a.txt")), 0600u);
  EXPECT_EQ(run(tool, {{"path", "x"}}).error().message, "content is required");
  EXPECT_EQ(runOk(tool, {{"path", "a?"}, {"content", "x"}}).Error, "invalid character '?' in path (Windows)");
  std::filesystem::create_directory(sb.path("dir"));
  EXPECT_TRUE(runOk(tool, {{"path", "dir"}, {"content", "x"}}).Error.starts_with("Error [ERR_NOT_A_FILE]"));
}

// The peak resident size of this process in KiB (VmHWM), after resetting it to the present size
// when reset is set; nullopt where the system offers neither.
std::optional<long> peakResidentKiB(bool reset) {
  // On Linux, writing "5" to clear_refs resets the peak to the present size. Without that, an
  // earlier and larger peak would hide whatever the append adds.
  if (reset) {
    std::ofstream clear("/proc/self/clear_refs");
    // The flush sends the write out now, so a refusal by the kernel shows up in this test and not
    // later, when the stream closes.
    if (!(clear << "5" << std::flush)) return std::nullopt;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "VmHWM:" has 6 characters. stol skips the blanks after it and stops at the unit, so "VmHWM:
    // 5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

TEST(AppendTool, StreamsTheOldContentInsteadOfHoldingIt) {
  FileSandbox sb;
  AppendTool tool;
  // 128 MiB, four times the growth allowed below, so a tool that held the whole file could not
  // pass.
  constexpr off_t kSize = off_t{128} << 20;
  std::ofstream(sb.path("big.bin")) << "head";
  // The file is grown by its length alone: it reads as zeros after "head", and the test never
  // holds that much data itself.
  std::filesystem::resize_file(sb.path("big.bin"), kSize);
  ::chmod(sb.path("big.bin").c_str(), 0640);
  auto before = peakResidentKiB(true);
  if (!before) GTEST_SKIP() << "no peak resident size to read here";
  EXPECT_EQ(runOk(tool, {{"path", "big.bin"}, {"content", "!"}}).Output, "Appended 1 bytes to big.bin");
  // Read without a reset, so the figure covers the highest point reached during the append and not
  // just the size after it.
  long grownKiB = *peakResidentKiB(false) - *before;
  // Holding the file would take 128 MiB at least; streaming it takes a few buffers.
  EXPECT_LT(grownKiB, 32 * 1024) << "the append held the file in memory";
  EXPECT_EQ(std::filesystem::file_size(sb.path("big.bin")), static_cast<uintmax_t>(kSize) + 1);
  EXPECT_EQ(modeOf(sb.path("big.bin")), 0640u);
  std::ifstream in(sb.path("big.bin"), std::ios::binary);
  char head[4];
  in.read(head, 4);
  EXPECT_EQ(std::string(head, 4), "head");
  // Reading from the last old byte takes in the seam: one zero from the old content, then the
  // appended "!".
  in.seekg(kSize - 1);
  char tail[2];
  in.read(tail, 2);
  // The length is passed because a plain C string would end at its leading zero byte and compare
  // as empty.
  EXPECT_EQ(std::string(tail, 2), std::string("\0!", 2));
  // No temporary sibling is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(sb.dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AppendTool, RefusesALinkAndStopsWhenTheCallEnds) {
  FileSandbox sb;
  AppendTool tool;
  sb.write("real.log", "one\n");
  // The target is relative and is resolved from the link's own folder, so it leads to real.log
  // beside it.
  std::filesystem::create_symlink("real.log", sb.path("link.log"));
  // The engine hands the tool the place a link leads to; a link still there was swapped in.
  EXPECT_EQ(runOk(tool, {{"path", "link.log"}, {"content", "two\n"}}).Error,
            "Error [ERR_UNKNOWN]: open link.log: too many levels of symbolic links\nPath: link.log");
  EXPECT_EQ(sb.read("real.log"), "one\n");
  // The link must still be a link: replacing it with a regular file would also have left real.log
  // unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(sb.path("link.log")));
  // A call that has already ended changes nothing.
  sb.write("big.log", std::string(4 << 20, 'a'));
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancel();
  auto r = tool.Execute(ctx, {{"path", "big.log"}, {"content", "b"}});
  // A cancelled call is a failed Result, not an error value, so r itself must hold one.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_NE(r->Error.find("context canceled"), std::string::npos) << r->Error;
  EXPECT_EQ(std::filesystem::file_size(sb.path("big.log")), 4u << 20);
}

// An append interrupted by a crash leaves a full copy of the file beside it; the next append of
// that file removes it, and leaves a copy a live writer still holds.
TEST(AppendTool, LeftoversOfAnInterruptedAppendGoAtTheNextOne) {
  FileSandbox sb;
  AppendTool tool;
  sb.write("notes.log", "one\n");
  sb.write(".notes.log.tmp-0a1b2c3d4e", "one\nhalf");
  sb.write(".notes.log.tmp-heldheldhe", "in progress");
  // A flock lock belongs to the open file description, not to the process. The tool's own open of
  // this copy therefore meets the lock, although the test and the tool run in the same process.
  int held = ::open(sb.path(".notes.log.tmp-heldheldhe").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(runOk(tool, {{"path", "notes.log"}, {"content", "two\n"}}).Output, "Appended 4 bytes to notes.log");
  EXPECT_EQ(sb.read("notes.log"), "one\ntwo\n");
  EXPECT_FALSE(sb.exists(".notes.log.tmp-0a1b2c3d4e"));
  // This copy survives only because of the lock, since its name has the same form as the one
  // removed. The lock must be held until the checks are done, so the descriptor is closed last.
  EXPECT_TRUE(sb.exists(".notes.log.tmp-heldheldhe"));
  ::close(held);
}

TEST(BatchWriteTool, WritesWhatItCanAndListsEachOutcome) {
  FileSandbox sb;
  BatchWriteTool tool;
  util::Json files = util::Json::array();
  files.push_back({{"path", "a/one.txt"}, {"content", "1"}});
  // The entry without content sits between two good ones, to show that a bad entry does not stop
  // those after it.
  files.push_back({{"path", "a/two.txt"}});
  files.push_back({{"path", "~/three.txt"}, {"content", "3"}});
  Result r = runOk(tool, {{"files", files}});
  EXPECT_FALSE(r.Success);
  // A partly failed batch has Success false but an empty Error. The account of what was and was
  // not written is in Output, which a caller must read in both cases.
  EXPECT_EQ(r.Error, "");
  // Entries are numbered from zero, so the second one is file[1]. The "~" is replaced by the home
  // folder and shown in full.
  EXPECT_EQ(r.Output, "Created 2 files:\n  ✓ a/one.txt\n  ✓ " + sb.home +
                          "/three.txt\n\nErrors (1):\n  ✗ file[1]: content is required\n");
  EXPECT_EQ(sb.read("a/one.txt"), "1");
  EXPECT_FALSE(sb.exists("a/two.txt"));

  sb.write("blocker", "x");
  util::Json bad = util::Json::array();
  bad.push_back("not an object");
  bad.push_back({{"content", "x"}});
  bad.push_back({{"path", "blocker/f.txt"}, {"content", "x"}});
  Result all = runOk(tool, {{"files", bad}});
  // With nothing written the "Created" heading is left out and the text starts with the blank line
  // before the errors. An entry that has a usable path is named by it, the others by their
  // position.
  EXPECT_EQ(all.Output, "\nErrors (3):\n  ✗ file[0]: invalid format\n  ✗ file[1]: path is required\n  ✗ "
                        "blocker/f.txt: mkdir blocker: not a directory\n");
  // An empty array is refused like a missing one, so a batch with nothing to do is not reported as
  // done.
  EXPECT_EQ(run(tool, {{"files", util::Json::array()}}).error().message, "files array is required");
  EXPECT_EQ(run(tool, {{"files", "a"}}).error().message, "files array is required");
}

}  // namespace
}  // namespace solvaren::tools::files
