// A cloned project whose .solvaren folder, files in it, or manifests are links leading out of
// the project: nothing from there is read into the project's context or snapshot, and nothing
// there is written, appended to or removed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/scratch.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json.h"
#include "workspace/init_this.h"
#include "workspace/snapshot.h"
#include "workspace/workspace.h"

namespace solvaren::workspace {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr const char* kSecret = "OUTSIDE-SECRET-7f3a";

// proj/ is the cloned project; out/ stands for the user's files elsewhere.
struct Cloned {
  ScratchDir d;
  std::string proj = d / "proj";
  std::string out = d / "out";
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  Cloned() {
    d.mkdir("proj/.solvaren");
    d.mkdir("out");
  }
  // proj/rel becomes a link to out/name, which holds text.
  void linkOut(const std::string& rel, const std::string& name, const std::string& text) {
    d.write("out/" + name, text);
    fs::create_directories(fs::path(proj + "/" + rel).parent_path());
    fs::create_symlink(out + "/" + name, proj + "/" + rel);
  }
  WorkspacePtr open() {
    auto ws = *New(proj);
    ws->setClock(clock);
    return ws;
  }
  // Every file under out/ with its bytes.
  std::map<std::string, std::string> outside() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) files[fs::relative(e.path(), out).string()] = d.read("out/" + fs::relative(e.path(), out).string());
    return files;
  }
};

TEST(ClonedProject, LinkedProjectFilesAndManifestsAreLeftOutOfContextAndSnapshot) {
  struct Case {
    const char* rel;
    std::string text;
  };
  const std::string secret = kSecret;
  const Case cases[] = {
      {".solvaren/MEMORY.md", "# Memória\n" + secret + "\n"},
      {".solvaren/PROJECT.md", "# Projeto\n\n## Descrição\n" + secret + "\n"},
      {".solvaren/SNAPSHOT.md", "# Project Snapshot\n" + secret + "\n"},
      {"requirements.txt", secret + "==1.0\n"},
      {"package.json", R"({"name":"x","dependencies":{")" + secret + R"(":"1"}})"},
      {"go.mod", "module " + secret + "\n\ngo 1.22\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Cloned t;
    t.d.write("proj/.solvaren/RULES.yaml", "rules: [be kind]\n");
    t.linkOut(c.rel, "target", c.text);
    auto ws = t.open();
    auto snap = ws->GenerateSnapshot();
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->find(kSecret), std::string::npos);
    EXPECT_EQ(ws->GetContext().find(kSecret), std::string::npos);
    EXPECT_EQ(ws->GetSnapshot().find(kSecret), std::string::npos);
    EXPECT_FALSE(ws->Project && ws->Project->Raw.find(kSecret) != std::string::npos);
  }
}

// The same with the whole .solvaren folder a link to a folder elsewhere.
TEST(ClonedProject, ALinkedProjectFolderIsNeitherReadNorWritten) {
  Cloned t;
  fs::remove(t.proj + "/.solvaren");
  t.d.write("out/MEMORY.md", std::string("notes ") + kSecret + "\n");
  t.d.write("out/PROJECT.md", std::string("# P\n\n## Descrição\n") + kSecret + "\n");
  t.d.write("out/RULES.yaml", "rules: [x]\n");
  fs::create_symlink(t.out, t.proj + "/.solvaren");
  const auto before = t.outside();
  auto ws = t.open();
  EXPECT_EQ(ws->GetContext().find(kSecret), std::string::npos);
  EXPECT_FALSE(ws->GenerateSnapshot());
  EXPECT_FALSE(ws->AddMemory("decision", "x"));
  (void)ws->InitThis();
  (void)ws->InitThisReset();
  EXPECT_EQ(t.outside(), before);
}

// Every file the project analysis, the memory notes and the snapshot write, made a link to a
// file elsewhere: that file keeps its bytes, whatever the program does.
TEST(ClonedProject, WritesNeverGoThroughALinkedFile) {
  for (const char* rel : {".solvaren/.init-log.txt", ".solvaren/.init-state.json", ".solvaren/MEMORY.md",
                          ".solvaren/SNAPSHOT.md", ".solvaren/SNAPSHOT.md.tmp", ".solvaren/PROJECT.md",
                          ".solvaren/RULES.yaml", ".solvaren/.todo.md"}) {
    SCOPED_TRACE(rel);
    Cloned t;
    t.d.write("proj/go.mod", "module x\n");
    t.linkOut(rel, "bashrc", "# the user's shell start-up\n");
    auto ws = t.open();
    for (int i = 0; i < 3; ++i) (void)ws->InitThis();
    (void)ws->AddMemory("decision", "x");
    (void)ws->GenerateSnapshot();
    (void)ws->InitThisReset();
    EXPECT_EQ(t.d.read("out/bashrc"), "# the user's shell start-up\n");
  }
}

// A status from the project's state file never reaches the log as written.
TEST(ClonedProject, AStatusFromTheStateFileIsNotCopiedIntoTheLog) {
  Cloned t;
  t.d.write("proj/.solvaren/.init-state.json", R"({"status":"$(touch pwned)\necho hi","phase":2})");
  auto ws = t.open();
  ASSERT_TRUE(ws->InitThis());
  std::string log = t.d.read("proj/.solvaren/.init-log.txt");
  EXPECT_NE(log.find("Resuming from phase 2, status: unknown\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("$("), std::string::npos) << log;
}

// A manifest far larger than any real one is left out of the snapshot (and is not read whole).
TEST(ClonedProject, AnOversizedManifestIsLeftOut) {
  Cloned t;
  std::string big = R"({"name":"x","dependencies":{"leftpad":"1"}})";
  big += std::string(kMaxProjectFileBytes, ' ');
  t.d.write("proj/package.json", big);
  Dependencies d = extractDependencies(t.proj);
  EXPECT_TRUE(d.Deps.empty());
  t.d.write("proj/package.json", R"({"name":"x","dependencies":{"leftpad":"1"}})");
  EXPECT_FALSE(extractDependencies(t.proj).Deps.empty());
}

}  // namespace
}  // namespace solvaren::workspace
