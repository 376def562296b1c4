/*
 * Checks the project snapshot, from the text GenerateSnapshot builds and stores in
 * .solvaren/SNAPSHOT.md to the decision whether a stored one may still be used. The helpers for
 * the tree, key files, source roots, file index, fingerprint and dependencies are tested alone
 * first, then together on a small Go project. The fingerprint embedded at the end of the text
 * links the two halves: IsSnapshotValid compares it with the current sources and also compares
 * file times with the manifests. Expected texts are exact, down to padding and blank lines.
 */
#include "workspace/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <fmt/format.h>

#include "util/clock.h"
#include "support/scratch.h"
#include "util/writer.h"
#include "workspace/workspace.h"

namespace solvaren::workspace {
namespace {

using testing::ScratchDir;

// Reproduces the column layout of the tree. Text that already fills the width is returned
// unchanged, never cut.
std::string pad(std::string s, size_t w) {
  if (s.size() < w) s.append(w - s.size(), ' ');
  return s;
}

// Moves a file's modification time by `seconds` from now.
void setMtime(const std::string& path, int seconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // shifted value. Moving times by whole seconds spares the tests from sleeping or relying on how
  // fast files are written.
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec += seconds;
  ts[1] = ts[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(Snapshot, EmptyRootGivesTheBareSnapshot) {
  ScratchDir d;
  auto ws = *New(d.path);
  auto clock = std::make_shared<util::FakeClock>();
  ws->setClock(clock);
  auto text = ws->GenerateSnapshot();
  ASSERT_TRUE(text) << text.error().message;
  // An empty root still gets its "./" line, padded and followed by a space with no counts. The
  // fingerprint is the one for no source files at all, the same value the fingerprint test expects
  // before src exists.
  std::string expected = "# Project Snapshot\n_Generated: " + util::formatLocal(clock->now(), "%Y-%m-%d %H:%M") +
                         "_\n\n## Structure\n```\n" + pad("./", 30) + " \n```\n\n\n" +
                         "<!-- IndexFingerprint:e3b0c44298fc1c14 -->\n";
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(d.read(".solvaren/SNAPSHOT.md"), expected);
  EXPECT_EQ(d.mode(".solvaren/SNAPSHOT.md"), 0644u);
  EXPECT_FALSE(d.exists(".solvaren/SNAPSHOT.md.tmp"));
  EXPECT_EQ(ws->GetSnapshot(), expected);
}

TEST(Snapshot, TreeCountsExtensionsToTwoLevels) {
  ScratchDir d;
  for (int i = 0; i < 3; ++i) d.write(fmt::format("g{}.go", i), "");
  for (int i = 0; i < 12; ++i) d.write(fmt::format("m{}.md", i), "");
  d.write("Makefile", "");
  d.write(".gitignore", "");
  d.write("a/b/deep.txt", "");
  d.write("a/b/c/too-deep.txt", "");
  d.write("node_modules/x.js", "");
  d.write(".git/config.txt", "");
  d.write(".github/workflow.yml", "");
  d.write("only/sub/x.py", "");
  // .gitignore counts as an extension of its own, while Makefile has none and is not counted.
  // Folders without direct files, such as a/ and only/, get no line although their subfolders do.
  // node_modules and .git are skipped, .github is not, and the third level is cut off.
  std::string tree = buildCompactTree(d.path, 2);
  EXPECT_EQ(tree, pad("./", 30) + " 1 .gitignore, 12 .md, 3 .go\n" +
                      "  " + pad(".github/", 28) + " 1 .yml\n" +
                      "    " + pad("b/", 28) + " 1 .txt\n" +
                      "    " + pad("sub/", 28) + " 1 .py\n");
}

TEST(Snapshot, FormatExtCountsSortsAsText) {
  EXPECT_EQ(formatExtCounts({}), "");
  // The finished pieces are sorted as strings, not by number: "12 .md" comes before "2 .a" because
  // '1' sorts before '2'.
  EXPECT_EQ(formatExtCounts({{".go", 3}, {".md", 12}, {".a", 2}}), "12 .md, 2 .a, 3 .go");
}

TEST(Snapshot, KeyFilesInTableOrderWithoutCaseDuplicates) {
  ScratchDir d;
  // Two spellings of one key file must give a single entry, and the result follows the built-in
  // table instead of the order on disk.
  d.write("readme.md", "");
  d.write("README.md", "");
  d.write("Makefile", "");
  d.mkdir("Dockerfile");  // a folder of that name counts too
  EXPECT_EQ(detectKeyFiles(d.path), (std::vector<std::string>{"README.md", "Makefile", "Dockerfile"}));
}

TEST(Snapshot, SourceRootsAreTheSixLargestTopFolders) {
  ScratchDir d;
  // Folder r0 gets one file and r7 gets eight, so the limit of six drops r0 and r1. The result is
  // not listed largest first.
  for (int f = 0; f < 8; ++f)
    for (int i = 0; i <= f; ++i) d.write(fmt::format("r{}/x{}.go", f, i), "");
  d.write("docs/a.md", "");
  d.write(".hidden/a.go", "");
  d.write("vendor/a.go", "");
  d.write("deep/a/b/c/d/x.go", "");  // four folder levels down: not counted
  d.write("root.go", "");
  EXPECT_EQ(discoverSourceRoots(d.path, 6), (std::vector<std::string>{"r2", "r3", "r4", "r5", "r6", "r7"}));
  EXPECT_EQ(countSourceFiles(d / "deep", 3), 0);
  d.write("deep/a/b/c/y.go", "");  // three levels down still is
  EXPECT_EQ(countSourceFiles(d / "deep", 3), 1);
}

TEST(Snapshot, FileIndexLinesAndCaps) {
  ScratchDir d;
  // The two-digit numbers make name order equal numeric order, so the first 30 names are known and
  // the other 10 become "(+10)".
  for (int i = 0; i < 40; ++i) d.write(fmt::format("src/f{:02}.go", i), "");
  // Two folder levels below a source root are still indexed, the third is not. src/a itself gets
  // no line because it holds just a Markdown file.
  d.write("src/a/b/two.go", "");
  d.write("src/a/b/c/three.go", "");
  d.write("src/.hidden/h.go", "");
  d.write("src/a/readme.md", "");
  std::vector<std::string> first30;
  for (int i = 0; i < 30; ++i) first30.push_back(fmt::format("f{:02}.go", i));
  EXPECT_EQ(buildFileIndex(d.path), "src/: " + joinCapped(first30, 30) + " ... (+10)\nsrc/a/b/: two.go\n");
  EXPECT_EQ(joinCapped({"a", "b"}, 30), "a, b");
}

TEST(Snapshot, FileIndexStopsAfter300Files) {
  ScratchDir d;
  // The cap counts files found, not names printed: a line shows at most 30 names, yet the 300
  // files of d0 to d2 use up the limit and d3 is left out.
  for (int dir = 0; dir < 4; ++dir)
    for (int i = 0; i < 100; ++i) d.write(fmt::format("src/d{}/f{}.go", dir, i), "");
  std::string index = buildFileIndex(d.path);
  EXPECT_NE(index.find("src/d2/: "), std::string::npos);
  EXPECT_EQ(index.find("src/d3/: "), std::string::npos);
  EXPECT_TRUE(index.ends_with("... [file index truncated, use Glob for more]\n"));
}

TEST(Snapshot, FingerprintFollowsPathsAndSizesOfRootSources) {
  ScratchDir d;
  d.write("top.go", "package main");
  EXPECT_EQ(computeIndexFingerprint(d.path), "e3b0c44298fc1c14");  // files in the root belong to no root
  d.write("src/a.go", "x");
  std::string fp = computeIndexFingerprint(d.path);
  EXPECT_EQ(fp.size(), 16u);
  // Contents are not part of the fingerprint; an edit that keeps path and size goes unnoticed.
  d.write("src/a.go", "y");  // same size
  EXPECT_EQ(computeIndexFingerprint(d.path), fp);
  // Hidden folders do count here, although the file index leaves them out.
  d.write("src/.hidden/h.go", "");
  std::string withHidden = computeIndexFingerprint(d.path);
  EXPECT_NE(withHidden, fp);
  d.write("src/a/b/c/deep.go", "");  // beyond the covered depth
  EXPECT_EQ(computeIndexFingerprint(d.path), withHidden);
}

TEST(Snapshot, ValidityFollowsManifestsAndFingerprint) {
  ScratchDir d;
  d.write("src/a.go", "x");
  d.write("package.json", "{}");
  auto ws = *New(d.path);
  EXPECT_FALSE(ws->IsSnapshotValid());  // no snapshot yet
  ASSERT_TRUE(ws->GenerateSnapshot());
  EXPECT_TRUE(ws->IsSnapshotValid());

  d.write("src/a.go", "y");  // touched, same size
  // The source is now newer than the snapshot, but times are compared for manifests alone, so it
  // stays valid.
  setMtime(d / "src/a.go", 5);
  EXPECT_TRUE(ws->IsSnapshotValid());

  setMtime(d / "package.json", 5);  // a manifest newer than the snapshot
  EXPECT_FALSE(ws->IsSnapshotValid());
  // The snapshot is rebuilt, but package.json still lies five seconds in the future. Its time has
  // to be moved past that, to ten seconds, before the snapshot can count as the newer one.
  ASSERT_TRUE(ws->EnsureSnapshot());
  setMtime(d / ".solvaren/SNAPSHOT.md", 10);
  EXPECT_TRUE(ws->IsSnapshotValid());

  // The manifests are unchanged; the added path alone alters the fingerprint.
  d.write("src/b.go", "");
  EXPECT_FALSE(ws->IsSnapshotValid());

  // Without its fingerprint comment a snapshot stays valid until a manifest is newer.
  d.write(".solvaren/SNAPSHOT.md", "# old\n<!-- IndexFingerprint: -->\n");
  // Needed again because writing the file reset its time to now, behind package.json.
  setMtime(d / ".solvaren/SNAPSHOT.md", 10);
  EXPECT_TRUE(ws->IsSnapshotValid());
  // A valid snapshot is returned as stored, without being generated anew.
  EXPECT_EQ(*ws->EnsureSnapshot(), "# old\n<!-- IndexFingerprint: -->\n");
}

TEST(Snapshot, AFailedWriteKeepsThePreviousSnapshot) {
  ScratchDir d;
  d.write(".solvaren/SNAPSHOT.md", "previous");
  auto ws = *New(d.path);
  util::WriteFaultScope full(d / ".solvaren", util::WriteFault::NoSpace);  // the new text cannot be written whole
  auto r = ws->GenerateSnapshot();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("writing snapshot: ")) << r.error().message;
  EXPECT_EQ(d.read(".solvaren/SNAPSHOT.md"), "previous");
}

TEST(Snapshot, FullSnapshotOfAGoProject) {
  ScratchDir d;
  // Covers both forms of require, the block and the single line. The entry marked indirect must
  // not reach the dependency table.
  d.write("go.mod", "module example.com/app\n\ngo 1.22\n\nrequire (\n\tgithub.com/a/b v1.0.0\n"
                    "\tgithub.com/c/d v2.0.0 // indirect\n)\nrequire github.com/e/f v0.1.0\n");
  d.write("README.md", "# App\n");
  d.write("cmd/main.go", "package main\n");
  auto ws = *New(d.path);
  auto clock = std::make_shared<util::FakeClock>();
  ws->setClock(clock);
  std::string text = *ws->GenerateSnapshot();
  // Computed after the snapshot was written and still equal to the embedded value, so the file in
  // .solvaren does not disturb it.
  std::string fp = computeIndexFingerprint(d.path);
  EXPECT_EQ(text, "# Project Snapshot\n_Generated: " + util::formatLocal(clock->now(), "%Y-%m-%d %H:%M") +
                      "_\n\n## Structure\n```\n" + pad("./", 30) + " 1 .md, 1 .mod\n" + "  " + pad("cmd/", 28) +
                      " 1 .go\n```\n\n**Module:** example.com/app\n**Language:** Go 1.22\n"
                      "**Package Manager:** go mod\n\n## Dependencies\n| Package | Version |\n|---|---|\n"
                      "| github.com/a/b | v1.0.0 |\n| github.com/e/f | v0.1.0 |\n\n"
                      "## Key Files\n- README.md\n- go.mod\n\n## File Index\ncmd/: main.go\n\n"
                      "<!-- IndexFingerprint:" + fp + " -->\n");
}

TEST(Snapshot, ManyDependenciesShowTwentyRows) {
  ScratchDir d;
  std::string req;
  // With 25 packages, pkg00 to pkg19 get rows and the remaining five are summed up in the closing
  // row.
  for (int i = 0; i < 25; ++i) req += fmt::format("pkg{:02}==1.{}\n", i, i);
  d.write("requirements.txt", req);
  std::string text = *(*New(d.path))->GenerateSnapshot();
  EXPECT_NE(text.find("| pkg19 | ==1.19 |\n| _...and 5 more_ | |\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("| pkg20 |"), std::string::npos);
}

TEST(Dependencies, ManifestReaders) {
  auto go = parseGoMod("module m\ngo 1.21\nrequire (\n a v1\n b v2 // indirect\n)\nrequire c v3\n");
  EXPECT_EQ(go.Deps, (std::vector<DepEntry>{{"a", "v1"}, {"c", "v3"}}));
  EXPECT_EQ(go.Facts.Module, "m");
  EXPECT_EQ(go.Facts.LanguageVersion, "1.21");

  // The package manager is the part before the @. Dependencies are sorted by name, and development
  // ones follow with a "(dev)" mark.
  auto node = parsePackageJSON(R"({"name":"web","packageManager":"pnpm@8","engines":{"node":">=18"},
      "dependencies":{"react":"^18","axios":"1"},"devDependencies":{"vite":"5"}})");
  EXPECT_EQ(node.Facts.PackageManager, "pnpm");
  EXPECT_EQ(node.Facts.Language, "Node.js");
  EXPECT_EQ(node.Facts.LanguageVersion, ">=18");
  EXPECT_EQ(node.Deps, (std::vector<DepEntry>{{"axios", "1"}, {"react", "^18"}, {"vite (dev)", "5"}}));
  EXPECT_EQ(parsePackageJSON(R"({"packageManager":"yarn@4"})").Facts.PackageManager, "yarn");
  EXPECT_EQ(parsePackageJSON("{}").Facts.PackageManager, "npm");
  // A version that is not a string makes the whole manifest unusable, so even the language stays
  // empty.
  EXPECT_EQ(parsePackageJSON(R"({"dependencies":{"a":1}})").Facts.Language, "");
  EXPECT_EQ(parsePackageJSON("not json").Facts.Language, "");

  // A table gives its version if it has one; without one, as for local, the whole table text is
  // kept. The entry with an empty name and the development section are left out.
  auto rust = parseCargoToml(
      "[package]\nname = \"crate\"\nedition = \"2021\"\n[dependencies]\nserde = \"1.0\"\n"
      "tokio = { version = \"1.2\", features = [\"full\"] }\nlocal = { path = \"../local\" }\n"
      " = \"x\"\n[dev-dependencies]\nrand = \"0.8\"\n");
  EXPECT_EQ(rust.Facts.Module, "crate");
  EXPECT_EQ(rust.Facts.LanguageVersion, "2021");
  EXPECT_EQ(rust.Deps, (std::vector<DepEntry>{{"serde", "1.0"}, {"tokio", "1.2"}, {"local", "{ path = \"../local\" }"}}));

  // The poetry section alone selects the package manager. The leading >= is removed from the
  // Python version but kept for dependencies, and a missing version becomes "*".
  auto py = parsePyprojectToml(
      "[project]\nname = \"tool\"\nrequires-python = \">=3.10\"\ndependencies = [\n  \"requests>=2.0\",\n"
      "  \"click\",\n  \"rich > 13\",\n]\n[tool.poetry]\n");
  EXPECT_EQ(py.Facts.PackageManager, "poetry");
  EXPECT_EQ(py.Facts.Module, "tool");
  EXPECT_EQ(py.Facts.LanguageVersion, "3.10");
  EXPECT_EQ(py.Deps, (std::vector<DepEntry>{{"requests", ">=2.0"}, {"click", "*"}, {"rich", "> 13"}}));

  auto req = parseRequirementsTxt("# c\n-r base.txt\nflask>=2.0\nnumpy>1\n\nrequests\n");
  EXPECT_EQ(req.Deps, (std::vector<DepEntry>{{"flask", ">=2.0"}, {"numpy>1", "*"}, {"requests", "*"}}));
}

TEST(Dependencies, FirstUsableManifestWins) {
  ScratchDir d;
  // A manifest that cannot be read does not end the search. Cargo.toml does, even though it lists
  // no dependencies, so requirements.txt is not consulted.
  d.write("package.json", "{ broken");
  d.write("Cargo.toml", "[package]\nname = \"c\"\n");
  d.write("requirements.txt", "x==1\n");
  auto deps = extractDependencies(d.path);
  EXPECT_EQ(deps.Facts.Language, "Rust");
  EXPECT_EQ(deps.Facts.Module, "c");
  EXPECT_TRUE(deps.Deps.empty());
}

}  // namespace
}  // namespace solvaren::workspace
