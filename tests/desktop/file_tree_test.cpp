// The file tree's page methods, called the way the page calls them (bound calls with JSON
// arguments) and directly, inside a scratch project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop/file_tree_service.h"
#include "desktop/viewer_service.h"
#include "files_rig.h"
#include "support/fifo_rescue.h"
#include "util/files.h"
#include "util/strings.h"
#include "util/writer.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::FilesRig;
using util::Json;
namespace fs = std::filesystem;

// Keeps the order of the listing, which the ordering test depends on. Each entry must have a
// string "name", or get throws and the test fails.
std::vector<std::string> entryNames(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) out.push_back(e["name"].get<std::string>());
  return out;
}

TEST(FileTree, ListsFoldersFirstThenNamesInByteOrder) {
  FilesRig rig;
  rig.write("b.txt", "bb");
  rig.write("C.txt", "c");
  rig.write(".hidden", "");
  // "A" and "a" are two folders, so this test needs a file system that tells upper from lower
  // case.
  fs::create_directories(rig.in("A"));
  fs::create_directories(rig.in("a"));
  rig.write("src/app.go", "package main\n");

  auto root = rig.call("ListFiles", Json::array({""}));
  ASSERT_TRUE(root) << root.error().message;
  // Within the files the order is by byte value: "." (0x2E) comes before "C" (0x43), and "C"
  // before "b" (0x62). An order that ignored case would put b.txt ahead of C.txt.
  EXPECT_EQ(entryNames(*root), (std::vector<std::string>{"A", "a", "src", ".hidden", "C.txt", "b.txt"}));
  // The empty string and "." both mean the project's root and must give the same listing.
  EXPECT_EQ(rig.call("ListFiles", Json::array({"."})).value(), *root);
  // Index 5 is b.txt, last in the order checked above. Its size is its two bytes, while a folder
  // reports 0 and not what the file system says about the directory.
  const Json& b = (*root)[5];
  EXPECT_EQ(b, (Json{{"name", "b.txt"}, {"path", "b.txt"}, {"is_dir", false}, {"size", 2}}));
  EXPECT_EQ((*root)[0], (Json{{"name", "A"}, {"path", "A"}, {"is_dir", true}, {"size", 0}}));

  // However the page writes the folder, the paths come back relative, with "/".
  for (const char* folder : {"src", "src\\", "./src/", "src//", "/src", "a/../src"}) {
    SCOPED_TRACE(folder);
    // Each spelling comes down to "src": backslashes count as separators, doubled and trailing
    // ones drop out, "a/.." cancels itself and a leading slash starts at the project's root.
    auto sub = rig.call("ListFiles", Json::array({folder}));
    ASSERT_TRUE(sub) << sub.error().message;
    ASSERT_EQ(sub->size(), 1u);
    EXPECT_EQ((*sub)[0]["path"], "src/app.go");
  }
}

TEST(FileTree, ListingAnswersNullWhereThereIsNothingToShow) {
  FilesRig rig;
  rig.write("secret.txt", "x");
  fs::create_directories(rig.in("empty"));
  // Paths that climb out, a missing folder and an empty one all get the same successful null, so
  // the page cannot tell them apart. An empty folder is null too, not an empty array.
  for (const char* folder : {"../x", "a/../../x", "..notes", "..", "missing", "empty", "../outside"}) {
    SCOPED_TRACE(folder);
    auto r = rig.call("ListFiles", Json::array({folder}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->is_null());
  }
  // With no active project a listing still succeeds with null, whereas the methods that change
  // files fail with "no active project".
  FilesRig none(false);
  EXPECT_TRUE(none.call("ListFiles", Json::array({""})).value().is_null());
}

TEST(FileTree, LinksAreListedAsThemselvesAndAFifoIsNoFolder) {
  FilesRig rig;
  // The link points at a real folder, so a check that followed links would report is_dir as true.
  ASSERT_EQ(::symlink(rig.outside.c_str(), rig.in("ln").c_str()), 0);
  auto r = rig.call("ListFiles", Json::array({""}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["is_dir"], false) << "a link to a folder is not walked as the folder";

  ASSERT_EQ(::mkfifo(rig.in("pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a careless open would
  // hang the test. That no rescue was needed shows the listing came back by itself.
  testing::FifoRescue rescue(rig.in("pipe"));
  EXPECT_FALSE(rig.call("ListFiles", Json::array({"pipe"}))) << "a FIFO lists as no folder, with the reason";
  EXPECT_FALSE(rescue.rescued());
}

TEST(FileTree, TypedFilesAreNamedAndFilledByTheirType) {
  struct Case {
    const char* name;
    const char* type;
    const char* file;
    const char* content;  // null: an office package
  };
  // A name that already ends in its type's extension keeps it, whatever the case: "Notes.MD"
  // stays. ".markdown" does not count as ".md", so "notes.markdown" becomes "notes.markdown.md".
  // Text keeps an extension such as ".csv", and an unknown type is treated as text. The markdown
  // heading repeats the name as the page gave it, folder included, without the added extension.
  const Case cases[] = {
      {"report", "docx", "report.docx", nullptr},
      {"book", "xlsx", "book.xlsx", nullptr},
      {"Deck.PPTX", "pptx", "Deck.PPTX", nullptr},
      {"Notes.MD", "markdown", "Notes.MD", "# Notes.MD\n\n"},
      {"notes.markdown", "markdown", "notes.markdown.md", "# notes.markdown\n\n"},
      {"notes", "text", "notes.txt", ""},
      {"data.csv", "text", "data.csv", ""},
      {"odd", "whatever", "odd.txt", ""},
      {"docs/plan", "markdown", "docs/plan.md", "# docs/plan\n\n"},
      {"deep\\inner\\memo", "text", "deep/inner/memo.txt", ""},
  };
  // All cases share one project, so each row must lead to a different file, or a later create
  // would fail as already existing.
  FilesRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig.call("CreateTypedFile", Json::array({c.name, c.type}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->is_null());
    ASSERT_TRUE(rig.has(c.file));
    if (c.content) {
      EXPECT_EQ(rig.read(c.file), c.content);
    }
  }
  auto& viewer = rig.viewer();
  // Reading the packages back through the viewer shows that they open as real documents with their
  // starter content, which a check that the file exists would not.
  EXPECT_EQ(viewer.ExtractFileText("report.docx")->Text, "New Document");
  auto deck = viewer.PreviewFile("Deck.PPTX").value();
  EXPECT_EQ(deck.Slides, 1);
  EXPECT_EQ(deck.Content, "── Slide 1 ──\nNew Presentation\n\n");
  auto book = viewer.PreviewFile("book.xlsx").value();
  EXPECT_EQ(book.Content, "Column A\tColumn B\tColumn C\n");
  EXPECT_EQ(book.Sheets, (std::vector<std::string>{"Sheet1"}));
}

TEST(FileTree, CreatingOrMovingOntoAnExistingNameFailsAndKeepsBoth) {
  FilesRig rig;
  rig.write("keep.txt", "mine");
  rig.write("report.docx", "not a package, but mine");
  rig.write("docs/keep.txt", "also mine");
  fs::create_directories(rig.in("folder.txt"));
  // The link's target does not exist, so an existence check that follows links would call the name
  // free, and a create that followed it would make the file outside the project.
  ASSERT_EQ(::symlink((rig.outside + "/made-through-link").c_str(), rig.in("dangling").c_str()), 0);

  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  // The name that counts is the final one, after the extension is added: "keep" as text collides
  // with keep.txt, and "keep.txt" as markdown with keep.txt.md. A folder blocks a file of the same
  // name too. The error gives that final path relative to the project, and for a move it is the
  // destination, not the source.
  const Case cases[] = {
      {"CreateFile", Json::array({"keep.txt"}), "already exists: keep.txt"},
      {"CreateFile", Json::array({"dangling"}), "already exists: dangling"},
      {"CreateTypedFile", Json::array({"keep", "text"}), "already exists: keep.txt"},
      {"CreateTypedFile", Json::array({"keep.txt", "markdown"}), "already exists: keep.txt.md"},
      {"CreateTypedFile", Json::array({"report", "docx"}), "already exists: report.docx"},
      {"CreateTypedFile", Json::array({"folder", "text"}), "already exists: folder.txt"},
      {"MoveFile", Json::array({"keep.txt", "docs"}), "already exists: docs/keep.txt"},
      {"MoveFile", Json::array({"docs/keep.txt", ""}), "already exists: keep.txt"},
  };
  // Has to be in place before the loop, because the row that creates "keep.txt" as markdown
  // expects to find this file.
  rig.write("keep.txt.md", "# mine\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto r = rig.call(c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(rig.read("keep.txt"), "mine");
  EXPECT_EQ(rig.read("keep.txt.md"), "# mine\n");
  EXPECT_EQ(rig.read("report.docx"), "not a package, but mine");
  EXPECT_EQ(rig.read("docs/keep.txt"), "also mine");
  EXPECT_TRUE(fs::is_directory(rig.in("folder.txt")));
  EXPECT_FALSE(fs::exists(rig.outside + "/made-through-link")) << "a create followed a link";
  // Nothing was left beside the files by the refused writes.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rig.root)) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dangling", "docs", "folder.txt", "keep.txt", "keep.txt.md", "report.docx"}));
}

TEST(FileTree, PlainCreatesMakeParentsAndStayInsideTheProject) {
  FilesRig rig;
  ASSERT_TRUE(rig.call("CreateFile", Json::array({"a/b/c.txt"})));
  EXPECT_TRUE(fs::is_regular_file(rig.in("a/b/c.txt")));
  EXPECT_EQ(rig.read("a/b/c.txt"), "");
  // Both separators may be mixed in one path: "x\y/z" makes the three nested folders x, y and z.
  ASSERT_TRUE(rig.call("CreateFolder", Json::array({"x\\y/z"})));
  EXPECT_TRUE(fs::is_directory(rig.in("x/y/z")));
  EXPECT_TRUE(rig.call("CreateFolder", Json::array({"x/y"}))) << "an existing folder is no error";

  // A leading separator stays inside the project.
  ASSERT_TRUE(rig.call("CreateFile", Json::array({rig.outside + "/abs.txt"})));
  EXPECT_FALSE(fs::exists(rig.outside + "/abs.txt"));
  // outside is an absolute path, so substr(1) drops its leading slash. A project folder then
  // repeats that whole path, with abs.txt at its end.
  EXPECT_TRUE(fs::exists(rig.in(rig.outside.substr(1) + "/abs.txt")));
}

// A create the disk refuses says so with the file's own path in the project, and leaves nothing.
TEST(FileTree, ACreateTheDiskRefusesSaysWhereAndLeavesNothing) {
  FilesRig rig;
  struct Case {
    const char* method;
    Json args;
    const char* file;
    bool empty;  // nothing to write: a full disk still takes the new name
  };
  const Case cases[] = {
      {"CreateFile", Json::array({"docs/empty.txt"}), "docs/empty.txt", true},
      {"CreateTypedFile", Json::array({"docs/notes", "text"}), "docs/notes.txt", true},
      {"CreateTypedFile", Json::array({"docs/readme", "markdown"}), "docs/readme.md", false},
      {"CreateTypedFile", Json::array({"docs/letter", "docx"}), "docs/letter.docx", false},
      {"CreateTypedFile", Json::array({"docs/book", "xlsx"}), "docs/book.xlsx", false},
      {"CreateTypedFile", Json::array({"docs/deck", "pptx"}), "docs/deck.pptx", false},
  };
  // The texts are in lower case because the message is lowered before the search, which makes the
  // system's capitals irrelevant.
  const std::pair<util::WriteFault, const char*> faults[] = {
      {util::WriteFault::NoSpace, "no space left on device"},
      {util::WriteFault::ReadOnly, "read-only file system"},
  };
  // The folder is made before any fault begins, so what fails is the file itself and not the
  // making of its parent.
  fs::create_directories(rig.in("docs"));
  for (const auto& c : cases) {
    for (const auto& [fault, said] : faults) {
      // Two of the six rows write no bytes, so they are tried only against the read-only fault.
      // That leaves 6 * 2 - 2 = 10 runs.
      if (c.empty && fault == util::WriteFault::NoSpace) continue;
      SCOPED_TRACE(std::string(c.method) + " " + c.args.dump() + " / " + said);
      // Declared outside the block so that the fault ends with its scope, before the result and
      // the folder are checked.
      util::Result<Json> r = Json();
      {
        util::WriteFaultScope scope(rig.root, fault);
        r = rig.call(c.method, c.args);
      }
      ASSERT_FALSE(r);
      EXPECT_NE(util::toLower(r.error().message).find(said), std::string::npos) << r.error().message;
      // Here the message holds the full path on disk, unlike the "already exists" errors, which
      // use the path relative to the project.
      EXPECT_NE(r.error().message.find(rig.in(c.file)), std::string::npos) << r.error().message;
      EXPECT_FALSE(rig.has(c.file));
    }
  }
  EXPECT_TRUE(fs::is_empty(rig.in("docs")));
}

TEST(FileTree, RefusedPathsAndNoProjectChangeNothing) {
  FilesRig rig;
  rig.write("a.txt", "a");
  rig.write(".solvaren/sessions/t.json", "{}");
  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  // Paths are judged after they are reduced: "x/.." is the root although no x exists, and
  // "a/../../x" climbs out as "../x". The .solvaren name is matched without regard to case. The
  // last row gives its length, 5 + 1 + 4 = 10, so the NUL stays in the string; cut at the NUL it
  // would read "a.txt" and name a real file.
  const Case cases[] = {
      {"DeleteFile", Json::array({""}), "cannot delete project root or .solvaren"},
      {"DeleteFile", Json::array({"."}), "cannot delete project root or .solvaren"},
      {"DeleteFile", Json::array({"x/.."}), "cannot delete project root or .solvaren"},
      {"DeleteFile", Json::array({"/"}), "cannot delete project root or .solvaren"},
      {"DeleteFile", Json::array({".solvaren"}), "cannot delete project root or .solvaren"},
      {"DeleteFile", Json::array({".Solvaren"}), "cannot delete project root or .solvaren"},
      {"DeleteFile", Json::array({"./.SOLVAREN/"}), "cannot delete project root or .solvaren"},
      {"DeleteFile", Json::array({"../outside"}), "path traversal not allowed"},
      {"DeleteFile", Json::array({"a/../../x"}), "path traversal not allowed"},
      {"DeleteFile", Json::array({"..\\outside"}), "path traversal not allowed"},
      {"MoveFile", Json::array({"../outside", ""}), "path traversal not allowed"},
      {"MoveFile", Json::array({"a.txt", "../outside"}), "path traversal not allowed"},
      {"MoveFile", Json::array({"a.txt", "a/../../x"}), "path traversal not allowed"},
      {"CreateTypedFile", Json::array({"../x", "text"}), "path traversal not allowed"},
      {"CreateTypedFile", Json::array({"a/../../x", "docx"}), "path traversal not allowed"},
      {"CreateFile", Json::array({"../escaped"}), "path traversal not allowed"},
      {"CreateFile", Json::array({"a/../../escaped"}), "path traversal not allowed"},
      {"CreateFolder", Json::array({"../escaped"}), "path traversal not allowed"},
      {"CreateFolder", Json::array({"../outside/escaped"}), "path traversal not allowed"},
      {"DeleteFile", Json::array({std::string("a.txt\0../x", 10)}), "invalid path: NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto r = rig.call(c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // This also covers the NUL row, where a path cut short would have deleted a.txt.
  EXPECT_EQ(rig.read("a.txt"), "a");
  EXPECT_TRUE(fs::exists(rig.in(".solvaren/sessions/t.json")));
  EXPECT_TRUE(fs::exists(rig.outside));
  // "../escaped" seen from the project lands in outer, and "../outside/escaped" in outside, so
  // both places are checked.
  EXPECT_FALSE(fs::exists(rig.outer / "escaped"));
  EXPECT_FALSE(fs::exists(rig.outside + "/escaped"));
  // Only the .solvaren folder itself is protected, and what lies under it can be deleted like
  // other entries.
  EXPECT_TRUE(rig.call("DeleteFile", Json::array({".solvaren/sessions"}))) << "inside .solvaren may go";
  EXPECT_FALSE(fs::exists(rig.in(".solvaren/sessions")));

  FilesRig none(false);
  for (auto [method, args] : std::vector<std::pair<const char*, Json>>{
           {"DeleteFile", Json::array({"a.txt"})},
           {"MoveFile", Json::array({"a.txt", "b"})},
           {"CreateTypedFile", Json::array({"a", "text"})},
           {"CreateFile", Json::array({"n.txt"})},
           {"CreateFolder", Json::array({"n"})}}) {
    SCOPED_TRACE(method);
    auto r = none.call(method, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no active project");
  }
  // none.in still gives a path although no project is active, so files made there by mistake would
  // be seen.
  EXPECT_FALSE(fs::exists(none.in("n.txt")));
  EXPECT_FALSE(fs::exists(none.in("n")));
}

TEST(FileTree, DeletingALinkRemovesTheLinkNeverItsTarget) {
  FilesRig rig;
  std::ofstream(rig.outside + "/theirs.txt") << "theirs";
  ASSERT_EQ(::symlink(rig.outside.c_str(), rig.in("ln").c_str()), 0);
  ASSERT_EQ(::symlink(rig.outside.c_str(), rig.in("ln2").c_str()), 0);
  ASSERT_EQ(::symlink((rig.outside + "/theirs.txt").c_str(), rig.in("file-ln").c_str()), 0);
  fs::create_directories(rig.in("dir"));
  ASSERT_EQ(::symlink(rig.outside.c_str(), rig.in("dir/inner-ln").c_str()), 0);
  rig.write("dir/own.txt", "own");

  // "ln/" matters because the system follows a link when a slash comes after it, so the slash has
  // to go before the delete. "dir" holds a link to the outside folder, and removing the tree must
  // drop that link without going into it.
  for (const char* path : {"ln/", "ln2", "file-ln", "dir"}) {
    SCOPED_TRACE(path);
    auto r = rig.call("DeleteFile", Json::array({path}));
    ASSERT_TRUE(r) << r.error().message;
  }
  for (const char* gone : {"ln", "ln2", "file-ln", "dir"}) EXPECT_FALSE(rig.has(gone)) << gone;
  EXPECT_EQ(rig.read("../outside/theirs.txt"), "theirs");

  auto missing = rig.call("DeleteFile", Json::array({"nope"}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such file or directory"), std::string::npos) << missing.error().message;
  // An absolute path from the page names a place inside the project, never the system's file.
  auto abs = rig.call("DeleteFile", Json::array({rig.outside + "/theirs.txt"}));
  // Taken as a place inside the project the path does not exist, so the call fails and the real
  // file stays.
  EXPECT_FALSE(abs);
  EXPECT_EQ(rig.read("../outside/theirs.txt"), "theirs");
}

// The page acts on an entry through the path the listing gave it. A name holding "\" (a file a
// zip made elsewhere unpacked, or a trap laid in a cloned project) is no path of its own, since
// "\" separates in a page path: deleting what the tree shows as "x\..\keep.txt" must never
// delete keep.txt, nor "src\main.c" the file src/main.c.
TEST(FileTree, EveryListedPathNamesItsOwnEntry) {
  FilesRig rig;
  rig.write("keep.txt", "keep");
  rig.write("src/main.c", "main");
  // Here the backslashes are ordinary characters in one file name. Read as a page path, the same
  // text would reduce to "keep.txt".
  rig.write("x\\..\\keep.txt", "trap one");
  rig.write("src\\main.c", "trap two");
  // An empty folder whose name, read as a page path, would reduce to "src". As src holds one file,
  // the number of entries listed tells which of the two was opened.
  fs::create_directories(rig.in("docs\\..\\src"));

  auto root = rig.call("ListFiles", Json::array({""}));
  ASSERT_TRUE(root) << root.error().message;
  // The listing was taken before the first delete, so the loop is not disturbed by the files it
  // removes.
  for (const auto& e : *root) {
    const std::string path = e["path"].get<std::string>();
    SCOPED_TRACE(path);
    if (e["is_dir"].get<bool>()) {
      auto inner = rig.call("ListFiles", Json::array({path}));
      ASSERT_TRUE(inner) << inner.error().message;
      // An empty folder lists as null, which counts as 0 here. The expected number comes from the
      // folder's real name on disk, so a path that led to another folder would show up as a wrong
      // count.
      EXPECT_EQ(inner->is_null() ? 0u : inner->size(), fs::is_empty(rig.in(e["name"].get<std::string>())) ? 0u : 1u);
      continue;
    }
    // The file is read by its name, but the delete below uses the listed path. If that path led
    // elsewhere, keep.txt or src/main.c would be gone at the end.
    const std::string own = rig.read(e["name"].get<std::string>());
    if (own.starts_with("trap")) {
      ASSERT_TRUE(rig.call("DeleteFile", Json::array({path})));
    }
  }
  EXPECT_EQ(rig.read("keep.txt"), "keep");
  EXPECT_EQ(rig.read("src/main.c"), "main");
}

// A link in the middle of a path leads outside: every method refuses it and the folder outside
// keeps exactly what it held.
TEST(FileTree, ALinkInTheMiddleOfAPathIsRefusedByEveryMethod) {
  struct Case {
    const char* method;
    Json args;
  };
  // In most rows the link is a parent in the path. Listing "ln" itself is refused as well, since
  // it would have to open the folder behind the link. Deleting or moving the link itself is
  // allowed, and other tests cover that. The last row has the link in the destination of a move,
  // so both ends must be checked.
  const Case cases[] = {
      {"DeleteFile", Json::array({"ln/keep.txt"})},
      {"DeleteFile", Json::array({"ln/sub"})},
      {"DeleteFile", Json::array({"ln\\sub\\deep.txt"})},
      {"ListFiles", Json::array({"ln"})},
      {"ListFiles", Json::array({"ln/sub"})},
      {"CreateFile", Json::array({"ln/new.txt"})},
      {"CreateFolder", Json::array({"ln/newdir"})},
      {"CreateFolder", Json::array({"ln/sub/newdir"})},
      {"CreateTypedFile", Json::array({"ln/report", "docx"})},
      {"CreateTypedFile", Json::array({"ln/notes", "markdown"})},
      {"MoveFile", Json::array({"ln/keep.txt", ""})},
      {"MoveFile", Json::array({"mine.txt", "ln/sub"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    // Each case gets a fresh project and outside folder, so damage done by one cannot hide or
    // cause a failure in another.
    FilesRig rig;
    std::ofstream(rig.outside + "/keep.txt") << "theirs";
    fs::create_directories(rig.outside + "/sub");
    std::ofstream(rig.outside + "/sub/deep.txt") << "deep";
    rig.write("mine.txt", "mine");
    ASSERT_EQ(::symlink(rig.outside.c_str(), rig.in("ln").c_str()), 0);

    auto r = rig.call(c.method, c.args);
    ASSERT_FALSE(r) << r->dump();
    // The error names the link that stopped the walk by its full path, not the whole path that was
    // asked for.
    EXPECT_NE(r.error().message.find(rig.root + "/ln is a symbolic link"), std::string::npos) << r.error().message;
    std::vector<std::string> there;
    // Walks the full tree, so a file or folder made at whatever depth outside would appear in the
    // list, and a deleted one would be missing.
    for (const auto& e : fs::recursive_directory_iterator(rig.outside))
      there.push_back(fs::relative(e.path(), rig.outside).string());
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, (std::vector<std::string>{"keep.txt", "sub", "sub/deep.txt"}));
    EXPECT_EQ(rig.read("../outside/keep.txt"), "theirs");
    EXPECT_EQ(rig.read("mine.txt"), "mine");
  }
}

TEST(FileTree, MovesIntoFoldersButNeverIntoItself) {
  FilesRig rig;
  rig.write("a.txt", "a");
  rig.write("docs/b.txt", "b");
  rig.write("docs/old/c.txt", "c");
  rig.write("docs2/d.txt", "d");

  // docs/old lies inside docs, so this move would put the folder beneath itself. Naming docs as
  // its own destination is refused in the same words.
  auto into = rig.call("MoveFile", Json::array({"docs", "docs/old"}));
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().message, "cannot move folder into itself");
  EXPECT_EQ(rig.call("MoveFile", Json::array({"docs", "docs"})).error().message, "cannot move folder into itself");
  // a.txt moved to the root ends up where it already is. That counts as success and must be
  // noticed before the check for an existing name, which would otherwise refuse it.
  EXPECT_TRUE(rig.call("MoveFile", Json::array({"a.txt", ""}))) << "already there: nothing to do";
  EXPECT_EQ(rig.read("a.txt"), "a");

  // The destination is the folder to move into, and the entry keeps its own name there: docs2
  // becomes docs/docs2 with its contents.
  ASSERT_TRUE(rig.call("MoveFile", Json::array({"docs2", "docs"})));
  EXPECT_EQ(rig.read("docs/docs2/d.txt"), "d");
  // "/" means the project's root as a destination, just like the empty string.
  ASSERT_TRUE(rig.call("MoveFile", Json::array({"docs\\b.txt", "/"})));
  EXPECT_EQ(rig.read("b.txt"), "b");
  ASSERT_TRUE(rig.call("MoveFile", Json::array({"a.txt", "docs/old/"})));
  EXPECT_EQ(rig.read("docs/old/a.txt"), "a");

  // A link moves as the link, however it is written; what it points to stays where it is.
  std::ofstream(rig.outside + "/theirs.txt") << "theirs";
  ASSERT_EQ(::symlink(rig.outside.c_str(), rig.in("ln").c_str()), 0);
  // With the slash left on, the system would look through the link to the outside folder, so it
  // has to be dropped before the move.
  ASSERT_TRUE(rig.call("MoveFile", Json::array({"ln/", "docs"})));
  EXPECT_FALSE(rig.has("ln"));
  EXPECT_TRUE(fs::is_symlink(rig.in("docs/ln")));
  EXPECT_EQ(rig.read("../outside/theirs.txt"), "theirs");
  EXPECT_FALSE(fs::exists(rig.outside + "/ln"));

  auto missing = rig.call("MoveFile", Json::array({"nope.txt", "docs"}));
  ASSERT_FALSE(missing);
  // Only the start is fixed, because the rest is the reason for the failure.
  EXPECT_TRUE(missing.error().message.starts_with("move failed: ")) << missing.error().message;
}

TEST(FileTree, MalformedCallsNeverReachTheMethods) {
  FilesRig rig;
  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  // Arguments are numbered from 1 and the types carry their JSON names. A wrong count is reported
  // without looking at the values, and nothing is converted: a number is not accepted where a
  // string is wanted.
  const Case cases[] = {
      {"ListFiles", Json::array({5}), "ListFiles: argument 1: want string, got number"},
      {"CreateFile", Json::array({nullptr}), "CreateFile: argument 1: want string, got null"},
      {"CreateFolder", Json::array(), "CreateFolder: want 1 argument, got 0"},
      {"CreateTypedFile", Json::array({"a"}), "CreateTypedFile: want 2 arguments, got 1"},
      {"DeleteFile", Json::array({Json::array({"a"})}), "DeleteFile: argument 1: want string, got array"},
      {"MoveFile", Json::array({"a", true}), "MoveFile: argument 2: want string, got boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = rig.call(c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // The root is still empty, so none of the create calls among the rows got as far as making
  // something.
  EXPECT_TRUE(fs::is_empty(rig.root));
}

}  // namespace
}  // namespace solvaren::desktop
