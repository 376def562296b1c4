/*
 * Checks the tools that create files and edit them by quoted text, together with the search
 * helpers beneath: exact positions, matches with normalised whitespace, and the nearest block
 * named when a quote is not found. The helpers are held against fixed answers and against plain,
 * slower definitions on random texts, while the tools run in a sandbox where both the message and
 * the resulting file are compared. Two tests start this same binary again as a child, told its
 * target through an environment variable: one limits the time of a search, the other kills a
 * writer at work. Without that variable the child tests skip.
 */
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/files/edit_helpers.h"
#include "tools/files/edit_tools.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::tools::files {
namespace {

using testing::FileSandbox;
using testing::run;
using testing::runOk;

TEST(EditHelpers, NormalisationKeepsLinesAndMapsBackToOriginalBytes) {
  // Leading blanks shrink to one instead of vanishing, inner runs become one blank, and trailing
  // blanks go together with the carriage return.
  EXPECT_EQ(normalizeWSLine("\t\tif  (x)\t{ \r"), " if (x) {");
  EXPECT_EQ(normalizeWS("a  b\n\n  c \n"), "a b\n\n c\n");
  // A byte that is not valid UTF-8 becomes the three-byte replacement character. Normalised text
  // can thus be longer as well as shorter than the original, and its offsets cannot be used on the
  // file directly.
  EXPECT_EQ(normalizeWSLine("bad\xff byte"), "bad\xEF\xBF\xBD byte");

  std::string text = "x\n\tfoo   bar  \t\ny";
  // The quote has 8 bytes but the match covers 13 in the original, from offset 2 up to the line
  // break at 15. An edit must cut by the returned start and length, not by the length of the
  // quote.
  NormalizedMatch m = findNormalizedPosition(text, " foo bar");
  ASSERT_TRUE(m.found);
  // From the first tab to the end of the line, its trailing blanks included, before "\n".
  EXPECT_EQ(text.substr(m.start, m.length), "\tfoo   bar  \t");
  // A quote of blanks alone normalises to nothing and must not match, or it would fit anywhere.
  EXPECT_FALSE(findNormalizedPosition(text, "   ").found);
}

TEST(EditHelpers, PositionsLinesAndClosest) {
  // Overlapping matches count: the search moves on by one byte, not by the length of the needle.
  EXPECT_EQ(findAllPositions("aaaa", "aa"), (std::vector<size_t>{0, 1, 2}));
  std::string text = "a\nb\nX\nc\nd\ne\nf\ng\nX\n";
  auto pos = findAllPositions(text, "X");
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(lineOfOffset(text, pos[0]), 3);
  EXPECT_EQ(lineOfOffset(text, pos[1]), 9);
  EXPECT_EQ(closestPosition(text, pos, 7), pos[1]);
  EXPECT_EQ(closestPosition(text, pos, 6), pos[0]);  // a tie keeps the earlier
  EXPECT_EQ(closestPosition(text, pos, 100), pos[1]);
}

TEST(EditHelpers, NearestBlockScoresPositionByPosition) {
  EXPECT_DOUBLE_EQ(similarity("", ""), 1);
  // Bytes are compared at equal positions and divided by the longer length: a, b and d agree, 3 of
  // 6. It is no edit distance, so one inserted byte shifts everything after it out of step.
  EXPECT_DOUBLE_EQ(similarity("abcd", "abXdef"), 3.0 / 6);
  SimilarBlock b = nearestSimilarBlock("zzz\nabcdXXXXXX\nqq", "abcdefghij");
  EXPECT_EQ(b.line, 2);
  EXPECT_EQ(b.block, "abcdXXXXXX");
  EXPECT_DOUBLE_EQ(b.score, 0.4);
  SimilarBlock none = nearestSimilarBlock("one\n", "a\nb\nc");
  EXPECT_EQ(none.line, 0);
  EXPECT_EQ(none.block, "");
}

// Exact searches against a plain find, on texts of two letters where overlaps abound.
TEST(EditHelpers, SearchesAgreeWithAPlainFind) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text, needle;
    for (size_t k = rng() % 40; k > 0; --k) text += "ab"[rng() % 2];
    // The needle has 1 to 5 letters and is never empty here; the empty one is checked after the
    // loop. The text may be empty, or shorter than the offset 3 that findText starts from, and
    // must then give npos as std::string::find does.
    for (size_t k = 1 + rng() % 5; k > 0; --k) needle += "ab"[rng() % 2];
    std::vector<size_t> all;
    // Stepping by one byte finds overlapping matches too, as findAllPositions must.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) all.push_back(p);
    ASSERT_EQ(findAllPositions(text, needle), all) << text << " / " << needle;
    ASSERT_EQ(findText(text, needle, 3), text.find(needle, 3)) << text << " / " << needle;
    ASSERT_EQ(countText(text, needle), util::countSubstr(text, needle)) << text << " / " << needle;
    ASSERT_EQ(replaceText(text, needle, "X"), util::replaceAll(text, needle, "X")) << text << " / " << needle;
  }
  // An empty needle matches at every offset, the end included: four positions in three bytes. The
  // edit tools therefore have to deal with an empty quote themselves.
  EXPECT_EQ(findAllPositions("abc", ""), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(findText("abc", "c", 4), std::string::npos);
}

// The nearest block by its definition: every window of as many lines as the quote, its lines
// normalised and joined, scored byte by byte against the normalised quote over the longer
// length; the first strictly best window wins.
SimilarBlock nearestByDefinition(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines = util::split(text, "\n");
  size_t n = std::max<size_t>(1, util::split(needle, "\n").size());
  std::string target = normalizeWS(needle);
  SimilarBlock best;
  // Written as a sum because the sizes are unsigned: lines.size() - n would wrap to a huge number
  // when the quote has more lines than the text. As it stands, the loop then does not run at all.
  for (size_t i = 0; i + n <= lines.size(); ++i) {
    std::vector<std::string> window(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(i + n));
    double score = similarity(normalizeWS(util::join(window, "\n")), target);
    if (score > best.score) {
      best.score = score;
      best.line = static_cast<int64_t>(i) + 1;
      // The score covers the whole window, but the block shown keeps at most its first four lines,
      // in their original spelling and not normalised.
      window.resize(std::min<size_t>(n, 4));
      best.block = util::join(window, "\n");
    }
  }
  return best;
}

TEST(EditHelpers, NearestBlockAgreesWithItsDefinition) {
  std::mt19937 rng(20240501);
  // A brace list adds no terminator, so sizeof is exactly 8. One character in eight is a line
  // break and two are blanks, which gives short lines and many whitespace differences.
  const char alphabet[] = {'a', 'b', 'c', ' ', '\t', '\n', 'a', 'b'};
  auto randomText = [&](size_t len) {
    std::string t;
    for (size_t k = 0; k < len; ++k) t += alphabet[rng() % sizeof alphabet];
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = randomText(rng() % 120);
    std::string needle = randomText(1 + rng() % 24);
    SimilarBlock want = nearestByDefinition(text, needle);
    SimilarBlock got = nearestSimilarBlock(text, needle);
    ASSERT_EQ(got.line, want.line) << util::quote(text) << " / " << util::quote(needle);
    ASSERT_EQ(got.block, want.block) << util::quote(text) << " / " << util::quote(needle);
    ASSERT_DOUBLE_EQ(got.score, want.score) << util::quote(text) << " / " << util::quote(needle);
  }
}

// A quote of 10,000 lines against a file of 160,000 (7.7 MB, near the largest file Edit reads):
// searched window by window in full this takes minutes; the search is bounded and still names
// the block the quote came from. The search runs in a child process that the test ends after
// two minutes.
constexpr int kBigFileLines = 160000;
constexpr int kQuoteFrom = 100001;  // 1-based line where the quoted block starts
constexpr int kQuoteLines = 10000;

// The zero-padded number gives each line the same 47 bytes, 48 with its break, and the parent test
// computes the expected score from that. The file comes to 7,680,000 bytes, below the 8,388,608
// that Edit reads whole.
std::string bigFileLine(int i) { return fmt::format("row {:07d} the quick brown fox jumps over it x", i); }

TEST(EditNearestMatchChild, Run) {
  // The path is relative and resolves because the parent starts the child in the sandbox
  // directory.
  const char* target = getenv("SOLVAREN_NEAREST_CHILD");
  if (!target) GTEST_SKIP() << "runs only as the child of EditTool.NearestMatchInALargeFileIsBounded";
  std::string quote;
  for (int i = kQuoteFrom; i < kQuoteFrom + kQuoteLines; ++i) {
    std::string line = bigFileLine(i);
    line.back() = 'y';  // one byte per line differs: neither an exact nor a normalised match
    if (!quote.empty()) quote += '\n';
    quote += line;
  }
  EditTool edit;
  Result r = runOk(edit, {{"path", target}, {"old_str", quote}, {"new_str", "z"}});
  // The error goes to standard output behind a mark, where the parent looks for it among the test
  // framework's own lines.
  printf("RESULT %s\n", r.Error.c_str());
}

TEST(EditTool, NearestMatchInALargeFileIsBounded) {
  FileSandbox sb;
  std::string body;
  body.reserve(size_t{kBigFileLines} * 50);
  for (int i = 1; i <= kBigFileLines; ++i) body += bigFileLine(i) + "\n";
  sb.write("big.txt", body);
  util::ProcessOptions o;
  // The link names the running binary whatever path it was started by, and the filter limits the
  // child to the one test.
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=EditNearestMatchChild.Run"};
  o.extraEnv = {"SOLVAREN_NEAREST_CHILD=big.txt"};
  o.cwd = sb.dir;
  o.timeout = std::chrono::minutes(2);
  auto run = util::runProcess(util::Context::background(), o);
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->timedOut) << "the nearest-match search ran unbounded";
  // Every quoted line is one byte off: the score is the share of equal bytes over the quote.
  size_t quoteBytes = static_cast<size_t>(kQuoteLines) * (bigFileLine(1).size() + 1) - 1;
  std::string pct =
      fmt::format("{:.0f}", 100.0 * static_cast<double>(quoteBytes - kQuoteLines) / static_cast<double>(quoteBytes));
  // The message shows no more than four lines and cuts them at 200 bytes. Four lines with three
  // breaks make 191 bytes, so nothing is cut here; the cut below matters only if the line format
  // grows.
  std::string block = bigFileLine(kQuoteFrom) + "\n" + bigFileLine(kQuoteFrom + 1) + "\n" +
                      bigFileLine(kQuoteFrom + 2) + "\n" + bigFileLine(kQuoteFrom + 3);
  if (block.size() > 200) block = block.substr(0, 200) + "...";
  // The suggested Read starts two lines before the match, here at 99,999.
  // NotFoundNamesTheNearestBlockOrNothing shows that near the top of a file it does not go below
  // 1.
  std::string want = fmt::format(
      "RESULT old_str not found in big.txt. Nearest match (line {}, {}%): {}\nUse Read(big.txt, offset={}, "
      "limit=10) for exact content.",
      kQuoteFrom, pct, block, kQuoteFrom - 2);
  EXPECT_NE(run->out.find(want), std::string::npos) << run->out.substr(0, 2000);
}

// The framework builds a new fixture for each test, so no test sees the files of another.
class EditToolTest : public ::testing::Test {
 protected:
  FileSandbox sb;
  EditTool tool;
};

TEST_F(EditToolTest, SingleMatchReplaced) {
  sb.write("f.go", "func a() {}\nfunc b() {}\n");
  // With only one match replace_all makes no difference, and the answer names no count; the count
  // appears once several matches are replaced.
  Result r = runOk(tool, {{"path", "f.go"}, {"old_str", "func b"}, {"new_str", "func c"}, {"replace_all", true}});
  EXPECT_EQ(r.Output, "File edited: f.go");
  EXPECT_EQ(sb.read("f.go"), "func a() {}\nfunc c() {}\n");
}

TEST_F(EditToolTest, RepeatedMatchNeedsAHintOrReplaceAll) {
  std::string body = "x = 1\nfoo()\nx = 2\nx = 3\nfoo()\n";
  sb.write("f.py", body);
  // With neither a hint nor replace_all the tool does not choose an occurrence itself: it refuses
  // and leaves the file alone.
  Result refused = runOk(tool, {{"path", "f.py"}, {"old_str", "foo()"}, {"new_str", "bar()"}});
  EXPECT_EQ(refused.Error,
            "old_str found 2 times in f.py. Use line_hint=<line> to select which occurrence, or replace_all=true to "
            "replace all.");
  EXPECT_EQ(sb.read("f.py"), body);

  // Lines 2 and 5; hint 4 is nearer line 5.
  EXPECT_TRUE(runOk(tool, {{"path", "f.py"}, {"old_str", "foo()"}, {"new_str", "bar()"}, {"line_hint", 4}}).Success);
  EXPECT_EQ(sb.read("f.py"), "x = 1\nfoo()\nx = 2\nx = 3\nbar()\n");

  sb.write("g.py", "x\nx\nx\n");
  Result all = runOk(tool, {{"path", "g.py"}, {"old_str", "x"}, {"new_str", "yy"}, {"replace_all", true}});
  EXPECT_EQ(all.Output, "File edited: g.py (3 replacements)");
  EXPECT_EQ(sb.read("g.py"), "yy\nyy\nyy\n");
}

TEST_F(EditToolTest, IndentationMismatchFallsBackToNormalisedMatch) {
  sb.write("f.c", "int main() {\n\t\tint  x = 1;   \n\treturn x;\n}\n");
  // Both quoted lines normalise to the same text as the file's lines with tabs, double blanks and
  // trailing blanks. The replaced span runs from the first tab to the end of the second line, so
  // the old indentation goes and new_str has to bring its own.
  Result r = runOk(tool, {{"path", "f.c"}, {"old_str", "  int x = 1;\n  return x;"}, {"new_str", "  return 1;"}});
  EXPECT_EQ(r.Output, "File edited: f.c (applied with whitespace normalization)");
  EXPECT_EQ(sb.read("f.c"), "int main() {\n  return 1;\n}\n");
}

TEST_F(EditToolTest, NotFoundNamesTheNearestBlockOrNothing) {
  sb.write("f.txt", "zzzzzzzzzz\nabcdeXXXXX\n");
  // The first five of ten bytes agree, hence 50 percent.
  Result near = runOk(tool, {{"path", "f.txt"}, {"old_str", "abcdefghij"}, {"new_str", "q"}});
  EXPECT_EQ(near.Error,
            "old_str not found in f.txt. Nearest match (line 2, 50%): abcdeXXXXX\nUse Read(f.txt, offset=1, "
            "limit=10) for exact content.");
  // No digit agrees with a byte at the same position in either line, so the score stays at zero
  // and no block is named.
  Result none = runOk(tool, {{"path", "f.txt"}, {"old_str", "0123456789"}, {"new_str", "q"}});
  EXPECT_EQ(none.Error, "old_str not found in f.txt. No similar content found.");
  EXPECT_EQ(sb.read("f.txt"), "zzzzzzzzzz\nabcdeXXXXX\n");
}

TEST_F(EditToolTest, EmptyOrBlankQuoteIsRefusedAndTheFileKept) {
  sb.write("f.txt", "abc\n");
  // An empty quote would match at each offset, so with replace_all it names no place at all; the
  // tool refuses it.
  Result empty = runOk(tool, {{"path", "f.txt"}, {"old_str", ""}, {"new_str", "X"}, {"replace_all", true}});
  EXPECT_FALSE(empty.Success);
  EXPECT_TRUE(empty.Error.starts_with("old_str is empty")) << empty.Error;
  // Blanks that are not in the file normalise to nothing and must not land at the start.
  Result blank = runOk(tool, {{"path", "f.txt"}, {"old_str", "   "}, {"new_str", "X"}});
  EXPECT_FALSE(blank.Success);
  EXPECT_EQ(sb.read("f.txt"), "abc\n");
}

TEST_F(EditToolTest, ParameterErrorsAndReadFailures) {
  // A missing parameter or one of the wrong type comes back as an error value, read through run.
  // Trouble with the file comes back as a Result with its Error set, read through runOk.
  EXPECT_EQ(run(tool, {{"old_str", "a"}, {"new_str", "b"}}).error().message, "path is required");
  EXPECT_EQ(run(tool, {{"path", "f"}, {"new_str", "b"}}).error().message, "old_str is required");
  EXPECT_EQ(run(tool, {{"path", "f"}, {"old_str", "a"}, {"new_str", 1}}).error().message, "new_str is required");
  // An empty path counts as given: it gets as far as opening the file and fails there.
  EXPECT_EQ(runOk(tool, {{"path", ""}, {"old_str", "a"}, {"new_str", "b"}}).Error,
            "open : no such file or directory");
  EXPECT_EQ(runOk(tool, {{"path", "missing.txt"}, {"old_str", "a"}, {"new_str", "b"}}).Error,
            "open missing.txt: no such file or directory");
}

TEST(CreateTool, RunsWriteAndAnswersWithThePathAsGiven) {
  FileSandbox sb;
  CreateTool tool;
  // The tilde stands for the sandbox's home directory when the file is written, while the answer
  // repeats the path unexpanded.
  Result r = runOk(tool, {{"path", "~/a.txt"}, {"content", "hi"}});
  EXPECT_EQ(r.Output, "File created: ~/a.txt");
  EXPECT_EQ(FileSandbox::slurp(sb.home + "/a.txt"), "hi");
  EXPECT_EQ(run(tool, {{"path", "b.txt"}}).error().message, "content is required");
  EXPECT_EQ(runOk(tool, {{"path", "c*.txt"}, {"content", ""}}).Error, "invalid character '*' in path (Windows)");
}

class MultiEditTest : public ::testing::Test {
 protected:
  Result edit(util::Json edits) { return runOk(tool, {{"path", "f.txt"}, {"edits", std::move(edits)}}); }
  FileSandbox sb;
  MultiEditTool tool;
};

TEST_F(MultiEditTest, AppliesEveryEditAgainstTheOriginal) {
  sb.write("f.txt", "alpha\nbeta\ngamma\n");
  // Each quote is located in the original text. Were the edits applied one after the other, the
  // second would meet two "beta" lines, one of them just inserted by the first.
  Result r = edit({{{"old_str", "alpha"}, {"new_str", "beta"}}, {{"old_str", "beta"}, {"new_str", "delta"}}});
  EXPECT_EQ(r.Output, "Applied 2/2 edits to f.txt (atomic)");
  EXPECT_EQ(sb.read("f.txt"), "beta\ndelta\ngamma\n");
}

TEST_F(MultiEditTest, OverlappingEditsChangeNothing) {
  std::string body = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  sb.write("f.txt", body);
  // The first quote covers offsets 10 to 19 and the second 15 to 29, so they share "fghij". One
  // conflict stops the whole call. In the later call the second quote starts at 20, right where
  // the first ends, which is no overlap.
  Result r = edit({{{"old_str", "abcdefghij"}, {"new_str", "X"}}, {{"old_str", "fghijklmnopqrst"}, {"new_str", "Y"}}});
  EXPECT_EQ(r.Error, "0/2 edits applied: edit[0] (line 1) overlaps with edit[1] (line 1). Combine them into one edit.");
  EXPECT_EQ(sb.read("f.txt"), body);
  // Spans that only touch both apply.
  Result touch = edit({{{"old_str", "abcdefghij"}, {"new_str", "X"}}, {{"old_str", "klmnopqrst"}, {"new_str", "Y"}}});
  EXPECT_TRUE(touch.Success) << touch.Error;
  EXPECT_EQ(sb.read("f.txt"), "0123456789XYuvwxyz\n");
}

TEST_F(MultiEditTest, LineHintChoosesAmongRepeats) {
  std::string body = "1\n2\ncall()\n4\n5\n6\n7\n8\ncall()\n";
  sb.write("f.txt", body);
  // A hint of 0.9 counts as none, so the repeated quote stays ambiguous.
  Result missing = edit({{{"old_str", "call()"}, {"new_str", "x"}, {"line_hint", 0.9}}});
  EXPECT_EQ(missing.Error,
            "0/1 edits applied (atomic — all must resolve before applying):\n- edit[0]: old_str found 2 times, add "
            "line_hint to disambiguate");
  ASSERT_TRUE(edit({{{"old_str", "call()"}, {"new_str", "late()"}, {"line_hint", 7}}}).Success);
  EXPECT_EQ(sb.read("f.txt"), "1\n2\ncall()\n4\n5\n6\n7\n8\nlate()\n");
  // The first edit changed the file, so it is put back. Hint 6 is then 3 lines from both calls,
  // and the tie goes to the earlier one.
  sb.write("f.txt", body);
  ASSERT_TRUE(edit({{{"old_str", "call()"}, {"new_str", "early()"}, {"line_hint", 6}}}).Success);
  EXPECT_EQ(sb.read("f.txt"), "1\n2\nearly()\n4\n5\n6\n7\n8\ncall()\n");
}

TEST_F(MultiEditTest, AllProblemsListedInEditOrder) {
  std::string body = "aa aa aa\nzzzzzzzzzz\nabcdXXXXXX\n";
  sb.write("f.txt", body);
  // One edit for each kind of problem: no similar text, a repeated quote, an entry that is no
  // object, a near miss with 4 of 10 bytes equal, and a missing new_str. The first failure does
  // not end the check, and the edits are numbered from 0.
  Result r = edit({{{"old_str", "0123456789"}, {"new_str", "x"}},
                   {{"old_str", "aa"}, {"new_str", "b"}},
                   "bogus",
                   {{"old_str", "abcdefghij"}, {"new_str", "x"}},
                   {{"old_str", "q"}}});
  EXPECT_EQ(r.Error,
            "0/5 edits applied (atomic — all must resolve before applying):\n"
            "- edit[0]: old_str not found\n"
            "- edit[1]: old_str found 3 times, add line_hint to disambiguate\n"
            "- edit[2]: invalid format\n"
            "- edit[3]: old_str not found. Nearest match (line 3, 40%): abcdXXXXXX\n"
            "- edit[4]: missing old_str or new_str");
  EXPECT_EQ(sb.read("f.txt"), body);
}

TEST_F(MultiEditTest, NormalisedMatchCarriesAWarning) {
  sb.write("f.txt", "if x:\n\t\treturn  1   \nend\n");
  // The match takes in the two tabs and the trailing blanks of the line, so the result has exactly
  // the indentation of new_str.
  Result r = edit({{{"old_str", "  return 1"}, {"new_str", "    return 2"}}});
  EXPECT_EQ(r.Output, "Applied 1/1 edits to f.txt (atomic)\nWarnings:\n- edit[0]: applied with whitespace normalization");
  EXPECT_EQ(sb.read("f.txt"), "if x:\n    return 2\nend\n");
}

TEST_F(MultiEditTest, EmptyQuoteInsertsOnlyWhereAHintPlacesIt) {
  sb.write("f.txt", "a\nb\nc\n");
  // Without a hint the empty quote fits at seven offsets of this six-byte text, so the edit is
  // refused.
  EXPECT_FALSE(edit({{{"old_str", ""}, {"new_str", "X"}}}).Success);
  ASSERT_TRUE(edit({{{"old_str", ""}, {"new_str", "X"}, {"line_hint", 2}}}).Success);
  EXPECT_EQ(sb.read("f.txt"), "a\nXb\nc\n");
}

TEST_F(MultiEditTest, BadInput) {
  EXPECT_EQ(run(tool, {{"edits", util::Json::array({{{"old_str", "a"}, {"new_str", "b"}}})}}).error().message,
            "path is required");
  EXPECT_EQ(run(tool, {{"path", "f.txt"}, {"edits", util::Json::array()}}).error().message,
            "edits is required (array of {old_str, new_str})");
  // The edit is malformed too, yet the open error is what comes back: the file is read before the
  // entries are looked at.
  EXPECT_EQ(runOk(tool, {{"path", "nope"}, {"edits", util::Json::array({"x"})}}).Error,
            "open nope: no such file or directory");
}

// Child mode: edits and rewrites one file without pause until it is killed.
TEST(EditDataSafetyChild, Loop) {
  const char* target = getenv("SOLVAREN_EDIT_CHILD");
  if (!target) GTEST_SKIP() << "runs only as the child of EditDataSafety.SigkillLeavesOldOrNew";
  WriteTool write;
  EditTool edit;
  MultiEditTool multi;
  // Contents of 1 MiB make each write long enough for the kill to fall inside one.
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (int i = 0;; ++i) {
    // The filling changes each round, so a file mixed from an old and a new write would show.
    const std::string& base = (i % 2) ? b : a;
    (void)run(write, {{"path", target}, {"content", base + "MARK-1"}});
    (void)run(edit, {{"path", target}, {"old_str", "MARK-1"}, {"new_str", "MARK-2"}});
    (void)run(multi, {{"path", target}, {"edits", util::Json::array({{{"old_str", "MARK-2"}, {"new_str", "MARK-3"}}})}});
  }
}

TEST(EditDataSafety, SigkillLeavesOldOrNew) {
  FileSandbox sb;
  std::string target = sb.path("state.txt");
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  // The six complete states the child can write, two fillings with three marks each. A file that
  // is cut short, empty or mixed is not among them.
  std::set<std::string> valid;
  for (const auto* base : {&a, &b}) {
    for (const char* mark : {"MARK-1", "MARK-2", "MARK-3"}) valid.insert(*base + mark);
  }
  // The child may be killed before its first write, and the file must hold a valid state even
  // then.
  sb.write("state.txt", a + "MARK-1");
  for (int round = 0; round < 8; ++round) {
    util::ProcessOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=EditDataSafetyChild.Loop"};
    o.extraEnv = {"SOLVAREN_EDIT_CHILD=" + target};
    auto p = util::BackgroundProcess::start(o);
    ASSERT_TRUE(p);
    // The delays run from 40 to 159 ms, so the kills fall at different points of the child's loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + round * 17));
    (*p)->kill(SIGKILL);
    (*p)->wait(util::Context::background());
    // Read only after the wait has returned, when the child can no longer write.
    std::string got = FileSandbox::slurp(target);
    EXPECT_TRUE(valid.contains(got)) << "round " << round << ": size " << got.size();
  }
}

}  // namespace
}  // namespace solvaren::tools::files
