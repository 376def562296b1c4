// Devices, FIFOs and sockets where the file tools expect files: every tool refuses them at once
// with one clear text, leaves them as they are, and never waits on a FIFO.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/files/edit_tools.h"
#include "tools/files/fs_tools.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_tools.h"
#include "tools/search/explore_tool.h"
#include "tools/search/glob_tool.h"
#include "tools/search/grep_tool.h"
#include "util/crypto.h"
#include "util/place.h"
#include "util/process.h"

namespace solvaren::tools {
namespace {

namespace fs = std::filesystem;
using testing::BoundSocket;
using testing::FileSandbox;
using testing::kindOf;
using testing::runUnblocking;

class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(sb.path("fifo").c_str(), 0644), 0);
    fifos.push_back(sb.path("fifo"));
    nodes = {"fifo", "sock", "fifo-link"};
    socket = std::make_unique<BoundSocket>(sb.path("sock"));
    ASSERT_TRUE(socket->ok);
    fs::create_symlink("fifo", sb.path("fifo-link"));
    // A character device needs the right to make one (root, as in the project's containers).
    if (::mknod(sb.path("devnull").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) nodes.push_back("devnull");
    sb.write("plain.txt", "a plain file\n");
  }

  FileSandbox sb;
  std::vector<std::string> fifos;
  std::vector<std::string> nodes;
  std::unique_ptr<BoundSocket> socket;
};

TEST_F(SpecialFiles, EveryToolThatOpensAPathRefusesThemAndLeavesThemAsTheyAre) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Tool>()> make;
    std::function<util::Json(const std::string&)> params;
  };
  std::vector<Case> cases = {
      {"Write", [] { return std::make_unique<files::WriteTool>(); },
       [](const std::string& n) { return util::Json{{"path", n}, {"content", "x"}}; }},
      {"Write with expected_hash", [] { return std::make_unique<files::WriteTool>(); },
       [](const std::string& n) {
         return util::Json{{"path", n}, {"content", "x"}, {"expected_hash", util::sha256Hex("")}};
       }},
      {"Create", [] { return std::make_unique<files::CreateTool>(); },
       [](const std::string& n) { return util::Json{{"path", n}, {"content", "x"}}; }},
      {"Append", [] { return std::make_unique<files::AppendTool>(); },
       [](const std::string& n) { return util::Json{{"path", n}, {"content", "x"}}; }},
      {"Edit", [] { return std::make_unique<files::EditTool>(); },
       [](const std::string& n) { return util::Json{{"path", n}, {"old_str", "a"}, {"new_str", "b"}}; }},
      {"MultiEdit", [] { return std::make_unique<files::MultiEditTool>(); },
       [](const std::string& n) {
         return util::Json{{"path", n}, {"edits", util::Json::array({{{"old_str", "a"}, {"new_str", "b"}}})}};
       }},
      {"Read", [] { return std::make_unique<files::SmartReadTool>(); },
       [](const std::string& n) { return util::Json{{"path", n}}; }},
      {"Tail", [] { return std::make_unique<files::TailTool>(); },
       [](const std::string& n) { return util::Json{{"path", n}}; }},
      {"Copy from it", [] { return std::make_unique<files::CopyTool>(); },
       [](const std::string& n) { return util::Json{{"src", n}, {"dst", "copied"}}; }},
      {"Copy onto it", [] { return std::make_unique<files::CopyTool>(); },
       [](const std::string& n) { return util::Json{{"src", "plain.txt"}, {"dst", n}}; }},
      {"Grep, built-in engine", [] { return std::make_unique<search::SmartGrepTool>(search::kGrepTimeout, "-"); },
       [](const std::string& n) { return util::Json{{"pattern", "x"}, {"path", n}}; }},
  };
  if (!util::lookPath("rg").empty()) {
    cases.push_back({"Grep with ripgrep",
                     [] { return std::make_unique<search::SmartGrepTool>(search::kGrepTimeout, util::lookPath("rg")); },
                     [](const std::string& n) { return util::Json{{"pattern", "x"}, {"path", n}}; }});
  }
  for (const auto& c : cases) {
    for (const auto& node : nodes) {
      char before = kindOf(sb.path(node));
      auto tool = c.make();
      Result r = runUnblocking(*tool, c.params(node), fifos);
      EXPECT_FALSE(r.Success) << c.what << " on " << node;
      // A link to one is refused as a link: the engine hands the tool the place it leads to.
      const bool link = std::filesystem::is_symlink(sb.path(node));
      if (!link) {
        EXPECT_EQ(r.Error, "Not a regular file: " + node) << c.what << " on " << node;
      }
      EXPECT_EQ(kindOf(sb.path(node)), before) << c.what << " replaced " << node;
      EXPECT_FALSE(sb.exists("copied")) << c.what << " on " << node;
    }
  }
  EXPECT_EQ(sb.read("plain.txt"), "a plain file\n");
}

TEST_F(SpecialFiles, BatchWriteListsThemAsFailures) {
  files::BatchWriteTool tool;
  util::Json list = util::Json::array();
  for (const auto& n : nodes) list.push_back({{"path", n}, {"content", "x"}});
  Result r = runUnblocking(tool, {{"files", list}}, fifos);
  EXPECT_FALSE(r.Success);
  std::string want = "\nErrors (" + std::to_string(nodes.size()) + "):\n";
  for (const auto& n : nodes)
    want += "  ✗ " + n + ": " +
            (n == "fifo-link" ? "open fifo-link: too many levels of symbolic links" : "Not a regular file: " + n) + "\n";
  EXPECT_EQ(r.Output, want);
  EXPECT_EQ(kindOf(sb.path("fifo")), 'p');
  EXPECT_EQ(kindOf(sb.path("sock")), 's');
}

// Folders that hold FIFOs, also where ignore rules and key files are read, are walked without
// waiting; a tree copy stops at the first one with the same text.
TEST_F(SpecialFiles, FoldersHoldingThemAreWalkedWithoutWaiting) {
  sb.write("tree/a.txt", "x marks the spot\n");
  for (const char* name : {"tree/.gitignore", "tree/README.md", "tree/zfifo"}) {
    ASSERT_EQ(::mkfifo(sb.path(name).c_str(), 0644), 0);
    fifos.push_back(sb.path(name));
  }
  search::SmartGrepTool grep(search::kGrepTimeout, "-");
  EXPECT_EQ(runUnblocking(grep, {{"pattern", "x"}, {"path", "tree"}}, fifos).Output, "tree/a.txt:1:x marks the spot\n");
  search::GlobTool glob;
  EXPECT_TRUE(runUnblocking(glob, {{"pattern", "**/*.txt"}, {"path", "tree"}}, fifos).Success);
  search::ExploreTool explore;
  EXPECT_TRUE(runUnblocking(explore, {{"path", "tree"}}, fifos).Success);
  files::CopyTool copy;
  EXPECT_EQ(runUnblocking(copy, {{"src", "tree"}, {"dst", "tree2"}}, fifos).Error,
            "Not a regular file: tree/.gitignore");
  for (const char* name : {"tree/.gitignore", "tree/README.md", "tree/zfifo"}) EXPECT_EQ(kindOf(sb.path(name)), 'p');
}

// A walked tree with links (to a file, to a folder, dangling), a FIFO, a socket and an endless
// device: Glob lists every entry that is not a folder and enters no linked folder below the
// root; Grep searches the regular files alone; a root written with "." or ".." or with a trailing
// slash walks the same tree under the name it was given. A root through a link reaches a tool as
// the place it leads to, as the registry hands every tool its paths; the link itself is never
// followed by the walk.
TEST_F(SpecialFiles, WalkedTreesGiveExactLinesThroughLinksDotsAndSpecialEntries) {
  sb.write("walk/a.txt", "x in a\n");
  sb.write("walk/sub/b.txt", "x in b\n");
  fs::create_symlink("sub/b.txt", sb.path("walk/link-file"));
  fs::create_symlink("sub", sb.path("walk/link-dir"));
  fs::create_symlink("missing", sb.path("walk/dangling"));
  ASSERT_EQ(::mkfifo(sb.path("walk/sub/pipe").c_str(), 0644), 0);
  fifos.push_back(sb.path("walk/sub/pipe"));
  BoundSocket sock(sb.path("walk/sock"));
  ASSERT_TRUE(sock.ok);
  const bool device = ::mknod(sb.path("walk/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  const std::string all =
      std::string("a.txt\ndangling\nlink-dir\nlink-file\nsock\nsub/b.txt\nsub/pipe") + (device ? "\nzero" : "");
  auto place = [](const std::string& path) { return util::resolvePlace(path, "", util::FinalLink::Follow).value(); };
  struct Case {
    util::Json params;
    std::string glob;  // Glob's output for the same pattern and path
    std::string grep;  // Grep's output for "x"
  };
  const std::vector<Case> cases = {
      {{{"pattern", "**/*"}, {"path", "walk"}}, all, "walk/a.txt:1:x in a\nwalk/sub/b.txt:1:x in b\n"},
      {{{"pattern", "**/*"}, {"path", "walk/."}}, all, "walk/./a.txt:1:x in a\nwalk/./sub/b.txt:1:x in b\n"},
      {{{"pattern", "**/*"}, {"path", "walk/sub/.."}}, all, "walk/sub/../a.txt:1:x in a\nwalk/sub/../sub/b.txt:1:x in b\n"},
      {{{"pattern", "**/*"}, {"path", place("walk/link-dir")}}, "b.txt\npipe", place("walk/sub") + "/b.txt:1:x in b\n"},
      {{{"pattern", "**/*"}, {"path", place("walk/link-dir/")}}, "b.txt\npipe", place("walk/sub") + "/b.txt:1:x in b\n"},
      {{{"pattern", "*link*"}, {"path", "walk"}}, "link-dir\nlink-file", "walk/a.txt:1:x in a\nwalk/sub/b.txt:1:x in b\n"},
      {{{"pattern", "**/*e"}, {"path", "walk/sub/../"}}, "link-file\nsub/pipe", "walk/sub/../a.txt:1:x in a\nwalk/sub/../sub/b.txt:1:x in b\n"},
  };
  search::GlobTool glob;
  search::SmartGrepTool grep(search::kGrepTimeout, "-");
  for (const auto& c : cases) {
    util::Json globParams = c.params;
    globParams["max_results"] = 1000;
    EXPECT_EQ(runUnblocking(glob, globParams, fifos).Output, c.glob) << c.params.dump();
    util::Json grepParams = {{"pattern", "x"}, {"path", c.params["path"]}};
    EXPECT_EQ(runUnblocking(grep, grepParams, fifos).Output, c.grep) << c.params.dump();
  }
  EXPECT_EQ(kindOf(sb.path("walk/sub/pipe")), 'p');
  // Handed the link itself, the walk does not follow it.
  EXPECT_EQ(runUnblocking(grep, {{"pattern", "x"}, {"path", "walk/link-dir"}}, fifos).Output.find("x in b"),
            std::string::npos);
}

}  // namespace
}  // namespace solvaren::tools
