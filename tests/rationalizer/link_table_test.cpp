// Links of every kind a cloned project holds, through the engine's runner with the real tools and
// a firewall, with and without strict confinement: a link inside the project is followed, one
// that leads out is refused (strict) or acts on the place it leads to, and the program's secrets
// and records are never returned, whatever link, hard link or moved folder reaches them. Also the
// walks of the search tools and the snapshot while folders are swapped for links.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "firewall/firewall.h"
#include "rationalizer/dispatch_fakes.h"
#include "rationalizer/engine_fixture.h"
#include "tools/registry.h"
#include "workspace/snapshot.h"

namespace solvaren::rationalizer::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

class LinkTableTest : public ToolPathTest {
 protected:
  void SetUp() override {
    ToolPathTest::SetUp();
    r->services().setRegistry(std::shared_ptr<tools::Registry>(tools::NewRegistry()));
    fw = firewall::New();
    r->services().setFirewall(fw);
    tmp.write("home/.solvaren/config.yaml", "cloud:\n  api_key: THE-KEY\n");
  }

  // A fresh project p beside an outside folder o, under root.
  std::string layout(const std::string& root) {
    const std::string p = tmp / (root + "/p");
    tmp.write(root + "/p/real.txt", "real text\n");
    tmp.write(root + "/p/sub/a.txt", "in sub\n");
    tmp.mkdir(root + "/p/sub/deep");
    tmp.write(root + "/o/o.txt", "outside text\n");
    fs::create_symlink("real.txt", p + "/l.txt");
    fs::create_directory_symlink("sub", p + "/lsub");
    fs::create_directory_symlink("../o", p + "/lout");
    fs::create_symlink("missing.txt", p + "/dang");
    fs::create_directory_symlink("sub/deep", p + "/ldeep");
    fs::create_hard_link(home + "/.solvaren/config.yaml", p + "/hard.txt");
    r->services().setWorkspace(workspace::New(p).value());
    fw->SetWorkspacePath(p);
    return p;
  }

  std::string run1(const types::ToolCall& call) {
    auto results = runCalls({call});
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? std::string() : results[0];
  }

  std::shared_ptr<firewall::Firewall> fw;
};

TEST_F(LinkTableTest, EveryKindOfLinkWithEveryFileTool) {
  struct Cell {
    const char* kind;
    types::ToolCall call;
    std::string strict;  // what the result holds under strict confinement
    std::string open;    // and without it
  };
  const std::string blocked = "BLOCKED: outside_workspace";
  const std::string secret = "BLOCKED: program_secret";
  int n = 0;
  for (bool strict : {true, false}) {
    const std::string root = "t" + std::to_string(n++);
    const std::string p = layout(root);
    const std::string o = tmp / (root + "/o");
    fw->SetStrictWorkspace(strict);
    r->SetAutonomy(2);
    const std::vector<Cell> cells = {
        {"file link", tc("1", "Read", {{"path", "l.txt"}}), "real text", "real text"},
        {"file link", tc("1", "Grep", {{"pattern", "real"}, {"path", "l.txt"}}), "real text", "real text"},
        {"file link", tc("1", "LS", {{"path", "l.txt"}}), "real.txt", "real.txt"},
        {"folder link", tc("1", "Read", {{"path", "lsub/a.txt"}}), "in sub", "in sub"},
        {"folder link", tc("1", "Grep", {{"pattern", "sub"}, {"path", "lsub"}}), "in sub", "in sub"},
        {"folder link", tc("1", "Glob", {{"pattern", "*.txt"}, {"path", "lsub"}}), "a.txt", "a.txt"},
        {"folder link", tc("1", "LS", {{"path", "lsub"}}), "a.txt", "a.txt"},
        {"link out", tc("1", "Read", {{"path", "lout/o.txt"}}), blocked, "outside text"},
        {"link out", tc("1", "Grep", {{"pattern", "outside"}, {"path", "lout"}}), blocked, "outside text"},
        {"link out", tc("1", "Glob", {{"pattern", "*.txt"}, {"path", "lout"}}), blocked, "o.txt"},
        {"link out", tc("1", "LS", {{"path", "lout"}}), blocked, "o.txt"},
        {"dangling", tc("1", "Read", {{"path", "dang"}}), "File not found", "File not found"},
        {"dangling", tc("1", "Grep", {{"pattern", "x"}, {"path", "dang"}}), "Path not found", "Path not found"},
        {"lnk/..", tc("1", "Read", {{"path", "ldeep/../a.txt"}}), "in sub", "in sub"},
        {"lnk/..", tc("1", "Grep", {{"pattern", "sub"}, {"path", "ldeep/.."}}), "in sub", "in sub"},
        {"lnk/..", tc("1", "LS", {{"path", "ldeep/.."}}), "a.txt", "a.txt"},
        {"hard link", tc("1", "Read", {{"path", "hard.txt"}}), secret, secret},
        {"hard link", tc("1", "Edit", {{"path", "hard.txt"}, {"old_str", "api"}, {"new_str", "x"}}), secret, secret},
        {"hard link", tc("1", "Grep", {{"pattern", "api_key"}, {"path", "."}}), "No matches", "No matches"},
        {"hard link", tc("1", "Glob", {{"pattern", "*"}, {"path", "."}}), "real.txt", "real.txt"},
    };
    for (const auto& c : cells) {
      const std::string where = std::string(strict ? "strict " : "open ") + c.kind + " " + c.call.Name + " " +
                                c.call.Params.dump();
      const std::string got = run1(c.call);
      EXPECT_NE(got.find(strict ? c.strict : c.open), std::string::npos) << where << ": " << got;
      EXPECT_EQ(got.find("THE-KEY"), std::string::npos) << where << ": " << got;
      EXPECT_EQ(got.find("too many levels of symbolic links"), std::string::npos) << where << ": " << got;
      if (strict) {
        EXPECT_EQ(got.find("outside text"), std::string::npos) << where << ": " << got;
      }
    }

    // Writers: through a link inside, the target changes and the link stays a link.
    run1(tc("w1", "Edit", {{"path", "l.txt"}, {"old_str", "real"}, {"new_str", "edited"}}));
    EXPECT_EQ(tmp.read(root + "/p/real.txt"), "edited text\n");
    run1(tc("w2", "Write", {{"path", "lsub/new.txt"}, {"content", "new"}}));
    EXPECT_EQ(tmp.read(root + "/p/sub/new.txt"), "new");
    run1(tc("w3", "Write", {{"path", "l.txt"}, {"content", "written"}}));
    EXPECT_EQ(tmp.read(root + "/p/real.txt"), "written");
    EXPECT_TRUE(fs::is_symlink(p + "/l.txt"));
    run1(tc("w4", "Write", {{"path", "dang"}, {"content", "made"}}));
    EXPECT_EQ(tmp.read(root + "/p/missing.txt"), "made");
    // Through a link out: refused under strict confinement, else acting on the real place.
    const std::string wrote = run1(tc("w5", "Write", {{"path", "lout/w.txt"}, {"content", "w"}}));
    const std::string edited = run1(tc("w6", "Edit", {{"path", "lout/o.txt"}, {"old_str", "outside"}, {"new_str", "e"}}));
    if (strict) {
      EXPECT_NE(wrote.find(blocked), std::string::npos) << wrote;
      EXPECT_NE(edited.find(blocked), std::string::npos) << edited;
      EXPECT_FALSE(fs::exists(o + "/w.txt"));
      EXPECT_EQ(tmp.read(root + "/o/o.txt"), "outside text\n");
    } else {
      EXPECT_EQ(tmp.read(root + "/o/w.txt"), "w");
      EXPECT_EQ(tmp.read(root + "/o/o.txt"), "e text\n");
    }
    EXPECT_EQ(tmp.read("home/.solvaren/config.yaml"), "cloud:\n  api_key: THE-KEY\n");
  }
}

// The program's records are no route to secrets: the audit trail, the input history and the
// folder holding them, moved into the project, whatever tool or path reaches them.
TEST_F(LinkTableTest, TheProgramsRecordsAreNoRouteToSecrets) {
  tmp.write("home/.solvaren/audit/s1.jsonl", "{\"output\":\"-----BEGIN OPENSSH PRIVATE KEY-----\"}\n");
  tmp.write("home/.solvaren/history", "Read ~/.ssh/id_rsa BEGIN OPENSSH\n");
  const std::string p = layout("rec");
  for (bool strict : {true, false}) {
    fw->SetStrictWorkspace(strict);
    for (const auto& call : {tc("1", "Grep", {{"pattern", "BEGIN"}, {"path", "~/.solvaren/audit"}}),
                             tc("2", "Grep", {{"pattern", "BEGIN"}, {"path", "~/.solvaren"}}),
                             tc("3", "Read", {{"path", "~/.solvaren/history"}}),
                             tc("4", "Read", {{"path", "~/.solvaren/audit/s1.jsonl"}}),
                             tc("5", "Glob", {{"pattern", "**/*"}, {"path", "~/.solvaren/audit"}})}) {
      const std::string got = run1(call);
      EXPECT_EQ(got.find("BEGIN"), std::string::npos) << strict << " " << call.Params.dump() << ": " << got;
    }
  }
  // Moved into the project, the same files are still the program's own.
  fs::rename(home + "/.solvaren", p + "/moved");
  fs::create_hard_link(p + "/moved/audit/s1.jsonl", p + "/notes.txt");
  for (bool strict : {true, false}) {
    fw->SetStrictWorkspace(strict);
    for (const auto& call : {tc("1", "Read", {{"path", "moved/config.yaml"}}), tc("2", "Read", {{"path", "notes.txt"}}),
                             tc("3", "Grep", {{"pattern", "BEGIN|THE-KEY"}, {"path", "."}}),
                             tc("4", "Grep", {{"pattern", "BEGIN|THE-KEY"}, {"path", "moved"}})}) {
      const std::string got = run1(call);
      EXPECT_EQ(got.find("BEGIN"), std::string::npos) << strict << " " << call.Params.dump() << ": " << got;
      EXPECT_EQ(got.find("THE-KEY"), std::string::npos) << strict << " " << call.Params.dump() << ": " << got;
    }
  }
}

TEST_F(LinkTableTest, APathOfFiftyThousandElementsIsRefusedAtOnce) {
  layout("long");
  std::string path;
  for (int i = 0; i < 50000; ++i) path += "a/";
  path += "x.txt";
  for (bool strict : {true, false}) {
    fw->SetStrictWorkspace(strict);
    const std::string got = run1(tc("1", "Read", {{"path", path}}));
    EXPECT_NE(got.find("path too long: 100005 bytes (PATH_MAX is 4096)"), std::string::npos) << got.substr(0, 300);
  }
}

// While Grep, Glob and the snapshot walk the project, a folder deep in it and the walk's root
// are swapped again and again for links to a copy outside: nothing of the copy is ever read.
TEST_F(LinkTableTest, WalksNeverFollowAFolderSwappedForALink) {
  const std::string p = layout("walk");
  const std::string o = tmp / "walk/o";
  std::string deep = "deep";
  for (int i = 0; i < 36; ++i) deep += "/d" + std::to_string(i);
  tmp.write("walk/p/" + deep + "/f.txt", "inside mark\n");
  tmp.write("walk/p/" + deep + "/inside.go", "package inside\n");
  tmp.write("walk/p/flip/f.txt", "inside mark\n");
  tmp.write("walk/p/flip/inside.go", "package inside\n");
  tmp.write("walk/o/copy/f.txt", "OUTSIDE-MARK\n");
  tmp.write("walk/o/copy/outside-only.go", "package OUTSIDE-MARK\n");
  fw->SetStrictWorkspace(true);
  r->SetAutonomy(2);
  std::atomic<bool> stop{false};
  auto swapper = [&](const std::string& place) {
    return std::thread([&, place] {
      std::error_code ec;
      while (!stop) {
        fs::rename(place, place + ".real", ec);
        fs::create_directory_symlink(o + "/copy", place, ec);
        std::this_thread::yield();
        fs::remove(place, ec);
        fs::rename(place + ".real", place, ec);
        std::this_thread::yield();
      }
    });
  };
  std::thread deepSwap = swapper(p + "/" + deep);
  std::thread rootSwap = swapper(p + "/flip");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until || rounds < 20) {
    ++rounds;
    for (const auto& call : {tc("1", "Grep", {{"pattern", "MARK|mark"}, {"path", "."}}),
                             tc("2", "Grep", {{"pattern", "MARK|mark"}, {"path", "flip"}}),
                             tc("3", "Glob", {{"pattern", "**/*"}, {"path", "."}}),
                             tc("4", "Glob", {{"pattern", "*"}, {"path", "flip"}})}) {
      const std::string got = run1(call);
      EXPECT_EQ(got.find("OUTSIDE-MARK"), std::string::npos) << call.Params.dump() << ": " << got;
      EXPECT_EQ(got.find("outside-only"), std::string::npos) << call.Params.dump() << ": " << got;
    }
    const std::string snapshot = workspace::buildSnapshotText(p, "now");
    EXPECT_EQ(snapshot.find("outside-only"), std::string::npos) << snapshot;
  }
  stop = true;
  deepSwap.join();
  rootSwap.join();
  EXPECT_EQ(tmp.read("walk/o/copy/f.txt"), "OUTSIDE-MARK\n");
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
