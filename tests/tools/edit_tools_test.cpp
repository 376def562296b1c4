#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/files/edit_helpers.h"
#include "tools/files/edit_tools.h"
#include "util/files.h"
#include "util/process.h"

namespace solvaren::tools::files {
namespace {

using testing::FileSandbox;
using testing::run;
using testing::runOk;

TEST(EditHelpers, NormalisationKeepsLinesAndMapsBackToOriginalBytes) {
  EXPECT_EQ(normalizeWSLine("\t\tif  (x)\t{ \r"), " if (x) {");
  EXPECT_EQ(normalizeWS("a  b\n\n  c \n"), "a b\n\n c\n");
  EXPECT_EQ(normalizeWSLine("bad\xff byte"), "bad\xEF\xBF\xBD byte");

  std::string text = "x\n\tfoo   bar  \t\ny";
  NormalizedMatch m = findNormalizedPosition(text, " foo bar");
  ASSERT_TRUE(m.found);
  // From the first tab to the end of the line, its trailing blanks included, before "\n".
  EXPECT_EQ(text.substr(m.start, m.length), "\tfoo   bar  \t");
  EXPECT_FALSE(findNormalizedPosition(text, "   ").found);
}

TEST(EditHelpers, PositionsLinesAndClosest) {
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
  EXPECT_DOUBLE_EQ(similarity("abcd", "abXdef"), 3.0 / 6);
  SimilarBlock b = nearestSimilarBlock("zzz\nabcdXXXXXX\nqq", "abcdefghij");
  EXPECT_EQ(b.line, 2);
  EXPECT_EQ(b.block, "abcdXXXXXX");
  EXPECT_DOUBLE_EQ(b.score, 0.4);
  SimilarBlock none = nearestSimilarBlock("one\n", "a\nb\nc");
  EXPECT_EQ(none.line, 0);
  EXPECT_EQ(none.block, "");
}

class EditToolTest : public ::testing::Test {
 protected:
  FileSandbox sb;
  EditTool tool;
};

TEST_F(EditToolTest, SingleMatchReplaced) {
  sb.write("f.go", "func a() {}\nfunc b() {}\n");
  Result r = runOk(tool, {{"path", "f.go"}, {"old_str", "func b"}, {"new_str", "func c"}, {"replace_all", true}});
  EXPECT_EQ(r.Output, "File edited: f.go");
  EXPECT_EQ(sb.read("f.go"), "func a() {}\nfunc c() {}\n");
}

TEST_F(EditToolTest, RepeatedMatchNeedsAHintOrReplaceAll) {
  std::string body = "x = 1\nfoo()\nx = 2\nx = 3\nfoo()\n";
  sb.write("f.py", body);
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
  Result r = runOk(tool, {{"path", "f.c"}, {"old_str", "  int x = 1;\n  return x;"}, {"new_str", "  return 1;"}});
  EXPECT_EQ(r.Output, "File edited: f.c (applied with whitespace normalization)");
  EXPECT_EQ(sb.read("f.c"), "int main() {\n  return 1;\n}\n");
}

TEST_F(EditToolTest, NotFoundNamesTheNearestBlockOrNothing) {
  sb.write("f.txt", "zzzzzzzzzz\nabcdeXXXXX\n");
  Result near = runOk(tool, {{"path", "f.txt"}, {"old_str", "abcdefghij"}, {"new_str", "q"}});
  EXPECT_EQ(near.Error,
            "old_str not found in f.txt. Nearest match (line 2, 50%): abcdeXXXXX\nUse Read(f.txt, offset=1, "
            "limit=10) for exact content.");
  Result none = runOk(tool, {{"path", "f.txt"}, {"old_str", "0123456789"}, {"new_str", "q"}});
  EXPECT_EQ(none.Error, "old_str not found in f.txt. No similar content found.");
  EXPECT_EQ(sb.read("f.txt"), "zzzzzzzzzz\nabcdeXXXXX\n");
}

TEST_F(EditToolTest, EmptyOrBlankQuoteIsRefusedAndTheFileKept) {
  sb.write("f.txt", "abc\n");
  Result empty = runOk(tool, {{"path", "f.txt"}, {"old_str", ""}, {"new_str", "X"}, {"replace_all", true}});
  EXPECT_FALSE(empty.Success);
  EXPECT_TRUE(empty.Error.starts_with("old_str is empty")) << empty.Error;
  // Blanks that are not in the file normalise to nothing and must not land at the start.
  Result blank = runOk(tool, {{"path", "f.txt"}, {"old_str", "   "}, {"new_str", "X"}});
  EXPECT_FALSE(blank.Success);
  EXPECT_EQ(sb.read("f.txt"), "abc\n");
}

TEST_F(EditToolTest, ParameterErrorsAndReadFailures) {
  EXPECT_EQ(run(tool, {{"old_str", "a"}, {"new_str", "b"}}).error().message, "path is required");
  EXPECT_EQ(run(tool, {{"path", "f"}, {"new_str", "b"}}).error().message, "old_str is required");
  EXPECT_EQ(run(tool, {{"path", "f"}, {"old_str", "a"}, {"new_str", 1}}).error().message, "new_str is required");
  EXPECT_EQ(runOk(tool, {{"path", ""}, {"old_str", "a"}, {"new_str", "b"}}).Error,
            "open : no such file or directory");
  EXPECT_EQ(runOk(tool, {{"path", "missing.txt"}, {"old_str", "a"}, {"new_str", "b"}}).Error,
            "open missing.txt: no such file or directory");
}

TEST(CreateTool, RunsWriteAndAnswersWithThePathAsGiven) {
  FileSandbox sb;
  CreateTool tool;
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
  Result r = edit({{{"old_str", "alpha"}, {"new_str", "beta"}}, {{"old_str", "beta"}, {"new_str", "delta"}}});
  EXPECT_EQ(r.Output, "Applied 2/2 edits to f.txt (atomic)");
  EXPECT_EQ(sb.read("f.txt"), "beta\ndelta\ngamma\n");
}

TEST_F(MultiEditTest, OverlappingEditsChangeNothing) {
  std::string body = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  sb.write("f.txt", body);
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
  Result missing = edit({{{"old_str", "call()"}, {"new_str", "x"}, {"line_hint", 0.9}}});
  EXPECT_EQ(missing.Error,
            "0/1 edits applied (atomic — all must resolve before applying):\n- edit[0]: old_str found 2 times, add "
            "line_hint to disambiguate");
  ASSERT_TRUE(edit({{{"old_str", "call()"}, {"new_str", "late()"}, {"line_hint", 7}}}).Success);
  EXPECT_EQ(sb.read("f.txt"), "1\n2\ncall()\n4\n5\n6\n7\n8\nlate()\n");
  sb.write("f.txt", body);
  ASSERT_TRUE(edit({{{"old_str", "call()"}, {"new_str", "early()"}, {"line_hint", 6}}}).Success);
  EXPECT_EQ(sb.read("f.txt"), "1\n2\nearly()\n4\n5\n6\n7\n8\ncall()\n");
}

TEST_F(MultiEditTest, AllProblemsListedInEditOrder) {
  std::string body = "aa aa aa\nzzzzzzzzzz\nabcdXXXXXX\n";
  sb.write("f.txt", body);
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
  Result r = edit({{{"old_str", "  return 1"}, {"new_str", "    return 2"}}});
  EXPECT_EQ(r.Output, "Applied 1/1 edits to f.txt (atomic)\nWarnings:\n- edit[0]: applied with whitespace normalization");
  EXPECT_EQ(sb.read("f.txt"), "if x:\n    return 2\nend\n");
}

TEST_F(MultiEditTest, EmptyQuoteInsertsOnlyWhereAHintPlacesIt) {
  sb.write("f.txt", "a\nb\nc\n");
  EXPECT_FALSE(edit({{{"old_str", ""}, {"new_str", "X"}}}).Success);
  ASSERT_TRUE(edit({{{"old_str", ""}, {"new_str", "X"}, {"line_hint", 2}}}).Success);
  EXPECT_EQ(sb.read("f.txt"), "a\nXb\nc\n");
}

TEST_F(MultiEditTest, BadInput) {
  EXPECT_EQ(run(tool, {{"edits", util::Json::array({{{"old_str", "a"}, {"new_str", "b"}}})}}).error().message,
            "path is required");
  EXPECT_EQ(run(tool, {{"path", "f.txt"}, {"edits", util::Json::array()}}).error().message,
            "edits is required (array of {old_str, new_str})");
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
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (int i = 0;; ++i) {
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
  std::set<std::string> valid;
  for (const auto* base : {&a, &b}) {
    for (const char* mark : {"MARK-1", "MARK-2", "MARK-3"}) valid.insert(*base + mark);
  }
  sb.write("state.txt", a + "MARK-1");
  for (int round = 0; round < 8; ++round) {
    util::ProcessOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=EditDataSafetyChild.Loop"};
    o.extraEnv = {"SOLVAREN_EDIT_CHILD=" + target};
    auto p = util::BackgroundProcess::start(o);
    ASSERT_TRUE(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + round * 17));
    (*p)->kill(SIGKILL);
    (*p)->wait(util::Context::background());
    std::string got = FileSandbox::slurp(target);
    EXPECT_TRUE(valid.contains(got)) << "round " << round << ": size " << got.size();
  }
}

}  // namespace
}  // namespace solvaren::tools::files
