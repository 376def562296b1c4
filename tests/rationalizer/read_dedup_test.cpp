#include "rationalizer/runner/read_dedup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "rationalizer/context_test_util.h"
#include "rationalizer/dispatch_fakes.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

TEST(ParseReadHeader, KeepsOnlyReadsThatStoppedEarly) {
  struct Case {
    std::string output;
    std::optional<std::pair<int64_t, int64_t>> info;
  } cases[] = {
      {"[Showing lines 1-2000 of 5000 total]\nbody", std::pair<int64_t, int64_t>{2000, 5000}},
      {"[Showing lines 4001-5000 of 5000 total]\nbody", std::nullopt},
      {"[Showing lines 1-10 of 10 total]", std::nullopt},
      {"[Showing lines 1-x of 10 total]", std::nullopt},
      {"[Showing lines ", std::nullopt},
      {"plain file text", std::nullopt},
      {"Output too large (40000 chars). Preview: [Showing lines 1-2 of 9 total]", std::nullopt},
  };
  for (auto& c : cases) {
    auto info = parseReadHeader(c.output);
    ASSERT_EQ(info.has_value(), c.info.has_value()) << c.output;
    if (info) {
      EXPECT_EQ(info->ShownEnd, c.info->first);
      EXPECT_EQ(info->TotalLines, c.info->second);
    }
  }
}

TEST(WholePath, MatchesOnlyWherePathStandsAlone) {
  struct Case {
    std::string text, path;
    bool found;
  } cases[] = {
      {"[Read] File: a.go\npackage x", "a.go", true},
      {"see a.go.", "a.go", true},
      {"(a.go)", "a.go", true},
      {"[Read] /src/data.go", "a.go", false},
      {"[Read] a.go.bak", "a.go", false},
      {"[Read] /work/src/a.go", "src/a.go", false},
      {"[Read] /work/src/a.go and src/a.go", "src/a.go", true},
      {"[Read] a.gox", "a.go", false},
      {"", "a.go", false},
  };
  for (auto& c : cases) EXPECT_EQ(containsWholePath(c.text, c.path), c.found) << c.text << " / " << c.path;
}

TEST(IsFileInContext, LooksAtNonAgedUserMessagesWithReadResults) {
  auto results = resultMsg({"r1"}, "Tool results:\n\nOK | [Read] File: src/main.go\npackage main\n\n");
  std::vector<types::Message> h = {systemMsg("read src/main.go [Read"), userMsg("hi"), callMsg({"r1"}), results};
  EXPECT_TRUE(isFileInContext(h, "./src/main.go"));
  EXPECT_TRUE(isFileInContext(h, "SRC\\Main.go"));  // the canonical form is lower case
  EXPECT_FALSE(isFileInContext(h, "main.go"));      // only the whole path counts
  EXPECT_FALSE(isFileInContext(h, ""));
  h[3].Aged = true;
  EXPECT_FALSE(isFileInContext(h, "src/main.go"));  // the system prompt does not count either

  // The stored side is compared as it is: an upper-case path does not match.
  std::vector<types::Message> g = {userMsg("x"), resultMsg({"r"}, "OK | [Read] File: SRC/A.go")};
  EXPECT_FALSE(isFileInContext(g, "SRC/A.go"));
  // A result block alone is enough, when it shows "[Read" and the path.
  auto m = userMsg("Tool results:");
  m.ToolResults.push_back({"r", "[Read] lib/x.py:\nimport os", false});
  EXPECT_TRUE(isFileInContext({m}, "lib/x.py"));
}

// A Read tool over a file of `total` numbered lines, answering as the real tool does.
FakeTool::Fn readTool(int total, std::atomic<int>* notFound = nullptr) {
  return [total, notFound](const tools::Params& p) -> util::Result<tools::Result> {
    std::string path = p.value("path", "");
    if (path.find("missing") != std::string::npos) {
      if (notFound) ++*notFound;
      return tools::Result::failure("File not found: " + path);
    }
    int64_t offset = p.contains("offset") && p["offset"].is_number() ? p["offset"].get<int64_t>() : 0;
    int64_t limit = p.contains("limit") && p["limit"].is_number() ? p["limit"].get<int64_t>() : 2000;
    int64_t last = std::min<int64_t>(total, offset + limit);
    std::string out;
    if (offset > 0 || last - offset >= limit) out = fmt::format("[Showing lines {}-{} of {} total]\n", offset + 1, last, total);
    out += fmt::format("line {} .. line {}", offset + 1, last);
    return tools::Result::ok(out);
  };
}

class ReadDedupTest : public ToolPathTest {
 protected:
  util::Result<std::string> read(Json params) { return executeTool(util::Context(), "id", "Read", std::move(params)); }
  std::optional<int64_t> offsetSent(size_t i) {
    auto calls = reader->recorded();
    if (i >= calls.size() || !calls[i].contains("offset")) return std::nullopt;
    return calls[i]["offset"].get<int64_t>();
  }
  FakeTool* reader = nullptr;
};

TEST_F(ReadDedupTest, PartialReadsContinueWhereTheyStopped) {
  reader = add("Read", true, readTool(5000));
  util::LogCapture log;
  ASSERT_TRUE(read({{"path", "big.txt"}}));
  EXPECT_EQ(offsetSent(0), std::nullopt);
  ASSERT_TRUE(read({{"path", "big.txt"}}));
  EXPECT_EQ(offsetSent(1), 2000);
  EXPECT_TRUE(log.contains("[executeTool] auto-continue Read path=big.txt offset=2000 total=5000"));
  auto third = read({{"path", "big.txt"}});
  EXPECT_EQ(offsetSent(2), 4000);
  EXPECT_TRUE(third->starts_with("[Showing lines 4001-5000 of 5000 total]"));
  EXPECT_EQ(r->session().readsInProgress(), 0u);
  ASSERT_TRUE(read({{"path", "big.txt"}}));
  EXPECT_EQ(offsetSent(3), std::nullopt);  // shown to the end: the next read starts at the top
}

TEST_F(ReadDedupTest, ExplicitOffsetsAreNeverAnsweredFromContextOrContinued) {
  reader = add("Read", true, readTool(5000));
  ASSERT_TRUE(read({{"path", "big.txt"}}));  // entry at 2000
  ASSERT_TRUE(read({{"path", "big.txt"}, {"offset", 0}}));
  EXPECT_EQ(offsetSent(1), 0);
  ASSERT_TRUE(read({{"path", "big.txt"}, {"start_line", "10"}}));
  EXPECT_EQ(reader->recorded()[2]["offset"], "10");  // passed on unchanged
  ASSERT_TRUE(read({{"path", "big.txt"}, {"offset", 100}, {"line_count", 50}}));
  EXPECT_EQ(reader->recorded()[3]["limit"], 50);
  auto progress = r->session().readProgress("big.txt");
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->ShownEnd, 150);  // the explicit read's header updated the entry
}

TEST_F(ReadDedupTest, ContentStillInTheConversationIsNotReadAgain) {
  reader = add("Read", true, readTool(10));
  r->session().edit([](std::vector<types::Message>& ms) {
    ms = {systemMsg(), userMsg("go"), callMsg({"c1"}),
          resultMsg({"c1"}, "Tool results:\n\nOK | [Read] File: pkg/util.go\npackage util\n\n")};
  });
  util::LogCapture log;
  auto out = read({{"path", "./pkg/util.go"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "[ALREADY IN CONTEXT] pkg/util.go was already read and its content is still in the conversation. Use the "
            "existing content instead of re-reading.");
  EXPECT_EQ(reader->count(), 0u);
  EXPECT_TRUE(log.contains("[executeTool] READ_DEDUP path=pkg/util.go (already in context)"));
  EXPECT_FALSE(approvals->hasActivity("reading|running|lendo|./pkg/util.go"));

  // A file whose name only ends the same way is read.
  ASSERT_TRUE(read({{"path", "util.go"}}));
  EXPECT_EQ(reader->count(), 1u);

  // Once the result has aged, the file is read again.
  r->session().edit([](std::vector<types::Message>& ms) { ms[3].Aged = true; });
  ASSERT_TRUE(read({{"path", "pkg/util.go"}}));
  EXPECT_EQ(reader->count(), 2u);
}

TEST_F(ReadDedupTest, PendingContinuationIsNeverAnsweredFromContext) {
  reader = add("Read", true, readTool(5000));
  ASSERT_TRUE(read({{"path", "big.txt"}}));
  // The first part of the file now stands in the conversation.
  r->session().edit([](std::vector<types::Message>& ms) {
    ms = {systemMsg(), userMsg("go"), callMsg({"c1"}),
          resultMsg({"c1"}, "Tool results:\n\nOK | [Read] File: big.txt\n[Showing lines 1-2000 of 5000 total]\n\n")};
  });
  auto out = read({{"path", "big.txt"}});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->starts_with("[ALREADY IN CONTEXT]"));
  EXPECT_EQ(offsetSent(1), 2000);
  // Written another way, the same file still reads on rather than being refused.
  ASSERT_TRUE(read({{"path", "./big.txt"}}));
  EXPECT_EQ(reader->count(), 3u);
}

TEST_F(ReadDedupTest, MissingFileGetsASearchForItsBaseName) {
  std::atomic<int> notFound{0};
  add("Read", true, readTool(10, &notFound));
  std::string globOut;
  auto* glob = add("Glob", true, [&](const tools::Params&) -> util::Result<tools::Result> {
    return tools::Result::ok(globOut);
  });
  util::LogCapture log;
  globOut = "a/missing.go\nb/missing.go\nc/missing.go\nd/missing.go\ne/missing.go\nf/missing.go\ng/missing.go\n";
  auto results = runCalls({tc("1", "Read", {{"path", "src/missing.go"}})});
  EXPECT_EQ(results[0],
            "[Read] ERROR: File not found: " + project + "/src/missing.go (AUTO-GLOB **/missing.go encontrou:\n"
            "a/missing.go\nb/missing.go\nc/missing.go\nd/missing.go\ne/missing.go\n... (+2))");
  EXPECT_EQ(glob->recorded()[0], (Json{{"pattern", "**/missing.go"}}));
  EXPECT_TRUE(log.contains(
      "[executeToolCalls] READ_NOT_FOUND path=\"src/missing.go\" count=1 autoGlob=\"**/missing.go\" matches=7"));

  globOut = "No files found";
  results = runCalls({tc("2", "read_file", {{"file", "src\\missing.go"}})});
  EXPECT_EQ(results[0], "[read_file] ERROR: File not found: " + project +
                            "/src\\missing.go (AUTO-GLOB **/missing.go: nenhum resultado)");
  EXPECT_TRUE(log.contains("count=1 autoGlob=\"**/missing.go\" matches=0"));
  results = runCalls({tc("3", "Read", {{"path", "src/missing.go"}})});
  EXPECT_TRUE(log.contains("path=\"src/missing.go\" count=2"));
  EXPECT_EQ(r->session().notFoundCount("src/missing.go"), 2);

  // Another tool with the same error text gets no search.
  add("Grep", true, [](const tools::Params&) { return util::Result<tools::Result>(tools::Result::failure("File not found: x")); });
  results = runCalls({tc("4", "Grep", {{"pattern", "x"}})});
  EXPECT_EQ(results[0], "[Grep] ERROR: File not found: x");
}

}  // namespace
}  // namespace solvaren::rationalizer
