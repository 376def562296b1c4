/*
 * Checks the two path matchers with tables of path and pattern pairs, then runs the glob, find and
 * listing tools on a scratch tree and compares their exact text. The sandbox moves the working
 * folder into the tree, so the relative paths passed to the tools resolve there. A refusal such as
 * an unknown path comes back in the Error field of a normal Result, while a call without a usable
 * pattern gives an error value; the latter is therefore tested through run, since runOk would fail
 * the test.
 */
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/search/glob_match.h"
#include "tools/search/glob_tool.h"
#include "util/strings.h"

namespace solvaren::tools::search {
namespace {

namespace fs = std::filesystem;
using testing::FileSandbox;
using testing::run;
using testing::runOk;

TEST(GlobMatch, ShellStyleAndDoubleStarRules) {
  struct {
    const char* path;
    const char* pattern;
    bool want;
  } cases[] = {
      {"main.go", "*.go", true},
      {"cmd/app/main.go", "*.go", true},  // through the base name
      {"cmd/app/main.go", "cmd/*/main.go", true},
      {"cmd/a/b/main.go", "cmd/*/main.go", true},  // '*' crosses "/" without "**"
      {"main.go", "**/*.go", true},
      {"cmd/app/main.go", "**/*.go", true},
      {"src/x/a.ts", "src/**/*.ts", true},
      {"src/x/y/a.ts", "src/**/*.ts", true},
      {"src/a.ts", "src/**/*.ts", false},
      {"README.md", "**/README.md", true},
      {"docs/README.md", "**/README.md", true},
      {"a/b.txt", "**/*.go", false},
      {"src\\win\\a.go", "src/*/a.go", true},
      {"x1.go", "x[0-9].go", true},
      {"xa.go", "x[^0-9].go", true},
      {"x1.go", "x[^0-9].go", false},
      {"x[1].go", "**/x[1].go", true},  // brackets are literal next to "**"
      {"a.go", "[.go", false},          // malformed
      {"abc", "a?c", true},
      {"caf\xe9.go", "*.go", true},
      {"d/caf\xe9.go", "**/*.go", true},
      {"\xff.go", "*.go", true},
      {"d/\xe9\xff.go", "**/*.go", true},
      {"d/.go", "**/*.go", true},
      {"a\nb.go", "*.go", true},  // a line break is any other character
      {"d/a\nb.go", "**/*.go", true},
      {"d\\x.go", "**/*.go", true},
      {"a.go/b", "*.go", false},
      {"a.gox", "**/*.go", false},
      {"a.go", "**/*", true},
      {"d/e/f", "*", true},
      {"d/x[1].go", "*[1].go", false},  // a class here, not literal brackets
      {"d/x1.go", "*[1].go", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchGlob(c.path, c.pattern), c.want) << c.path << " ~ " << c.pattern;
}

TEST(GlobMatch, GlobsetRulesForIgnoreFiles) {
  struct {
    const char* glob;
    const char* path;
    bool want;
  } cases[] = {
      {"**/*.log", "a/b/x.log", true}, {"**/*.log", "x.log", true},     {"*.log", "a/x.log", false},
      {"a/**", "a/b/c", true},         {"a/**", "a", false},            {"a/**/z", "a/z", true},
      {"a/**/z", "a/b/c/z", true},     {"**", "any/thing", true},       {"{x,y}.c", "y.c", true},
      {"[!a]b", "cb", true},           {"[!a]b", "ab", false},          {"\\*lit", "*lit", true},
      {"*.[ch]pp", "v.hpp", true},     {"**/node_modules", "w/node_modules", true},
  };
  for (const auto& c : cases) {
    auto g = ByteGlob::compile(c.glob);
    // The glob is dereferenced on the next line, so one that fails to compile must end the test
    // here.
    ASSERT_TRUE(g) << c.glob;
    EXPECT_EQ(g->matches(c.path), c.want) << c.glob << " ~ " << c.path;
  }
  // Compiling gives no matcher when "**" is not a whole path part or a class is left open.
  EXPECT_FALSE(ByteGlob::compile("a**"));
  EXPECT_FALSE(ByteGlob::compile("[abc"));
}

class GlobToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The .go files below vendor, node_modules, .git and build would match the tests' patterns, so
    // their absence from the results shows that those folders are skipped.
    for (const char* f : {"x1.go", "x2.go", "x3.go", "main_test.go", "cmd/app/main.go", "cmd/app/util.go",
                          "src/a.ts", "src/x/b.ts", "src/x/y/c.ts", "README.md", "docs/README.md",
                          "vendor/lib/v.go", "node_modules/m/index.go", ".git/x.go", "build/gen.go", "notes.txt"}) {
      sb.write(f, "x");
    }
  }
  Result glob(util::Json params) { return runOk(tool, params); }
  FileSandbox sb;
  GlobTool tool;
};

TEST_F(GlobToolTest, FindsInWalkOrderAndSkipsBulkyFolders) {
  EXPECT_EQ(glob({{"pattern", "**/*.go"}}).Output,
            "cmd/app/main.go\ncmd/app/util.go\nmain_test.go\nx1.go\nx2.go\nx3.go");
  EXPECT_EQ(glob({{"pattern", "src/**/*.ts"}}).Output, "src/x/b.ts\nsrc/x/y/c.ts");
  // Files and folders share one byte-wise name order, in which 'R' sorts before 'd'.
  EXPECT_EQ(glob({{"pattern", "**/README.md"}}).Output, "README.md\ndocs/README.md");
  EXPECT_EQ(glob({{"pattern", "*.rs"}}).Output, "No files found");
}

TEST_F(GlobToolTest, PatternsListDeduplicatesAndSkipsNegations) {
  // The negation is ignored rather than applied, so main_test.go stays. The number is skipped, and
  // files that both remaining patterns match are listed once.
  EXPECT_EQ(glob({{"patterns", {"*.go", "!*_test.go", "**/*.go", 7}}}).Output,
            "cmd/app/main.go\ncmd/app/util.go\nmain_test.go\nx1.go\nx2.go\nx3.go");
  // A non-empty pattern wins over the list; an empty one falls back to it.
  EXPECT_EQ(glob({{"pattern", "*.md"}, {"patterns", {"*.go"}}}).Output, "README.md\ndocs/README.md");
  EXPECT_EQ(glob({{"pattern", ""}, {"patterns", {"*.txt"}}}).Output, "notes.txt");
}

TEST_F(GlobToolTest, MaxResultsAndFolders) {
  EXPECT_EQ(glob({{"pattern", "x*.go"}, {"max_results", 2}}).Output, "x1.go\nx2.go\n... (showing first 2 files)");
  // The limit covers the whole list, and patterns are taken in turn: x1.go and x2.go fill it
  // before "*.md" adds anything, although README.md comes first in walk order.
  EXPECT_EQ(glob({{"patterns", {"x*.go", "*.md"}}, {"max_results", 2}}).Output,
            "x1.go\nx2.go\n... (showing first 2 files)");
  // folder wins over path, and results are relative to the folder searched.
  EXPECT_EQ(glob({{"pattern", "*.go"}, {"path", "src"}, {"folder", "cmd"}}).Output, "app/main.go\napp/util.go");
  // Naming a skipped folder as the start does not admit its files.
  EXPECT_EQ(glob({{"pattern", "*.go"}, {"path", "vendor"}}).Output, "No files found");
  EXPECT_EQ(glob({{"pattern", "*.go"}, {"path", "/"}}).Error, "Cannot search from root. Specify a directory.");
  EXPECT_EQ(glob({{"pattern", "*.go"}, {"path", "missing"}}).Error, "Path not found: missing");
  EXPECT_EQ(run(tool, {{"path", "."}}).error().message, "pattern or patterns is required");
  // A list without any string counts as no pattern at all.
  EXPECT_EQ(run(tool, {{"patterns", {1, 2}}}).error().message, "pattern or patterns is required");
}

TEST_F(GlobToolTest, FindSetsPatternAndFolder) {
  FindTool find;
  EXPECT_EQ(runOk(find, {{"name", "main.go"}}).Output, "cmd/app/main.go");
  EXPECT_EQ(runOk(find, {{"name", "README.md"}}).Output, "README.md\ndocs/README.md");
  // Paths are relative to dir, and a name is found at any depth, including directly in dir.
  EXPECT_EQ(runOk(find, {{"name", "*.ts"}, {"dir", "src"}}).Output, "a.ts\nx/b.ts\nx/y/c.ts");
  EXPECT_EQ(runOk(find, {{"pattern", "x*.go"}}).Output, glob({{"pattern", "x*.go"}}).Output);
  EXPECT_EQ(run(find, util::Json::object()).error().message, "pattern or patterns is required");
}

TEST(LSTool, FoldersFirstHiddenSkippedAndLimits) {
  FileSandbox sb;
  for (const char* d : {"b_dir", "a_dir", "c_dir"}) fs::create_directory(sb.path(d));
  sb.write("z.txt", "12345");
  sb.write("m.txt", "");
  sb.write(".env", "x");
  SmartLSTool tool;
  Result r = runOk(tool, util::Json::object());
  std::vector<std::string> lines = util::split(r.Output, "\n");
  // Three folders and two files, with .env left out; the indexing below relies on this count.
  ASSERT_EQ(lines.size(), 5u) << r.Output;
  // The modes in these expressions assume a umask of 022, which turns 0777 into rwxr-xr-x and 0666
  // into rw-r--r--.
  std::regex dirLine(R"(drwxr-xr-x +\d+ [A-Z][a-z]{2} \d\d \d\d:\d\d a_dir/)");
  EXPECT_TRUE(std::regex_match(lines[0], dirLine)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" b_dir/"));
  EXPECT_TRUE(lines[2].ends_with(" c_dir/"));
  std::regex fileLine(R"(-rw-r--r--        5 [A-Z][a-z]{2} \d\d \d\d:\d\d z\.txt)");
  EXPECT_TRUE(lines[3].ends_with(" m.txt"));
  EXPECT_TRUE(std::regex_match(lines[4], fileLine)) << lines[4];

  EXPECT_NE(runOk(tool, {{"hidden", true}}).Output.find(" .env"), std::string::npos);
  // Folders are put first before the cut, so two entries plus the note leave no file in view.
  std::vector<std::string> two = util::split(runOk(tool, {{"max", 2}}).Output, "\n");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_TRUE(two[0].ends_with(" a_dir/"));
  EXPECT_TRUE(two[1].ends_with(" b_dir/"));
  EXPECT_EQ(two[2], "... (showing first 2 entries)");

  // A single file is shown with a full numeric date, unlike the month name used in a folder's
  // listing.
  std::regex longForm(R"(-rw-r--r--        5 \d{4}-\d\d-\d\d \d\d:\d\d z\.txt)");
  Result file = runOk(tool, {{"path", "z.txt"}});
  EXPECT_TRUE(std::regex_match(file.Output, longForm)) << file.Output;
  EXPECT_EQ(runOk(tool, {{"path", "/"}}).Error, "Cannot list root. Specify a directory.");
  EXPECT_EQ(runOk(tool, {{"path", "nope"}}).Error, "Path not found: nope");
}

TEST(LSTool, ExactlyMaxVisibleEntriesShowsTheNote) {
  FileSandbox sb;
  // Numbers from 1000 to 1099 have equal width, so name order is also numeric order.
  for (int i = 0; i < 100; ++i) sb.write("f" + std::to_string(1000 + i), "");
  sb.write(".hidden", "");
  SmartLSTool tool;
  Result r = runOk(tool, util::Json::object());
  EXPECT_EQ(util::split(r.Output, "\n").size(), 101u);
  // The note appears once the default limit of 100 is reached, even with no visible entry left
  // over. Had .hidden taken a place, f1099 would not be the last name.
  EXPECT_TRUE(r.Output.ends_with("f1099\n... (showing first 100 entries)"));
}

}  // namespace
}  // namespace solvaren::tools::search
