#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/search/grep_tool.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::tools::search {
namespace {

namespace fs = std::filesystem;
using testing::FileSandbox;
using testing::run;
using testing::runOk;

// A tree with what makes content searches differ: ignore files inside a git repository, hidden
// entries, excluded folders, binary files, long lines, Windows line ends and names that are not
// UTF-8.
void buildTree(const FileSandbox& sb) {
  sb.write("proj/.git/HEAD", "ref: refs/heads/main\n");
  sb.write("proj/.gitignore", "*.log\nsecret/\n!keep.log\n/anchored.txt\n");
  sb.write("proj/src/main.go", "package main\n\nfunc main() {\n\tprintln(\"hello world\")\n}\n// TODO: hello again\n");
  sb.write("proj/src/util/strings.go", "package util\n// Hello upper\nfunc hello() string { return \"hello\" }\n");
  sb.write("proj/src/util/strings_test.go", "package util\nfunc TestHello(t *T) { hello() }\n");
  sb.write("proj/src/app.ts", "export const hello = 1;\r\nconst x = 'HELLO';\r\n");
  sb.write("proj/src/deep/a/b/c/notes.md", "# hello notes\n\nsome hello text\nlast line without newline hello");
  sb.write("proj/run.log", "hello from a log\n");
  sb.write("proj/keep.log", "hello kept log\n");
  sb.write("proj/anchored.txt", "hello anchored\n");
  sb.write("proj/sub/anchored.txt", "hello not anchored\n");
  sb.write("proj/secret/key.txt", "hello secret\n");
  sb.write("proj/.hidden/h.txt", "hello hidden\n");
  sb.write("proj/.env", "HELLO=1\n");
  sb.write("proj/node_modules/lib/index.js", "hello module\n");
  sb.write("proj/build/out.txt", "hello build\n");
  sb.write("proj/web/app.min.js", "hello minified\n");
  sb.write("proj/web/app.js", "function hello() {}\nhello();\n");
  sb.write("proj/web/.ignore", "generated/\n");
  sb.write("proj/web/generated/g.js", "hello generated\n");
  sb.write("proj/data/blob.bin", std::string("hello\0binary\n", 13));
  // A NUL past the first block: the lines before its block are searched. ripgrep's answer for such
  // a file depends on the files its reader met before, so it is searched in a folder of its own.
  std::string late = "hello before nul\n" + std::string(70000, 'a') + "\nhello in the nul block\n" + std::string(1, '\0');
  sb.write("solo/late.bin", late);
  // Files larger than the piece a search reads at a time (a few hundred KB): matches on both sides
  // of every piece's end, one line longer than a piece, and a NUL far past the first piece.
  std::string pieces;
  for (int i = 0; i < 12000; ++i) {
    pieces += i % 997 == 0 ? fmt::format("hello {} {}\n", i, std::string(50, '-')) : std::string(60, '.') + "\n";
    if (i == 6000) pieces += std::string(300000, 'q') + " hello in a long line\n";
  }
  sb.write("pieces/long.txt", pieces);
  sb.write("latenul/late.bin", pieces.substr(0, 520000) + std::string(1, '\0') + pieces.substr(520000));
  sb.write("proj/data/wide.txt", std::string(600, 'w') + " hello\nshort hello\n" + std::string(499, 'x') + "\n");
  sb.write("proj/names/caf\xe9.txt", "hello latin1 name\n");
  sb.write("proj/names/ok-\xff\xfe.md", "hello bad bytes\n");
  sb.write("proj/ctx.txt", "l1\nl2\nl3 hello\nl4 hello\nl5\nl6\nl7\nl8\nl9\nl10 hello\nl11\nl12\n");
  fs::create_symlink("src/main.go", sb.path("proj/link.go"));
}

class GrepEquivalence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (util::lookPath("rg").empty()) GTEST_SKIP() << "ripgrep is not installed";
    buildTree(sb);
    // ripgrep walks in parallel and prints files in the order it finishes them; told to sort by
    // path it walks each folder in name order, as the built-in engine does, so the two outputs
    // can be compared line for line, in order.
    std::string config = sb.top + "/ripgreprc";
    std::ofstream(config) << "--sort=path\n";
    if (const char* old = std::getenv("RIPGREP_CONFIG_PATH")) oldConfig = old;
    setenv("RIPGREP_CONFIG_PATH", config.c_str(), 1);
  }
  void TearDown() override {
    if (oldConfig) {
      setenv("RIPGREP_CONFIG_PATH", oldConfig->c_str(), 1);
    } else {
      unsetenv("RIPGREP_CONFIG_PATH");
    }
  }
  std::optional<std::string> oldConfig;
  // The same call with ripgrep on the search path and with a search path that has none.
  std::pair<Result, Result> both(util::Json params) {
    SmartGrepTool ripgrep(kGrepTimeout, util::lookPath("rg"));
    SmartGrepTool builtIn(kGrepTimeout, "-");
    return {runOk(ripgrep, params), runOk(builtIn, params)};
  }
  FileSandbox sb;
};

TEST_F(GrepEquivalence, SameLinesForEveryOptionMix) {
  struct Case {
    util::Json params;
  };
  std::vector<util::Json> cases = {
      {{"pattern", "hello"}, {"path", "proj"}},
      {{"pattern", "hello"}, {"path", "./proj/"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"case_insensitive", true}},
      {{"pattern", "hello"}, {"path", "proj"}, {"output_mode", "count"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"output_mode", "files"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"output_mode", "files_with_matches"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"type", "go"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"type", "js"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"type", "docs"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"glob", "*_test.go"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"glob", "src/**"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"glob", "!*.go"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"glob", "*.env"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"glob", "proj/src/*.ts"}},
      {{"pattern", "h.llo\\("}, {"path", "proj"}},
      {{"pattern", "hello("}, {"path", "proj"}, {"fixed_string", true}},
      {{"pattern", "hello("}, {"path", "proj"}},
      {{"pattern", "^hello"}, {"path", "proj"}},
      {{"pattern", "hello$"}, {"path", "proj"}},
      {{"pattern", "'$"}, {"path", "proj/src"}},
      {{"pattern", "[^a-z]+$"}, {"path", "proj/src/util"}},
      {{"pattern", "main\\(\\) \\{\\s+println"}, {"path", "proj"}, {"multiline", true}},
      {{"pattern", "hello"}, {"path", "proj/ctx.txt"}, {"context", 1}},
      {{"pattern", "hello"}, {"path", "proj/ctx.txt"}, {"context_before", 2}},
      {{"pattern", "hello"}, {"path", "proj/ctx.txt"}, {"context_after", 1}, {"max_results", 1}},
      {{"pattern", "hello"}, {"path", "proj"}, {"context", 1}},
      {{"pattern", "hello"}, {"path", "solo"}},
      {{"pattern", "hello"}, {"path", "solo"}, {"output_mode", "files"}},
      {{"pattern", "hello"}, {"path", "solo"}, {"output_mode", "count"}},
      {{"pattern", "hello"}, {"path", "pieces"}},
      {{"pattern", "hello"}, {"path", "pieces"}, {"output_mode", "count"}},
      {{"pattern", "hello \\d+"}, {"path", "pieces"}, {"context", 1}},
      {{"pattern", "hello"}, {"path", "latenul"}},
      {{"pattern", "hello"}, {"path", "latenul"}, {"output_mode", "count"}},
      {{"pattern", "hello"}, {"path", "latenul"}, {"output_mode", "files"}},
      {{"pattern", "hello"}, {"path", "proj/data/blob.bin"}},
      {{"pattern", "hello"}, {"path", "proj/data/blob.bin"}, {"output_mode", "count"}},
      {{"pattern", "hello"}, {"path", "proj/.hidden/h.txt"}},
      {{"pattern", "hello"}, {"path", "proj/build"}},
      {{"pattern", "hello"}, {"path", "proj"}, {"max_results", 0}},
      {{"pattern", "zzz-nothing"}, {"path", "proj"}},
      {{"pattern", "-x"}, {"path", "proj"}},
      {{"pattern", ""}, {"path", "proj/ctx.txt"}},
  };
  for (const auto& params : cases) {
    std::string pattern = params.value("pattern", "");
    if (pattern.empty()) continue;
    auto [rg, native] = both(params);
    EXPECT_EQ(rg.Success, native.Success) << params.dump();
    EXPECT_EQ(rg.Error, native.Error) << params.dump();
    EXPECT_EQ(rg.Output, native.Output)
        << params.dump() << "\n--- rg:\n" << rg.Output << "\n--- built-in:\n" << native.Output;
  }
}

// Patterns whose plain letters a line must hold, mixed with repetitions, optional parts, groups,
// classes, anchors and escapes, on lines that hold those letters without matching: the same
// lines as ripgrep's, also past the first line, in counts and at the end of a file without a
// line break.
TEST_F(GrepEquivalence, PatternsWithPlainPartsFindTheSameLines) {
  sb.write("lit/a.txt",
           "abc abbbc ac\nac only\nbc and abd\nxyz yz xxyz\nyz\ncd abcd\nab\ncd\naab ab\nfoo.go bar\nfoogo\n"
           "foo at start\nthe end foo\nneedle_41 needle_x\nneedle_\nhello world\nhelo wor\ncaf\xc3\xa9 cafe\n"
           "tail foo");
  sb.write("lit/b.txt", "start foo\nfoo\n[x] y{2}\nyy y\nsplit end\nstart next\n");
  sb.write("lit/c.txt", "foo\nbar\nfoo bar\nxfoo\n\nbar\n");
  std::vector<util::Json> cases = {
      {{"pattern", "ab+c"}, {"path", "lit"}},
      {{"pattern", "a?bc"}, {"path", "lit"}},
      {{"pattern", "x*yz"}, {"path", "lit"}},
      {{"pattern", "(ab)?cd"}, {"path", "lit"}},
      {{"pattern", "a{2}b"}, {"path", "lit"}},
      {{"pattern", "ab{1,}d?"}, {"path", "lit"}},
      {{"pattern", "foo\\.go\\b"}, {"path", "lit"}},
      {{"pattern", "foo.go"}, {"path", "lit"}},
      {{"pattern", "^foo"}, {"path", "lit"}},
      {{"pattern", "foo$"}, {"path", "lit"}},
      {{"pattern", "needle_[0-9]+"}, {"path", "lit"}},
      {{"pattern", "hel+o wor"}, {"path", "lit"}},
      {{"pattern", "caf\xc3\xa9?"}, {"path", "lit"}},
      {{"pattern", "[xy]\\] y\\{2\\}"}, {"path", "lit"}},
      {{"pattern", "y{2}"}, {"path", "lit"}},
      {{"pattern", "abc|yz"}, {"path", "lit"}},
      {{"pattern", "foo\\s+bar"}, {"path", "lit"}},  // no match takes in a line break
      {{"pattern", "o[^x]bar"}, {"path", "lit"}},
      {{"pattern", "xfoo\\s*bar"}, {"path", "lit"}},
      {{"pattern", "foo"}, {"path", "lit"}, {"output_mode", "count"}},
      {{"pattern", "a.b"}, {"path", "lit"}, {"fixed_string", true}},
      {{"pattern", "foo.go"}, {"path", "lit"}, {"fixed_string", true}},
      {{"pattern", "ABC"}, {"path", "lit"}, {"case_insensitive", true}},
      {{"pattern", "end\\nstart"}, {"path", "lit"}, {"multiline", true}},
      {{"pattern", "foo"}, {"path", "lit"}, {"context", 1}},
  };
  for (const auto& params : cases) {
    auto [rg, native] = both(params);
    EXPECT_EQ(rg.Output, native.Output)
        << params.dump() << "\n--- rg:\n" << rg.Output << "\n--- built-in:\n" << native.Output;
  }
}

TEST_F(GrepEquivalence, SingleFileOutputIsIdenticalIncludingOrder) {
  for (util::Json params : {util::Json{{"pattern", "hello"}, {"path", "proj/ctx.txt"}, {"context", 1}},
                            util::Json{{"pattern", "l\\d"}, {"path", "proj/ctx.txt"}, {"max_results", 3}},
                            util::Json{{"pattern", "hello"}, {"path", "proj/src/deep"}, {"context_after", 2}}}) {
    auto [rg, native] = both(params);
    EXPECT_EQ(rg.Output, native.Output) << params.dump();
  }
}

class GrepBuiltIn : public ::testing::Test {
 protected:
  Result grep(util::Json params) { return runOk(tool, params); }
  FileSandbox sb;
  SmartGrepTool tool{kGrepTimeout, "-"};
};

TEST_F(GrepBuiltIn, TruncatesToMaxResultsWithANote) {
  std::string body;
  for (int i = 1; i <= 5; ++i) body += "match " + std::to_string(i) + "\n";
  sb.write("f.txt", body);
  EXPECT_EQ(grep({{"pattern", "match"}, {"path", "f.txt"}, {"max_results", 5}}).Output,
            "1:match 1\n2:match 2\n3:match 3\n4:match 4\n5:match 5\n");
  sb.write("g/a.txt", body);
  sb.write("g/b.txt", body);
  // Five lines per file at most, ten lines in all: cut to four with the note.
  EXPECT_EQ(grep({{"pattern", "match"}, {"path", "g"}, {"max_results", 4}}).Output,
            "g/a.txt:1:match 1\ng/a.txt:2:match 2\ng/a.txt:3:match 3\ng/a.txt:4:match 4\n\n[Output truncated: "
            "showing 4 matches. Use glob, type, or path to narrow search.]");
}

TEST_F(GrepBuiltIn, CapsTheOutputAt100000Bytes) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += std::string(400, 'k') + " needle\n";
  sb.write("big.txt", body);
  Result r = grep({{"pattern", "needle"}, {"path", "big.txt"}, {"max_results", 1000}});
  EXPECT_TRUE(r.Output.ends_with("\n\n[Output truncated at 100000 chars (~25000 tokens). Use max_results, glob, or "
                                 "type filters to reduce output.]"));
  EXPECT_EQ(r.Output.find("\n\n[Output truncated at"), 100000u);
}

TEST_F(GrepBuiltIn, FilesLargerThanOneReadPieceKeepTheirLineNumbers) {
  std::string body;
  body.reserve(41u << 20);
  std::string filler(99, '.');
  filler += '\n';
  std::string want;
  for (int i = 1; i <= 420000; ++i) {
    if (i % 50000 == 0) {
      body += "needle " + std::to_string(i) + "\n";
      want += "big/log.txt:" + std::to_string(i) + ":needle " + std::to_string(i) + "\n";
    } else {
      body += filler;
    }
  }
  sb.write("big/log.txt", body);
  EXPECT_EQ(grep({{"pattern", "needle"}, {"path", "big"}}).Output, want);
  EXPECT_EQ(grep({{"pattern", "needle"}, {"path", "big"}, {"output_mode", "count"}}).Output, "big/log.txt:8\n");
  EXPECT_EQ(grep({{"pattern", "needle"}, {"path", "big/log.txt"}, {"max_results", 3}, {"output_mode", "count"}}).Output,
            "3\n");
}

// A context as large as a number the model can send reaches the file's ends and no further.
TEST_F(GrepBuiltIn, TheLargestContextsTakeTheWholeFile) {
  sb.write("ctx/a.txt", "one\ntwo\nmatch\nfour\nfive\n");
  const std::string before = "ctx/a.txt-1-one\nctx/a.txt-2-two\n", hit = "ctx/a.txt:3:match\n",
                    after = "ctx/a.txt-4-four\nctx/a.txt-5-five\n";
  const std::pair<const char*, std::string> keys[] = {
      {"context", before + hit + after}, {"context_before", before + hit}, {"context_after", hit + after}};
  for (const auto& [key, want] : keys) {
    for (const util::Json& n : {util::Json(std::numeric_limits<int64_t>::max()), util::Json(1e300),
                                util::Json(std::numeric_limits<int64_t>::max() - 2)}) {
      EXPECT_EQ(grep({{"pattern", "match"}, {"path", "ctx"}, {key, n}}).Output, want) << key << "=" << n.dump();
    }
  }
}

// A count sent larger than a signed 64-bit number holds (JSON reads it as unsigned) is as large as
// a number can be, never wrapped round to a negative count that shows nothing.
TEST_F(GrepBuiltIn, CountsBeyondTheSignedRangeAreTheLargest) {
  sb.write("big/a.txt", "one\nmatch\nthree\n");
  const util::Json huge(std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(huge.is_number_unsigned());
  EXPECT_EQ(grep({{"pattern", "match"}, {"path", "big"}, {"context", huge}}).Output,
            "big/a.txt-1-one\nbig/a.txt:2:match\nbig/a.txt-3-three\n");
  EXPECT_EQ(grep({{"pattern", "match"}, {"path", "big"}, {"max_results", huge}}).Output, "big/a.txt:2:match\n");
}

TEST_F(GrepBuiltIn, RefusalsAndBadInput) {
  EXPECT_EQ(run(tool, {{"path", "."}}).error().message, "pattern is required");
  EXPECT_EQ(run(tool, {{"pattern", ""}}).error().message, "pattern is required");
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", "/"}}).Error,
            "Cannot search from root. Specify a directory. Use path=\".\" for current directory.");
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", "nope"}}).Error, "Path not found: nope. Use LS to verify the path exists.");
  sb.write("a.txt", "foo( bar\n");
  EXPECT_EQ(grep({{"pattern", "foo("}}).Output,
            "No matches found. Try: case_insensitive=true, or check your pattern syntax.");
  EXPECT_EQ(grep({{"pattern", "foo("}, {"fixed_string", true}}).Output, "./a.txt:1:foo( bar\n");
  // A pattern that looks like an option is still a pattern; an empty path means ".".
  sb.write("d.txt", "-v is here\n");
  EXPECT_EQ(grep({{"pattern", "-v"}, {"path", ""}}).Output, "./d.txt:1:-v is here\n");
}

TEST_F(GrepBuiltIn, HomeShorthandAndStartingFolderKept) {
  fs::create_directories(sb.home + "/notes");
  std::ofstream(sb.home + "/notes/n.txt") << "remember this\n";
  EXPECT_EQ(grep({{"pattern", "remember"}, {"path", "~/notes"}}).Output, sb.home + "/notes/n.txt:1:remember this\n");
}

// A search of a folder that holds a user's credentials (a home folder) leaves them out, whatever
// admits hidden names: the firewall asks before one is read, so a search must not read it
// unasked. Named as the search path, a credential file is searched (it was judged as itself).
TEST_F(GrepBuiltIn, CredentialFilesBelowTheSearchFolderAreLeftOut) {
  sb.write("home/.ssh/id_rsa", "secret ssh key\n");
  sb.write("home/.aws/credentials", "secret aws key\n");
  sb.write("home/credentials.json", "secret json key\n");
  sb.write("home/work/credentials/token.txt", "secret token\n");
  sb.write("home/work/.env", "secret env\n");
  sb.write("home/.gitconfig", "secret git token\n");
  sb.write("home/notes.txt", "secret plan\n");
  for (util::Json params : {util::Json{{"pattern", "secret"}, {"path", "home"}},
                            util::Json{{"pattern", "secret"}, {"path", "home"}, {"glob", "*"}},
                            util::Json{{"pattern", "secret"}, {"path", "home"}, {"glob", "**/.*/*"}},
                            util::Json{{"pattern", "secret"}, {"path", "home"}, {"output_mode", "files"}}}) {
    const std::string out = grep(params).Output;
    if (!params.contains("glob") || params["glob"] == "*") {
      EXPECT_NE(out.find("home/notes.txt"), std::string::npos) << params.dump();
    }
    for (const char* leak : {"ssh", "aws", "json key", "token", "env", "git"})
      EXPECT_EQ(out.find(leak), std::string::npos) << params.dump() << "\n" << out;
  }
  EXPECT_EQ(grep({{"pattern", "secret"}, {"path", "home/credentials.json"}}).Output, "1:secret json key\n");
  EXPECT_EQ(grep({{"pattern", "secret"}, {"path", "home/.ssh"}}).Output, "home/.ssh/id_rsa:1:secret ssh key\n");
}

// A line longer than what a search holds ends the search of its file with a note, never in
// silence: the matches after it are not missed unsaid.
TEST_F(GrepBuiltIn, ALineTooLongToHoldEndsTheFileWithANote) {
  std::string body = "needle one\n" + std::string(17u << 20, 'x') + "\nneedle two\n";
  sb.write("long/l.txt", body);
  // A binary file (a NUL first) is left out as binary, whatever its lines.
  sb.write("long/zeros.bin", std::string(1, '\0') + std::string(17u << 20, 'x'));
  const std::string out = grep({{"pattern", "needle"}, {"path", "long"}}).Output;
  EXPECT_EQ(out,
            "long/l.txt:1:needle one\nlong/l.txt: WARNING: stopped searching at line 2, longer than 16777216 "
            "bytes\n");
}

TEST(GrepBuiltInLimits, AnEndlessDeviceIsRefusedAtOnce) {
  SmartGrepTool tool(std::chrono::milliseconds(300), "-");
  Result r = runOk(tool, {{"pattern", "x"}, {"path", "/dev/zero"}});
  EXPECT_EQ(r.Error, "Not a regular file: /dev/zero");
}

TEST(GrepBuiltInLimits, AnEndedCallSearchesNothing) {
  FileSandbox sb;
  sb.write("d/a.txt", "x\n");
  SmartGrepTool tool(kGrepTimeout, "-");
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  cancel();
  auto r = tool.Execute(ctx, {{"pattern", "x"}, {"path", "d"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "No matches found. Try: case_insensitive=true, or check your pattern syntax.");
}

// Many files searched side by side, every other one binary (its record is reset when the NUL is
// found) while the others finish and read the finished prefix: the output is the text files' in
// walk order. Under ThreadSanitizer this is where a record written without the lock shows.
TEST_F(GrepBuiltIn, ManyFilesSearchedSideBySideKeepTheWalkOrder) {
  std::string want;
  for (int i = 0; i < 400; ++i) {
    std::string name = fmt::format("many/f{:03d}", i);
    if (i % 2) {
      sb.write(name + ".bin", std::string("x\0binary\n", 10));
    } else {
      sb.write(name + ".txt", "x " + std::to_string(i) + "\n");
      want += name + ".txt:1:x " + std::to_string(i) + "\n";
    }
  }
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", "many"}, {"max_results", 1000}}).Output, want);
}

// More folders than batches are kept in flight (the walk waits for the answer to catch up and
// the finished records are dropped as they join it): still every match, in walk order, with
// the tool's cut and note at max_results.
TEST_F(GrepBuiltIn, ATreeOfManyFoldersKeepsTheWalkOrderWhileTheWalkWaits) {
  std::string want;
  for (int i = 0; i < 1500; ++i) {
    std::string name = fmt::format("wide/d{:04d}/f.txt", i);
    sb.write(name, "x " + std::to_string(i) + "\n");
    want += name + ":1:x " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", "wide"}, {"max_results", 2000}}).Output, want);
  EXPECT_EQ(grep({{"pattern", "x"}, {"path", "wide"}, {"max_results", 1200}}).Output,
            want.substr(0, want.find("wide/d1200/")) +
                "\n[Output truncated: showing 1200 matches. Use glob, type, or path to narrow search.]");
}

TEST(GrepRipgrep, ArgumentsInOrder) {
  grepOptions o;
  o.pattern = "-p";
  o.path = "src";
  o.outputMode = "content";
  o.context = 0;
  o.contextBefore = 2;
  o.contextAfter = 3;
  o.type = "go";
  o.glob = "*.go";
  o.multiline = true;
  o.fixedString = true;
  o.caseInsensitive = true;
  o.maxResults = 7;
  std::vector<std::string> want = {"-n", "-M", "500", "-B", "2", "-A", "3", "--type", "go", "--glob", "*.go",
                                   "--multiline", "--multiline-dotall", "-F", "-i", "--max-count", "7",
                                   "--no-heading", "--color", "never"};
  for (const auto& g : grepExcludeGlobs()) {
    want.push_back("--glob");
    want.push_back("!" + g);
  }
  for (const char* g : {".ssh", ".aws", ".env", "credentials*", ".gitconfig"})
    want.insert(want.end(), {"--glob", std::string("!") + g});
  want.insert(want.end(), {"--", "-p", "src"});
  EXPECT_EQ(ripgrepArgs(o), want);
  EXPECT_EQ(grepExcludeGlobs().size(), 20u);
  o.outputMode = "count";
  o.context = 4;
  auto args = ripgrepArgs(o);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"-c", "-C", "4"}));
}

TEST(GrepRipgrep, TimesOutWithTheFixedMessage) {
  FileSandbox sb;
  sb.write("slow-rg", "#!/bin/sh\nsleep 5\n");
  ::chmod(sb.path("slow-rg").c_str(), 0755);
  SmartGrepTool tool(std::chrono::milliseconds(200), sb.path("slow-rg"));
  auto start = std::chrono::steady_clock::now();
  Result r = runOk(tool, {{"pattern", "x"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(r.Error, "Search timed out (30s). Try narrowing your search with type, glob, or path filters.");
}

TEST(GrepRipgrep, ExactlyMaxResultsLinesStayWhole) {
  if (util::lookPath("rg").empty()) GTEST_SKIP() << "ripgrep is not installed";
  FileSandbox sb;
  sb.write("f.txt", "a1\na2\na3\n");
  SmartGrepTool tool(kGrepTimeout, util::lookPath("rg"));
  EXPECT_EQ(runOk(tool, {{"pattern", "a"}, {"path", "f.txt"}, {"max_results", 3}}).Output, "1:a1\n2:a2\n3:a3\n");
  sb.write("g/x.txt", "a1\na2\n");
  sb.write("g/y.txt", "a1\n");
  Result cut = runOk(tool, {{"pattern", "a"}, {"path", "g"}, {"max_results", 2}});
  EXPECT_TRUE(cut.Output.ends_with("\n\n[Output truncated: showing 2 matches. Use glob, type, or path to narrow "
                                   "search.]"));
  EXPECT_EQ(util::split(cut.Output, "\n").size(), 4u);
}

TEST(GrepFileTypes, TypeNamesMatchByFileName) {
  EXPECT_TRUE(matchFileType("src/a.go", "go"));
  EXPECT_FALSE(matchFileType("src/a.go", "Go"));
  EXPECT_TRUE(matchFileType("x/y.hpp", "cpp"));
  EXPECT_TRUE(matchFileType("x/y.h", "c"));
  EXPECT_TRUE(matchFileType("home/.bashrc", "sh"));
  EXPECT_FALSE(matchFileType("a.md", "docs"));
  EXPECT_EQ(grepFileTypes().size(), 21u);
}

}  // namespace
}  // namespace solvaren::tools::search
