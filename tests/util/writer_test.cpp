/*
 * Checks that writing a file either succeeds whole or leaves the old content, with no temporary
 * file behind. Write faults are switched on for one folder by a scope object, and a limit on file
 * size causes a real failure. After each attempt the tests read the target again, check the error
 * text and list the folder. Replacement, streamed copies and appended records are covered, as are
 * cancellation and file modes.
 */
#include "util/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/project_fs.h"

namespace solvaren::util {
namespace {

using testing::ScratchDir;

// A directory iterator has no fixed order, so the names are sorted for comparison. Hidden files
// are included, so a leftover temporary file would show under any name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every route of the writer under every fault: the old file whole, the failure in words naming
// the file, no temporary file left.
TEST(Writer, EachFaultLeavesTheOldFileWholeAndSaysWhy) {
  struct Row {
    WriteFault fault;
    const char* said;
  };
  const Row faults[] = {
      {WriteFault::NoSpace, "No space left on device"},
      {WriteFault::ReadOnly, "Read-only file system"},
      {WriteFault::Rename, "Input/output error"},
  };
  struct Route {
    const char* name;
    // Writes "f" in dir. Only the streamed copy reads source, and the other routes ignore it.
    std::function<Status(const std::string& dir, const std::string& source)> write;
    bool renames;  // a record is appended, never renamed
  };
  const std::vector<Route> routes = {
      {"atomicWrite", [](const std::string& dir, const std::string&) { return atomicWrite(dir + "/f", "new text"); },
       true},
      {"writeProjectFile",
       [](const std::string& dir, const std::string&) { return writeProjectFile(dir, "f", "new text", 0644); }, true},
      {"streamed copy",
       [](const std::string& dir, const std::string& source) {
         DirFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         DirFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
         // The callback fills a sink, and its status decides whether the new content takes the
         // place of "f".
         return replaceFileAt(folder.get(), dir, "f", [&](WriteSink& out) {
           return out.copyFrom(in.get(), source, Context::background());
         });
       },
       true},
      {"appendProjectFile",
       [](const std::string& dir, const std::string&) { return appendProjectFile(dir, "f", "new record\n", 0600); },
       false},
  };
  for (const auto& route : routes) {
    for (const auto& row : faults) {
      SCOPED_TRACE(std::string(route.name) + " / " + row.said);
      // Each of the twelve pairings starts in a new folder, so nothing left by one can reach the
      // next.
      ScratchDir d;
      d.write("store/f", "old text\n");
      d.write("source", std::string(300000, 's'));
      // Declared after the two writes, so the set-up is not hit. The source lies outside "store",
      // which keeps it clear of the fault and out of the listing.
      WriteFaultScope fault(d / "store", row.fault);
      auto st = route.write(d / "store", d / "source");
      if (!route.renames && row.fault == WriteFault::Rename) {
        // Nothing to rename: the record lands.
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(d.read("store/f"), "old text\nnew record\n");
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message.find(d / "store/f"), std::string::npos) << st.error().message;
      EXPECT_NE(st.error().message.find(row.said), std::string::npos) << st.error().message;
      EXPECT_EQ(d.read("store/f"), "old text\n");
      EXPECT_EQ(entries(d / "store"), std::vector<std::string>{"f"});
    }
  }
}

TEST(Writer, AFaultReachesOnlyItsFolderAndEndsWithItsScope) {
  ScratchDir d;
  d.mkdir("full");
  d.mkdir("fuller");  // a sibling whose name starts the same is another folder
  {
    WriteFaultScope fault(d / "full", WriteFault::NoSpace);
    EXPECT_FALSE(atomicWrite(d / "full/a", "x"));
    EXPECT_FALSE(atomicWrite(d / "full/deeper/../a", "x"));
    // Matching by text prefix alone would catch "fuller" as well, so the match must end at a
    // folder boundary.
    EXPECT_TRUE(atomicWrite(d / "fuller/a", "x"));
  }
  EXPECT_TRUE(atomicWrite(d / "full/a", "x"));
  EXPECT_EQ(d.read("full/a"), "x");
}

TEST(Writer, AStreamedCopyThatIsCancelledLeavesTheTargetAsItWas) {
  ScratchDir d;
  d.write("dst", "the old 26 bytes of dst...");
  d.write("src", std::string(3 << 20, 'c'));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  DirFd folder(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DirFd in(::open((d / "src").c_str(), O_RDONLY | O_CLOEXEC));
  // The captures are spelled out as references because ctx and cancel are structured bindings,
  // which not every compiler lets a lambda capture by default.
  auto st = replaceFileAt(folder.get(), d.path, "dst", [&, &cancel = cancel, &ctx = ctx](WriteSink& out) -> Status {
    // Part of the copy is in when the user stops it.
    if (auto part = out.write(std::string(1 << 20, 'c')); !part) return part;
    cancel();
    // One of the three megabytes is already in the sink when the context ends, so the partly
    // written data must be thrown away.
    return out.copyFrom(in.get(), d / "src", ctx);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorCode::Canceled)) << st.error().message;
  // The message names the source and the reading step, since the copy stopped there and not while
  // writing dst.
  EXPECT_EQ(st.error().message, "read " + (d / "src") + ": context canceled");
  EXPECT_EQ(d.read("dst"), "the old 26 bytes of dst...");
  EXPECT_EQ(entries(d.path), (std::vector<std::string>{"dst", "src"}));
}

TEST(Writer, ReplacementKeepsOrSetsTheModeAndNeverReplacesWhenAskedNotTo) {
  ScratchDir d;
  d.write("kept", "x");
  ::chmod((d / "kept").c_str(), 0640);
  ASSERT_TRUE(atomicWrite(d / "kept", "y"));
  // No mode was passed, so the replacement takes over the 0640 of the file it replaces.
  EXPECT_EQ(d.mode("kept"), 0640u);
  ASSERT_TRUE(atomicWrite(d / "set", "y", 0600));
  EXPECT_EQ(d.mode("set"), 0600u);
  // The last argument forbids replacing. The call must fail with Exists and leave "y" in place.
  auto again = createAtomically(d / "kept", "z", 0600, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorCode::Exists));
  EXPECT_EQ(d.read("kept"), "y");
  EXPECT_EQ(entries(d.path), (std::vector<std::string>{"kept", "set"}));
}

// A real failure part-way through a record (the file may grow no further), not an injected one.
TEST(Writer, ARecordThatCannotBeWrittenWholeIsCutBackAndTheNextOneLands) {
  ScratchDir d;
  auto file = RecordFile::openBelow(d.path, "log.jsonl", 0600);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(file->append("{\"n\":1}\n"));
  {
    testing::FileSizeLimit limit(4096);
    // The first record takes 8 bytes, so 4088 remain under the limit for a record of 8017. Part of
    // it can land before the write fails.
    auto st = file->append("{\"n\":2,\"pad\":\"" + std::string(8000, 'p') + "\"}\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "write " + (d / "log.jsonl") + ": File too large");
  }
  ASSERT_TRUE(file->append("{\"n\":3}\n"));
  // Without the cut, the third record would follow a broken half line and both would be unreadable
  // as JSON lines.
  EXPECT_EQ(d.read("log.jsonl"), "{\"n\":1}\n{\"n\":3}\n");
  EXPECT_TRUE(file->close());
  // A second close must report an error, because closing the same descriptor number again could
  // hit a file opened since.
  auto twice = file->close();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "close " + (d / "log.jsonl") + ": file already closed");
}

TEST(Writer, ARecordFileIsNeverALinkOrSomethingElse) {
  ScratchDir d;
  d.write("target", "keep");
  std::filesystem::create_symlink(d / "target", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(RecordFile::openBelow(d.path, "link", 0600));
  // With a reader there the open itself would succeed: the file's kind refuses it.
  DirFd reader(::open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // The pipe's reader was opened with O_NONBLOCK, because a plain read-only open would wait for a
  // writer that has not come yet.
  auto fifo = RecordFile::openBelow(d.path, "fifo", 0600);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "open " + (d / "fifo") + ": not a regular file");
  // The refused link must not have been followed, so the file behind it is unchanged.
  EXPECT_EQ(d.read("target"), "keep");
}

}  // namespace
}  // namespace solvaren::util
