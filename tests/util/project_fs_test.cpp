/*
 * Runs the project file calls against real scratch folders and checks both what they return and
 * what is left on disk. The link tests build a Cloned project, pass its root and a relative path
 * to a call, then confirm that the folder beside it is unchanged. The other tests use a bare
 * scratch folder with "p" as the project root. Where an error text is checked it is compared
 * whole, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/scratch.h"
#include "util/files.h"
#include "util/project_fs.h"

using namespace solvaren::util;
namespace fs = std::filesystem;

namespace {

// A cloned project beside a folder it must never reach: "proj/.solvaren/cache" and
// "proj/notes.md" lead outside.
struct Cloned {
  // Must stay the first member: proj and out are initialized from it, in declaration order.
  solvaren::testing::ScratchDir dir;
  std::string proj = dir / "proj";
  std::string out = dir / "out";
  Cloned() {
    dir.write("out/secret.txt", "outside secret\n");
    dir.write("out/index.json", "{\"theirs\":1}");
    // Also brings proj/.solvaren into being, which the first link needs because create_symlink
    // makes no parent folders.
    dir.write("proj/.solvaren/state.json", "{}");
    fs::create_symlink(out, proj + "/.solvaren/cache");
    fs::create_symlink(out + "/secret.txt", proj + "/notes.md");
  }
  void expectOutsideUntouched() const {
    EXPECT_EQ(dir.read("out/secret.txt"), "outside secret\n");
    EXPECT_EQ(dir.read("out/index.json"), "{\"theirs\":1}");
    // The two entries are secret.txt and index.json. Counting catches a stray temporary or new
    // folder that comparing contents would miss; entries deeper down are not counted.
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(out)) ++n;
    EXPECT_EQ(n, 2u) << "something was added outside";
  }
};

}  // namespace

TEST(ProjectFs, LinksInTheWayAreRefusedAndOutsideStaysUntouched) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> run;  // the error text, "" on success
    // Where the link itself sits, which the error must name, not the path asked for: reading
    // .solvaren/cache/secret.txt must blame .solvaren/cache.
    const char* rel;
  };
  // Generic because the calls return different result types. A call that wrongly succeeds yields
  // "", which then fails the comparison with the expected message.
  auto text = [](const auto& r) { return r ? std::string() : r.error().message; };
  const Case cases[] = {
      {"read through a folder link", [&](const std::string& p) { return text(readProjectFile(p, ".solvaren/cache/secret.txt", 1 << 20)); }, ".solvaren/cache"},
      {"read a file link", [&](const std::string& p) { return text(readProjectFile(p, "notes.md", 1 << 20)); }, "notes.md"},
      {"write through a folder link", [&](const std::string& p) { return text(writeProjectFile(p, ".solvaren/cache/index.json", "{}", 0644)); }, ".solvaren/cache"},
      {"write below a folder link", [&](const std::string& p) { return text(writeProjectFile(p, ".solvaren/cache/templates/x.bin", "b", 0644)); }, ".solvaren/cache"},
      {"append through a folder link", [&](const std::string& p) { return text(appendProjectFile(p, ".solvaren/cache/secret.txt", "x", 0644)); }, ".solvaren/cache"},
      {"append to a file link", [&](const std::string& p) { return text(appendProjectFile(p, "notes.md", "x", 0644)); }, "notes.md"},
      {"open a folder link", [&](const std::string& p) { return text(openProjectFolder(p, ".solvaren/cache", false)); }, ".solvaren/cache"},
      {"create below a folder link", [&](const std::string& p) { return text(openProjectFolder(p, ".solvaren/cache/new", true)); }, ".solvaren/cache"},
      {"remove through a folder link", [&](const std::string& p) { return text(removeProjectEntry(p, ".solvaren/cache/secret.txt")); }, ".solvaren/cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so damage done by one call cannot fail or hide another.
    Cloned t;
    EXPECT_EQ(c.run(t.proj), t.proj + "/" + c.rel + " is a symbolic link");
    t.expectOutsideUntouched();
  }
}

TEST(ProjectFs, TheLastPartALinkIsReplacedOrRemovedItselfNeverFollowed) {
  Cloned t;
  // Unlike appending, which is refused on this same link, a write puts a regular file in the
  // link's place.
  ASSERT_TRUE(writeProjectFile(t.proj, "notes.md", "ours", 0600));
  EXPECT_FALSE(fs::is_symlink(t.proj + "/notes.md"));
  EXPECT_EQ(t.dir.read("proj/notes.md"), "ours");
  EXPECT_EQ(t.dir.mode("proj/notes.md"), 0600u);
  ASSERT_TRUE(removeProjectEntry(t.proj, ".solvaren/cache"));
  // symlink_status looks at the link itself. A plain exists follows it, and would also be false if
  // the target had been deleted and the link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.proj + "/.solvaren/cache")));
  t.expectOutsideUntouched();
}

TEST(ProjectFs, WritesCreateFoldersAndClearStaleTemporaries) {
  solvaren::testing::ScratchDir d;
  // The name is a dot, the target's name, ".tmp-" and a suffix; writing memory.key must clear it.
  d.write("p/.solvaren/.memory.key.tmp-0a1b2c3d4e", "old key");  // left by a killed write
  ASSERT_TRUE(writeProjectFile(d.path + "/p", ".solvaren/memory.key", "key", 0600));
  EXPECT_EQ(d.read("p/.solvaren/memory.key"), "key");
  EXPECT_FALSE(d.exists("p/.solvaren/.memory.key.tmp-0a1b2c3d4e"));
  ASSERT_TRUE(writeProjectFile(d.path + "/p", "a/b/c.txt", "deep", 0644));
  ASSERT_TRUE(appendProjectFile(d.path + "/p", "a/b/c.txt", "er", 0644));
  // Neither the folder nor the file exists yet, so append has to create both, and the mode applies
  // to the new file.
  ASSERT_TRUE(appendProjectFile(d.path + "/p", "logs/new.log", "one\n", 0600));
  EXPECT_EQ(d.read("p/a/b/c.txt"), "deeper");
  EXPECT_EQ(d.mode("p/logs/new.log"), 0600u);
}

TEST(ProjectFs, ReadsAreBoundedAndOnlyOfRegularFiles) {
  solvaren::testing::ScratchDir d;
  d.write("p/eight.txt", "12345678");
  d.mkdir("p/folder");
  ASSERT_EQ(::mkfifo((d.path + "/p/pipe").c_str(), 0600), 0);
  // The limit is inclusive: eight bytes pass with a limit of 8 and fail with 7.
  EXPECT_EQ(*readProjectFile(d.path + "/p", "eight.txt", 8), "12345678");
  auto big = readProjectFile(d.path + "/p", "eight.txt", 7);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, d.path + "/p/eight.txt is larger than 7 bytes");
  auto fifo = readProjectFile(d.path + "/p", "pipe", 100);  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "read " + d.path + "/p/pipe: not a regular file");
  EXPECT_FALSE(readProjectFile(d.path + "/p", "folder", 100));
  auto missing = readProjectFile(d.path + "/p", "none/x.md", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound));
}

TEST(ProjectFs, PathsLeavingTheFolderAreRefused) {
  solvaren::testing::ScratchDir d;
  d.mkdir("p");
  // "a/../../x" goes one down and two up, ending beside p. Folder a does not exist, yet the
  // expected error is about leaving the project, not about a missing file.
  for (const char* rel : {"../x", "a/../../x", "/etc/passwd", ""}) {
    SCOPED_TRACE(rel);
    auto r = readProjectFile(d.path + "/p", rel, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, joinPath(d.path + "/p", rel) + ": not a path inside " + d.path + "/p");
    EXPECT_FALSE(writeProjectFile(d.path + "/p", rel, "x", 0644));
  }
  // Both "../x" and "a/../../x" would have landed here had a write gone through.
  EXPECT_FALSE(d.exists("x"));
}
