// Reads that stay bounded whatever a file or an answer holds: a huge or sparse file is refused
// or read only in part with a clear message, and every reading tool on a 2 GiB sparse file (and
// WebFetch on a body without end) answers under an address space of 1 GiB.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "support/address_limit.h"
#include "tools/file_test_support.h"
#include "tools/files/edit_tools.h"
#include "tools/files/fs_tools.h"
#include "tools/notebook/notebook_tools.h"
#include "tools/registry.h"
#include "tools/search/grep_tool.h"
#include "util/json.h"
#include "util/strings.h"

namespace solvaren::tools {
namespace {

using ::solvaren::testing::EndlessServer;
using ::solvaren::testing::kTwoGibibytes;
using ::solvaren::testing::makeSparseFile;
using testing::FileSandbox;
using testing::runOk;
using util::Json;

struct Stamp {
  off_t size = -1;
  timespec mtime{};
};
Stamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_size, st.st_mtim};
}
bool sameStamp(const Stamp& a, const Stamp& b) {
  return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// ---------------------------------------------------------------------------------------------
// Tail

TEST(TailBound, AHugeCountReadsOnlyTheLastMebibyteAndSaysSo) {
  FileSandbox sb;
  std::string log;
  for (int i = 0; log.size() < (3u << 20); ++i) log += "line " + std::to_string(i) + " " + std::string(60, '.') + "\n";
  sb.write("app.log", log);
  files::TailTool tool;
  Result r = runOk(tool, {{"path", "app.log"}, {"lines", 100000000}});
  ASSERT_TRUE(r.Success) << r.Error;
  // The last 1,048,576 bytes, their first (partial) line dropped.
  std::vector<std::string> pieces = util::split(log.substr(log.size() - 1048576), "\n");
  pieces.erase(pieces.begin());
  EXPECT_EQ(r.Output, util::join(pieces, "\n") +
                          "\n\n[Tail capped at 1048576 bytes: showing the last " + std::to_string(pieces.size()) +
                          " lines. For earlier lines, call Read with an offset, or use Grep.]");
  // A count the last mebibyte holds is answered as before, without a note.
  Result few = runOk(tool, {{"path", "app.log"}, {"lines", 3}});
  EXPECT_EQ(few.Output, util::join({pieces.end() - 3, pieces.end()}, "\n"));
}

TEST(TailBound, ALastLineLongerThanTheBoundIsAnError) {
  FileSandbox sb;
  ASSERT_TRUE(makeSparseFile(sb.path("big.bin"), kTwoGibibytes));
  files::TailTool tool;
  EXPECT_EQ(runOk(tool, {{"path", "big.bin"}, {"lines", 100000000}}).Error,
            "the last line of big.bin is longer than the 1048576 bytes a line may have");
  // With a final line break the line before it is the last one.
  sb.write("long.txt", "short\n" + std::string(2u << 20, 'x') + "\n");
  EXPECT_EQ(runOk(tool, {{"path", "long.txt"}, {"lines", 10000}}).Error,
            "the last line of long.txt is longer than the 1048576 bytes a line may have");
}

// ---------------------------------------------------------------------------------------------
// Edit and MultiEdit

struct EditCase {
  const char* tool;
  std::function<std::unique_ptr<Tool>()> make;
  Json params;  // without path
};

std::vector<EditCase> editCases(const std::string& oldStr, const std::string& newStr, bool all) {
  return {
      {"Edit", [] { return std::make_unique<files::EditTool>(); },
       {{"old_str", oldStr}, {"new_str", newStr}, {"replace_all", all}}},
      {"MultiEdit", [] { return std::make_unique<files::MultiEditTool>(); },
       {{"edits", Json::array({{{"old_str", oldStr}, {"new_str", newStr}}})}}},
  };
}

TEST(EditBound, AFileLargerThanTheBoundIsRefusedAndLeftAsItIs) {
  FileSandbox sb;
  ASSERT_TRUE(makeSparseFile(sb.path("big.txt"), kTwoGibibytes));
  const Stamp before = stampOf(sb.path("big.txt"));
  for (auto& c : editCases("a", "b", false)) {
    auto tool = c.make();
    Json params = c.params;
    params["path"] = "big.txt";
    EXPECT_EQ(runOk(*tool, params).Error,
              std::string("big.txt is larger than the 8388608 bytes ") + c.tool + " can read whole")
        << c.tool;
  }
  EXPECT_TRUE(sameStamp(before, stampOf(sb.path("big.txt"))));
}

TEST(EditBound, AnEditThatWouldGrowTheFileBeyondTheBoundIsRefused) {
  FileSandbox sb;
  // One mebibyte that one edit makes about 16 times larger: every "a" at once, or the one mark
  // replaced by 16 MiB.
  std::string text = "MARK\n";
  for (int i = 0; i < (1 << 19); ++i) text += "a;";
  sb.write("grow.txt", text);
  const Stamp before = stampOf(sb.path("grow.txt"));
  files::EditTool edit;
  EXPECT_EQ(runOk(edit, {{"path", "grow.txt"}, {"old_str", "a"}, {"new_str", std::string(31, 'b')},
                         {"replace_all", true}})
                .Error,
            "the edit would make grow.txt larger than the 8388608 bytes Edit can read whole");
  files::MultiEditTool multi;
  EXPECT_EQ(runOk(multi, {{"path", "grow.txt"},
                          {"edits", Json::array({{{"old_str", "MARK"}, {"new_str", std::string(16u << 20, 'c')}}})}})
                .Error,
            "the edit would make grow.txt larger than the 8388608 bytes MultiEdit can read whole");
  EXPECT_TRUE(sameStamp(before, stampOf(sb.path("grow.txt"))));
  EXPECT_EQ(sb.read("grow.txt"), text);
}

// ---------------------------------------------------------------------------------------------
// Notebooks

TEST(NotebookBound, AHugeNotebookIsRefusedByTheReaderAndTheEditor) {
  FileSandbox sb;
  // The size the console was seen to abort on.
  ASSERT_TRUE(makeSparseFile(sb.path("x.ipynb"), off_t{3} << 30));
  const Stamp before = stampOf(sb.path("x.ipynb"));
  const std::string refused = "x.ipynb is larger than the 33554432 bytes a notebook tool can read whole";
  notebook::NotebookReadTool reader;
  notebook::NotebookEditTool editor;
  EXPECT_EQ(runOk(reader, {{"path", "x.ipynb"}}).Error, refused);
  EXPECT_EQ(runOk(editor, {{"path", "x.ipynb"}, {"cell_number", 0}, {"edit_mode", "delete"}}).Error, refused);
  EXPECT_TRUE(sameStamp(before, stampOf(sb.path("x.ipynb"))));
}

// A notebook of `cells` empty cells: three bytes a cell, the most values per byte a notebook has.
std::string emptyCells(size_t cells) {
  std::string nb = R"({"nbformat":4,"nbformat_minor":2,"metadata":{},"cells":[)";
  nb.reserve(nb.size() + cells * 3 + 4);
  for (size_t i = 0; i < cells; ++i) nb += i ? ",{}" : "{}";
  return nb + "]}";
}

TEST(NotebookBound, ANotebookOfTooManyValuesIsRefusedBeforeItIsBuilt) {
  FileSandbox sb;
  // The root, its four members and the cells: 500,000 values in all are read, one more is not.
  sb.write("fits.ipynb", emptyCells(500000 - 5));
  sb.write("over.ipynb", emptyCells(500000 - 4));
  notebook::NotebookReadTool reader;
  Result fits = runOk(reader, {{"path", "fits.ipynb"}});
  ASSERT_TRUE(fits.Success) << fits.Error;
  EXPECT_TRUE(fits.Output.starts_with("[Notebook: fits.ipynb | 499995 cells | unknown]\n")) << fits.Output.substr(0, 80);
  EXPECT_EQ(runOk(reader, {{"path", "over.ipynb"}}).Error,
            "over.ipynb holds more than the 500000 JSON values a notebook tool can read");
}

// ---------------------------------------------------------------------------------------------
// Grep

// Each search worker holds a piece of whole lines; a line longer than 16 MiB ends the file's
// search there instead of growing the piece up to a quarter of a gibibyte (and eight workers
// may each hold one).
TEST(GrepBound, ALineLongerThanTheBoundEndsTheFilesSearch) {
  FileSandbox sb;
  sb.write("wide.txt", "before needle\n" + std::string(20u << 20, 'x') + "\nafter needle\n");
  // The built-in engine (ripgrep, when installed, runs as a process of its own).
  search::SmartGrepTool grep(search::kGrepTimeout, "-");
  Result r = runOk(grep, {{"pattern", "needle"}, {"path", "wide.txt"}});
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_NE(r.Output.find("before needle"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("after needle"), std::string::npos) << r.Output;
}

// ---------------------------------------------------------------------------------------------
// Every reading tool under a limited address space

struct BoundedCall {
  std::string tool;
  Json params;
  std::string expect;  // a piece of the answer (output or error)
};

// Runs the calls through the registry; prints one line per call and returns how many did not
// answer as expected. A call whose memory ran out counts as a miss, and the next one runs.
int runCalls(Registry& registry, const std::vector<BoundedCall>& calls) {
  int misses = 0;
  for (const auto& c : calls) {
    Json params = c.params;
    std::string text;
    try {
      auto r = registry.Execute(util::Context::background(), c.tool, params);
      text = !r ? "error value: " + r.error().message : r->Success ? r->Output : r->Error;
    } catch (const std::bad_alloc&) {
      text = "out of memory";
    }
    const bool ok = text.find(c.expect) != std::string::npos;
    misses += ok ? 0 : 1;
    std::fprintf(stderr, "%s %s: %s\n", ok ? "ok" : "MISSED", c.tool.c_str(),
                 util::jsonQuote(text.substr(0, 300)).c_str());
  }
  return misses;
}

TEST(BoundedReads, EveryReadingToolAnswersUnderAnAddressSpaceOfOneGibibyte) {
  if (!::solvaren::testing::kAddressLimitWorks) GTEST_SKIP() << "the sanitizers need more address space";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FileSandbox sb;
  ASSERT_TRUE(makeSparseFile(sb.path("big.txt"), kTwoGibibytes));
  ASSERT_TRUE(makeSparseFile(sb.path("big.ipynb"), kTwoGibibytes));
  ASSERT_TRUE(makeSparseFile(sb.path("README.md"), kTwoGibibytes));
  sb.write("dense.ipynb", emptyCells(500000 - 5));
  EndlessServer page("text/html", "<p>" + std::string(1000, 'w') + "</p>\n");
  const std::vector<BoundedCall> calls = {
      {"Read", {{"path", "big.txt"}}, "is longer than the 1048576 bytes a line may have"},
      {"Read", {{"path", "big.txt"}, {"offset", 100000000}}, "is longer than the 1048576 bytes a line may have"},
      {"Tail", {{"path", "big.txt"}, {"lines", 100000000}}, "is longer than the 1048576 bytes a line may have"},
      {"Edit", {{"path", "big.txt"}, {"old_str", "a"}, {"new_str", "b"}}, "larger than the 8388608 bytes"},
      {"MultiEdit", {{"path", "big.txt"}, {"edits", Json::array({{{"old_str", "a"}, {"new_str", "b"}}})}},
       "larger than the 8388608 bytes"},
      {"NotebookRead", {{"path", "big.ipynb"}}, "larger than the 33554432 bytes"},
      {"NotebookEdit", {{"path", "big.ipynb"}, {"cell_number", 0}, {"edit_mode", "delete"}},
       "larger than the 33554432 bytes"},
      {"NotebookRead", {{"path", "dense.ipynb"}}, "[Notebook: dense.ipynb | 499995 cells | unknown]"},
      {"Grep", {{"pattern", "needle"}, {"path", "big.txt"}}, "No matches found"},
      {"Grep", {{"pattern", "needle"}}, "No matches found"},
      {"Glob", {{"pattern", "*.txt"}}, "big.txt"},
      {"LS", {{"path", "."}}, "big.txt"},
      {"Stat", {{"path", "big.txt"}, {"hash", true}}, "SHA256: (file too large for hash)"},
      {"Explore", Json::object(), "### Key Files (1 found)"},
      {"WebFetch", {{"url", page.origin() + "/"}, {"max_length", 100000000}}, "wwww"},
      // Copy and Append stream a file in pieces of a few mebibytes; run here they would only
      // write 2 GiB to the disk.
  };
  EXPECT_EXIT(
      {
        ::solvaren::testing::ChildScratch scratch{sb.top};
        if (!::solvaren::testing::limitAddressSpace(::solvaren::testing::kOneGibibyte)) scratch.exit(3);
        auto registry = NewRegistry();
        registry->SetWorkspaceRoot(sb.dir);
        // Grep's own engine: ripgrep, when installed, reads in a process of its own.
        registry->Register(std::make_unique<search::SmartGrepTool>(search::kGrepTimeout, "-"));
        scratch.exit(runCalls(*registry, calls) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace solvaren::tools
