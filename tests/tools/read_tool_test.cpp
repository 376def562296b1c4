#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/files/line_scan.h"
#include "tools/files/read_tool.h"
#include "util/strings.h"

namespace solvaren::tools::files {
namespace {

using testing::FileSandbox;
using testing::run;
using testing::runOk;

std::string numbered(int from, int to, const std::string& suffix = "") {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("line {}{}\n", i, suffix);
  return s;
}

std::string joinedLines(int from, int to) {
  std::string s = numbered(from, to);
  s.pop_back();
  return s;
}

class ReadToolTest : public ::testing::Test {
 protected:
  FileSandbox sb;
  SmartReadTool tool;
};

TEST_F(ReadToolTest, SmallFileWholeWithoutHeader) {
  sb.write("ten.txt", numbered(1, 10));
  Result r = runOk(tool, {{"path", "ten.txt"}});
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, joinedLines(1, 10));
}

TEST_F(ReadToolTest, LongFileShowsWindowHeaderAndContinuation) {
  sb.write("big.txt", numbered(1, 5000));
  Result first = runOk(tool, {{"path", "big.txt"}});
  EXPECT_EQ(first.Output, "[Showing lines 1-2000 of 5000 total]\n" + joinedLines(1, 2000) +
                              "\n[... 3000 more lines. Use offset=2000 to continue]");
  Result second = runOk(tool, {{"path", "big.txt"}, {"offset", 2000}});
  EXPECT_EQ(second.Output, "[Showing lines 2001-4000 of 5000 total]\n" + joinedLines(2001, 4000) +
                               "\n[... 1000 more lines. Use offset=4000 to continue]");
  Result tail = runOk(tool, {{"path", "big.txt"}, {"offset", 4990.7}, {"limit", 5}});
  EXPECT_EQ(tail.Output, "[Showing lines 4991-4995 of 5000 total]\n" + joinedLines(4991, 4995) +
                             "\n[... 5 more lines. Use offset=4995 to continue]");
}

TEST_F(ReadToolTest, OffsetPastTheEndGivesOnlyTheHeader) {
  sb.write("five.txt", numbered(1, 5));
  EXPECT_EQ(runOk(tool, {{"path", "five.txt"}, {"offset", 10}}).Output, "[Showing lines 11-10 of 5 total]\n");
}

TEST_F(ReadToolTest, ByteCapStopsAtTheLineThatCrossesIt) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += std::string(500, static_cast<char>('a' + i % 26)) + "\n";
  sb.write("wide.txt", body);
  std::vector<std::string> lines = util::split(body, "\n");

  Result r = runOk(tool, {{"path", "wide.txt"}});
  std::vector<std::string> shown(lines.begin(), lines.begin() + 598);
  EXPECT_EQ(r.Output, util::join(shown, "\n") +
                          "\n\n[Read capped at 300000 chars (MaxReadChars). Read 598 complete lines so far. For the "
                          "rest, call Read again with offset=598, or use Grep/Tail if you only need a slice.]");

  Result from100 = runOk(tool, {{"path", "wide.txt"}, {"offset", 100}});
  EXPECT_TRUE(from100.Output.starts_with("[Showing lines 101-698 of 699 total]\n" + lines[100] + "\n"));
  EXPECT_TRUE(from100.Output.ends_with("with offset=698, or use Grep/Tail if you only need a slice.]\n"
                                       "[... 1 more lines. Use offset=698 to continue]"));
}

TEST_F(ReadToolTest, CarriageReturnsDroppedAndFinalLineWithoutBreakCounts) {
  sb.write("crlf.txt", "a\r\nb\r\nc");
  EXPECT_EQ(runOk(tool, {{"path", "crlf.txt"}}).Output, "a\nb\nc");
  sb.write("empty.txt", "");
  EXPECT_EQ(runOk(tool, {{"path", "empty.txt"}, {"offset", 1}}).Output, "[Showing lines 2-1 of 0 total]\n");
}

TEST_F(ReadToolTest, NegativeLimitCollectsNothing) {
  sb.write("f.txt", numbered(1, 3));
  Result r = runOk(tool, {{"path", "f.txt"}, {"limit", -1}});
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "");
}

TEST_F(ReadToolTest, OverlongLineFailsAnywhereInTheFile) {
  std::string longLine(2 << 20, 'x');
  sb.write("head.txt", longLine + "\nshort\n");
  Result r = runOk(tool, {{"path", "head.txt"}});
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Error.find("longer than the 1048576 bytes"), std::string::npos) << r.Error;
  // Past the window the file is still read to its end, so a late long line fails as well.
  sb.write("late.txt", numbered(1, 3) + longLine + "\n");
  EXPECT_FALSE(runOk(tool, {{"path", "late.txt"}, {"limit", 1}}).Success);
  // Just under the limit is a line like any other.
  sb.write("edge.txt", std::string((1 << 20) - 1, 'y') + "\nz");
  Result edge = runOk(tool, {{"path", "edge.txt"}, {"offset", 1}});
  EXPECT_EQ(edge.Output, "[Showing lines 2-2 of 2 total]\nz");
}

TEST_F(ReadToolTest, LargeFilesAreCountedToTheirEnd) {
  // Large enough that the lines past the window are counted by several readers.
  std::string line(99, 'q');
  line += '\n';
  std::string body;
  body.reserve(250000 * 100 + 10);
  for (int i = 0; i < 250000; ++i) body += line;
  body += "tail without break";
  sb.write("large.txt", body);
  Result r = runOk(tool, {{"path", "large.txt"}, {"limit", 1}});
  EXPECT_EQ(r.Output, "[Showing lines 1-1 of 250001 total]\n" + std::string(99, 'q') +
                          "\n[... 250000 more lines. Use offset=1 to continue]");
  // A too-long line deep in that stretch still fails the call.
  body.replace(body.size() / 2, 3 << 20, std::string(3 << 20, 'L'));
  sb.write("large.txt", body);
  Result bad = runOk(tool, {{"path", "large.txt"}, {"limit", 1}});
  EXPECT_FALSE(bad.Success);
  EXPECT_NE(bad.Error.find("longer than"), std::string::npos) << bad.Error;
}

// A file of `lines` lines of 99 "q" each, where the lines named in `wide` are `bytes` long
// instead; the last line ends without a break when `lastBreak` is false.
std::string qLines(int lines, std::map<int, size_t> wide, bool lastBreak = true) {
  std::string s;
  s.reserve(static_cast<size_t>(lines) * 100 + (16u << 20));
  for (int i = 1; i <= lines; ++i) {
    auto w = wide.find(i);
    s.append(w == wide.end() ? 99 : w->second, 'q');
    if (i < lines || lastBreak) s += '\n';
  }
  return s;
}

TEST(CountByte, CountsEveryMatchAtEveryLengthAndAlignment) {
  // Lengths around the counting's block sizes, every byte a match or every 7th one, and the
  // same from an odd start.
  std::string all(300000, '\n');
  std::string some(300000, 'x');
  for (size_t i = 0; i < some.size(); i += 7) some[i] = '\n';
  for (size_t n : {0, 1, 15, 16, 31, 32, 63, 64, 65, 4079, 4080, 4081, 16319, 16320, 16321, 32641, 262144, 299999}) {
    for (size_t start : {0, 1}) {
      EXPECT_EQ(countByte(all.data() + start, n, '\n'), n) << n << " from " << start;
      size_t want = static_cast<size_t>(std::count(some.begin() + start, some.begin() + start + n, '\n'));
      EXPECT_EQ(countByte(some.data() + start, n, '\n'), want) << n << " from " << start;
    }
  }
}

TEST_F(ReadToolTest, LargeFilesGiveTheSameAnswerWhereverTheirLinesFall) {
  // About 22 MB, so the lines past the first are counted by several readers, each taking a few
  // megabytes at a time; a line of a megabyte or more crosses from one reader's part into the next.
  constexpr int kLines = 220000;
  constexpr size_t kLimit = 1 << 20;
  const std::string tooLong = " is longer than the 1048576 bytes a line may have";
  const std::string fine = "[Showing lines 1-1 of {} total]\n" + std::string(99, 'q') +
                           "\n[... {} more lines. Use offset=1 to continue]";
  struct Case {
    const char* name;
    std::map<int, size_t> wide;
    bool lastBreak;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"limit-long line across the first parts", {{41001, kLimit}}, true, "line 41001 of f.txt" + tooLong},
      {"one byte shorter, same place", {{41001, kLimit - 1}}, true, fmt::format(fmt::runtime(fine), kLines, kLines - 1)},
      {"five megabytes without a break", {{30001, 5 * kLimit}}, true, "line 30001 of f.txt" + tooLong},
      {"the first of two too-long lines", {{10001, kLimit}, {180001, 2 * kLimit}}, true, "line 10001 of f.txt" + tooLong},
      {"a later one only", {{180001, 2 * kLimit}}, true, "line 180001 of f.txt" + tooLong},
      {"the line after the window", {{2, kLimit + 7}}, true, "line 2 of f.txt" + tooLong},
      {"too long and last, without a break", {{kLines, kLimit}}, false, fmt::format("line {} of f.txt", kLines) + tooLong},
      {"short and last, without a break", {{kLines, 3}}, false, fmt::format(fmt::runtime(fine), kLines, kLines - 1)},
      {"one byte short and last, without a break", {{kLines, kLimit - 1}}, false,
       fmt::format(fmt::runtime(fine), kLines, kLines - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.write("f.txt", qLines(kLines, c.wide, c.lastBreak));
    Result r = runOk(tool, {{"path", "f.txt"}, {"limit", 1}});
    EXPECT_EQ(r.Success ? r.Output : r.Error, c.want);
  }
  sb.write("empty.txt", "");
  Result empty = runOk(tool, {{"path", "empty.txt"}, {"limit", 1}});
  EXPECT_TRUE(empty.Success);
  EXPECT_EQ(empty.Output, "");
}

TEST_F(ReadToolTest, CancellingStopsTheCountOfALargeFile) {
  sb.write("f.txt", qLines(220000, {}));
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  cancel();
  auto r = tool.Execute(ctx, {{"path", "f.txt"}, {"limit", 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "read f.txt: context canceled");
}

// Large files read at the same moment, round after round: one count at a time has the kept
// readers, the others start their own, and every answer has its own file's count.
TEST_F(ReadToolTest, LargeFilesCountedAtOnceEachGetTheirOwnCount) {
  constexpr int kFiles = 4;
  for (int f = 0; f < kFiles; ++f) sb.write(fmt::format("f{}.txt", f), qLines(180000 + 1000 * f, {}));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> outs(kFiles);
    {
      std::vector<std::jthread> readers;
      for (int f = 0; f < kFiles; ++f) {
        readers.emplace_back([&, f] {
          // A file written again is counted again (its kept count no longer matches).
          sb.write(fmt::format("f{}.txt", f), qLines(180000 + 1000 * f, {}));
          SmartReadTool own;
          outs[f] = runOk(own, {{"path", fmt::format("f{}.txt", f)}, {"limit", 1}}).Output;
        });
      }
    }
    for (int f = 0; f < kFiles; ++f) {
      const int total = 180000 + 1000 * f;
      EXPECT_EQ(outs[f], fmt::format("[Showing lines 1-1 of {} total]\n{}\n[... {} more lines. Use offset=1 to continue]",
                                     total, std::string(99, 'q'), total - 1))
          << "round " << round << ", file " << f;
    }
  }
}

// Counts that want more readers than the process has started so far (a larger file after a
// smaller one) and fewer again: each count is its own file's, whichever readers joined it.
TEST_F(ReadToolTest, CountsOfGrowingAndShrinkingFilesInTurnAreEachExact) {
  for (int lines : {180000, 420000, 180000, 420000, 60000}) {
    sb.write("f.txt", qLines(lines, {}));
    EXPECT_EQ(runOk(tool, {{"path", "f.txt"}, {"limit", 1}}).Output,
              fmt::format("[Showing lines 1-1 of {} total]\n{}\n[... {} more lines. Use offset=1 to continue]",
                          lines, std::string(99, 'q'), lines - 1))
        << lines << " lines";
  }
}

TEST_F(ReadToolTest, AFileCutAndRefilledWhileCountedGivesACountItHadAtSomePoint) {
  // The second half is cut off and written back again and again while the file is read: every
  // answer counts the first half and at most all of the lines, never a line too many.
  constexpr int kLines = 200000;
  const std::string whole = qLines(kLines, {});
  sb.write("f.txt", whole);
  const size_t half = whole.size() / 2;
  // Stopped and joined when the test ends, however it ends.
  std::jthread writer([&](std::stop_token stop) {
    int fd = ::open(sb.path("f.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    while (!stop.stop_requested()) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(half)), 0);
      ASSERT_EQ(::pwrite(fd, whole.data() + half, whole.size() - half, static_cast<off_t>(half)),
                static_cast<ssize_t>(whole.size() - half));
    }
    ::close(fd);
  });
  for (int i = 0; i < 8; ++i) {
    Result r = runOk(tool, {{"path", "f.txt"}, {"limit", 1}});
    ASSERT_TRUE(r.Success) << r.Error;
    int total = 0;
    std::string head = "[Showing lines 1-1 of ";
    ASSERT_TRUE(r.Output.starts_with(head)) << r.Output.substr(0, 80);
    ASSERT_EQ(std::sscanf(r.Output.c_str() + head.size(), "%d total]", &total), 1);
    EXPECT_GE(total, kLines / 2);
    EXPECT_LE(total, kLines);
    EXPECT_EQ(r.Output, fmt::format("[Showing lines 1-1 of {} total]\n{}\n[... {} more lines. Use offset=1 to continue]",
                                    total, std::string(99, 'q'), total - 1));
  }
}

TEST_F(ReadToolTest, BinaryBytesComeBackAsTheyAre) {
  std::string bin("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  sb.write("img.png", bin);
  Result r = runOk(tool, {{"path", "img.png"}});
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, std::string("\x89PNG\n\x1a\n\0\0\0\rIHDR", 15));
}

TEST_F(ReadToolTest, MissingPathFolderAndBadParameters) {
  auto noPath = run(tool, {{"offset", 3}});
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().message, "path is required");
  EXPECT_EQ(run(tool, {{"path", 7}}).error().message, "path is required");
  EXPECT_EQ(runOk(tool, {{"path", "nope.txt"}}).Error, "File not found: nope.txt");
  std::filesystem::create_directory(sb.path("sub"));
  EXPECT_EQ(runOk(tool, {{"path", "sub"}}).Error, "Path is a directory: sub");
  // A mistyped offset counts as absent.
  sb.write("f.txt", "a\nb\n");
  EXPECT_EQ(runOk(tool, {{"path", "f.txt"}, {"offset", "1"}}).Output, "a\nb");
}

TEST_F(ReadToolTest, DevicesThatNeverEndAreRefused) {
  EXPECT_EQ(runOk(tool, {{"path", "/dev/urandom"}}).Error, "Not a regular file: /dev/urandom");
  EXPECT_EQ(runOk(tool, {{"path", "/dev/zero"}}).Error, "Not a regular file: /dev/zero");
}

TEST_F(ReadToolTest, HomeShorthand) {
  std::filesystem::create_directories(sb.home + "/n");
  std::ofstream(sb.home + "/n/a.txt") << "home text\n";
  EXPECT_EQ(runOk(tool, {{"path", "~/n/a.txt"}}).Output, "home text");
}

TEST_F(ReadToolTest, OfficeDocumentsAreRefusedWithConverterGuidance) {
  sb.write("docs/Report.DOCX", "PK\x03\x04");
  Result none = runOk(tool, {{"path", "docs/Report.DOCX"}});
  EXPECT_FALSE(none.Success);
  EXPECT_EQ(none.Error,
            "Read bloqueado para .docx: esse formato é binário e leria bytes crus. A skill de conversão não está "
            "instalada neste workspace. Peça ao usuário para rodar:\n  /skill install-group docs\nIsso instala "
            "docx_skill, excel_skill, ppt_skill e pdf_skill. Em seguida use Execute com o script <fmt>_to_md.py "
            "para gerar um .md e dê Read nele.");

  std::string script = sb.dir + "/.solvaren/skills/docx_skill/scripts/docx_to_md.py";
  sb.write(".solvaren/skills/docx_skill/scripts/docx_to_md.py", "print()");
  Result found = runOk(tool, {{"path", "docs/Report.DOCX"}});
  EXPECT_EQ(found.Error, "Read bloqueado para .docx: esse formato é binário e leria bytes crus. Converta para "
                         "Markdown via skill do grupo docs:\n  Execute: python " +
                             script + " \"docs/Report.DOCX\" /tmp/out.md\nDepois chame Read em /tmp/out.md.");

  EXPECT_EQ(runOk(tool, {{"path", "x.docx"}}).Error, "File not found: x.docx");
  EXPECT_EQ(officeReadGuidance("a.pdf.txt"), "");
  EXPECT_EQ(officeReadGuidance("dir.pdf/notes"), "");
  EXPECT_NE(officeReadGuidance("slides.PPTX"), "");
}

// A kept count is used only for the file exactly as it was counted, and only when the file had
// settled before the count began (a change in the same instant could otherwise go unseen).
TEST(LineCounts, AKeptCountServesOnlyTheUnchangedSettledFile) {
  LineCounts counts;
  const LineCounts::Identity id{1, 42, 1000, 5'000'000'000, 5'000'000'000};
  const util::WallTime settled = util::WallTime(std::chrono::seconds(5)) + std::chrono::seconds(3);
  counts.keep(id, 77, settled);
  EXPECT_EQ(counts.find(id), std::optional<size_t>(77));
  struct Changed {
    const char* what;
    LineCounts::Identity id;
  };
  for (const Changed& c : {Changed{"size", {1, 42, 1001, 5'000'000'000, 5'000'000'000}},
                           Changed{"mtime", {1, 42, 1000, 5'000'000'001, 5'000'000'000}},
                           Changed{"ctime", {1, 42, 1000, 5'000'000'000, 9'000'000'000}},
                           Changed{"inode", {1, 43, 1000, 5'000'000'000, 5'000'000'000}},
                           Changed{"device", {2, 42, 1000, 5'000'000'000, 5'000'000'000}}})
    EXPECT_FALSE(counts.find(c.id)) << c.what;

  // Changed less than the settling time before counting began: not kept.
  const LineCounts::Identity fresh{1, 50, 10, 7'000'000'000, 7'000'000'000};
  counts.keep(fresh, 3, util::WallTime(std::chrono::seconds(8)));
  EXPECT_FALSE(counts.find(fresh));
  // A new count of the same file replaces the old one.
  const LineCounts::Identity grown{1, 42, 2000, 6'000'000'000, 6'000'000'000};
  counts.keep(grown, 150, settled + std::chrono::seconds(10));
  EXPECT_EQ(counts.find(grown), std::optional<size_t>(150));
  EXPECT_FALSE(counts.find(id));
}

// Every read of the tool shares the process's counts, from whatever thread it runs on.
TEST(LineCounts, ThreadsKeepingAndFindingAtOnceLoseNoCount) {
  LineCounts counts;
  const util::WallTime counted = util::WallTime(std::chrono::seconds(100));
  constexpr int kThreads = 8;
  const int perThread = static_cast<int>(LineCounts::kKept) / kThreads;  // all fit: none leaves
  auto idOf = [](int t, int i, int round) {
    return LineCounts::Identity{1, static_cast<ino_t>(1000 * t + i), round, 1'000'000'000, 1'000'000'000};
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < 50; ++round) {
          for (int i = 0; i < perThread; ++i) {
            counts.keep(idOf(t, i, round), static_cast<size_t>(round * 100 + i), counted);
            EXPECT_EQ(counts.find(idOf(t, i, round)), std::optional<size_t>(round * 100 + i)) << t << " " << i;
          }
        }
      });
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < perThread; ++i) {
      EXPECT_EQ(counts.find(idOf(t, i, 49)), std::optional<size_t>(4900 + i)) << t << " " << i;
      EXPECT_FALSE(counts.find(idOf(t, i, 48))) << t << " " << i;
    }
  }
}

TEST_F(ReadToolTest, AFileChangedBetweenTwoReadsIsCountedAnew) {
  sb.write("grows.txt", numbered(1, 2500));
  EXPECT_EQ(runOk(tool, {{"path", "grows.txt"}}).Output.substr(0, 34), "[Showing lines 1-2000 of 2500 tota");
  sb.write("grows.txt", numbered(1, 2600));
  EXPECT_EQ(runOk(tool, {{"path", "grows.txt"}}).Output.substr(0, 34), "[Showing lines 1-2000 of 2600 tota");
}

}  // namespace
}  // namespace solvaren::tools::files
