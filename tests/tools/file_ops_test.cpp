/*
 * Runs the stat, move, copy, delete, mkdir and tail tools against real files in a scratch folder,
 * along with read and edit calls under a cancelled context. Parameters go in as JSON and trouble
 * comes back in two ways: a missing required parameter is an error from run(), while a file
 * problem is a Result with Error set, which runOk() hands over for checking. So runOk() means that
 * the tool answered, not that it succeeded. Many checks look at the disk as well as the text,
 * since a refusal must also leave the files alone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "tools/file_test_support.h"
#include "tools/files/edit_tools.h"
#include "tools/files/fs_tools.h"
#include "tools/files/read_tool.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace solvaren::tools::files {
namespace {

namespace fs = std::filesystem;
using testing::FileSandbox;
using testing::modeOf;
using testing::run;
using testing::runOk;

TEST(StatTool, DescribesFilesFoldersAndLinks) {
  FileSandbox sb;
  StatTool tool;
  sb.write("a.txt", "hello");
  ::chmod(sb.path("a.txt").c_str(), 0640);
  Result r = runOk(tool, {{"path", "a.txt"}, {"hash", true}});
  // The whole output is matched, so an extra or missing line fails too. The time can't be known
  // beforehand, so only its shape is fixed: whole seconds, then Z or an offset such as +02:00.
  std::regex form(
      "Path: a\\.txt\nType: file\nSize: 5 bytes\nMode: -rw-r-----\nModified: "
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\nSHA256: " +
      util::sha256Hex("hello") + "\n");
  EXPECT_TRUE(std::regex_match(r.Output, form)) << r.Output;

  fs::create_directory(sb.path("d"));
  fs::create_directory_symlink("d", sb.path("dl"));
  Result dir = runOk(tool, {{"path", "d"}, {"hash", true}});
  EXPECT_NE(dir.Output.find("Type: directory\n"), std::string::npos);
  EXPECT_EQ(dir.Output.find("SHA256"), std::string::npos);
  Result link = runOk(tool, {{"path", "dl"}});
  EXPECT_NE(link.Output.find("Type: symlink -> d\n"), std::string::npos);
  EXPECT_NE(link.Output.find("Mode: Lrwxrwxrwx\n"), std::string::npos);

  std::filesystem::resize_file(sb.path("a.txt"), 20 << 20);
  EXPECT_TRUE(runOk(tool, {{"path", "a.txt"}, {"hash", true}}).Output.ends_with("SHA256: (file too large for hash)\n"));
  EXPECT_EQ(runOk(tool, {{"path", "nope"}}).Error, "Path not found: nope");
  EXPECT_EQ(run(tool, {{"hash", true}}).error().message, "path is required");
}

// Type and special bits come first as letters, then nine permission characters. The leading dash
// stands only when no letter applies: a setuid file gives u in its place, a sticky folder dt, a
// character device Dc.
TEST(StatTool, ModeStringLetters) {
  EXPECT_EQ(modeString(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(modeString(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(modeString(S_IFDIR | S_ISVTX | 0777), "dtrwxrwxrwx");
  EXPECT_EQ(modeString(S_IFCHR | 0666), "Dcrw-rw-rw-");
  EXPECT_EQ(modeString(S_IFREG | S_ISUID | 0755), "urwxr-xr-x");
}

// Between them the calls name the source by from, path and src. path and dest work although the
// error text for a missing parameter does not list them.
TEST(MoveTool, AliasesReplaceAndCreateParents) {
  FileSandbox sb;
  MoveTool tool;
  sb.write("a.txt", "A");
  EXPECT_EQ(runOk(tool, {{"from", "a.txt"}, {"to", "x/y/b.txt"}}).Output, "Moved: a.txt -> x/y/b.txt");
  EXPECT_EQ(sb.read("x/y/b.txt"), "A");
  sb.write("c.txt", "C");
  EXPECT_TRUE(runOk(tool, {{"path", "c.txt"}, {"dest", "x/y/b.txt"}}).Success);
  EXPECT_EQ(sb.read("x/y/b.txt"), "C");
  EXPECT_FALSE(sb.exists("c.txt"));

  EXPECT_EQ(runOk(tool, {{"src", "gone.txt"}, {"dst", "z"}}).Error, "Source not found: gone.txt (resolved from param)");
  EXPECT_EQ(run(tool, {{"dst", "z"}}).error().message, "src is required (accepted: src, source, from)");
  // An empty dst counts as absent. It is turned down before the source is looked up: a does not
  // exist here either, yet the error is about dst.
  EXPECT_EQ(run(tool, {{"src", "a"}, {"dst", ""}}).error().message, "dst is required (accepted: dst, destination, to)");
}

TEST(CopyTool, FilesAndTreesWithTheirModes) {
  FileSandbox sb;
  CopyTool tool;
  sb.write("a/b/c.txt", "deep");
  sb.write("a/top.txt", "top");
  ::chmod(sb.path("a/b").c_str(), 0700);
  ::chmod(sb.path("a/b/c.txt").c_str(), 0600);
  // d does not exist yet, so it becomes the copy of a itself: a/b/c.txt lands at d/b/c.txt, not at
  // d/a/b/c.txt. The unusual modes 0700 and 0600 show that modes are carried over.
  EXPECT_EQ(runOk(tool, {{"src", "a"}, {"dst", "d"}}).Output, "Copied: a -> d");
  EXPECT_EQ(sb.read("d/b/c.txt"), "deep");
  EXPECT_EQ(sb.read("d/top.txt"), "top");
  EXPECT_EQ(modeOf(sb.path("d/b")), 0700u);
  EXPECT_EQ(modeOf(sb.path("d/b/c.txt")), 0600u);

  EXPECT_TRUE(runOk(tool, {{"source", "a/top.txt"}, {"destination", "e/f/top.txt"}}).Success);
  EXPECT_EQ(sb.read("e/f/top.txt"), "top");

  // A tree is never copied into itself.
  Result inside = runOk(tool, {{"src", "a"}, {"dst", "a/b/again"}});
  EXPECT_EQ(inside.Error, "cannot copy a directory into itself: a -> a/b/again");
  EXPECT_FALSE(sb.exists("a/b/again"));
  // Nor a file onto itself, which would empty it.
  EXPECT_FALSE(runOk(tool, {{"src", "a/top.txt"}, {"dst", "a/./top.txt"}}).Success);
  EXPECT_EQ(sb.read("a/top.txt"), "top");
  EXPECT_EQ(runOk(tool, {{"src", "none"}, {"dst", "x"}}).Error, "Source not found: none (resolved from param)");
}

// A copy onto an existing file that cannot be written whole (the disk fills, the user stops it)
// leaves the file as it was: the copy goes to a temporary sibling that replaces it only once whole.
TEST(CopyTool, ACopyThatFailsPartWayLeavesTheDestinationAsItWas) {
  FileSandbox sb;
  CopyTool tool;
  sb.write("big.txt", std::string(1 << 20, 'b'));
  sb.write("dst.txt", "the old text of dst.txt\n");
  ::chmod(sb.path("dst.txt").c_str(), 0640);
  Result r;
  {
    // Files may grow to 262,144 bytes while full is alive, a quarter of the 1,048,576 byte source,
    // so the write fails part way. The inner block ends the limit before the second copy, which
    // needs the full length.
    solvaren::testing::FileSizeLimit full(256 << 10);
    r = runOk(tool, {{"source", "big.txt"}, {"destination", "dst.txt"}});
  }
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Error.find("file too large"), std::string::npos) << r.Error;
  EXPECT_EQ(sb.read("dst.txt").substr(0, 64), "the old text of dst.txt\n");
  // A whole copy takes the destination's place with the source's mode, as before.
  ::chmod(sb.path("big.txt").c_str(), 0604);
  EXPECT_EQ(runOk(tool, {{"src", "big.txt"}, {"dst", "dst.txt"}}).Output, "Copied: big.txt -> dst.txt");
  EXPECT_TRUE(sb.read("dst.txt") == std::string(1 << 20, 'b'));
  EXPECT_EQ(modeOf(sb.path("dst.txt")), 0604u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sb.dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left
}

// Where this process reads the file at path: the offset of the first descriptor open on it.
std::optional<long long> readOffsetOf(const std::string& path) {
  // These entries are links from descriptor numbers to open files, so path must be absolute and
  // free of links to compare equal. Another thread may close a descriptor during the walk;
  // read_symlink then sets ec and yields an empty path, which does not match.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) != path) continue;
    // The first line reads like "pos: 4096", so two extractions get the key and the offset. If the
    // descriptor has closed meanwhile, they fail and the search goes on.
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string key;
    long long pos = 0;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return std::nullopt;
}

TEST(CopyTool, StoppedMidCopyTheDestinationIsUntouched) {
  FileSandbox sb;
  CopyTool tool;
  sb.write("dst.txt", "26 bytes of the old dst..\n");
  {
    std::ofstream big(sb.path("big.bin"), std::ios::binary);
  }
  fs::resize_file(sb.path("big.bin"), 4ull << 30);  // sparse: nothing but its length on disk
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // The init-capture gives the lambda a plain reference to ctx, since a structured binding could
  // not be captured directly before C++20. copying.get() waits for the thread, so the captured
  // locals outlive it.
  auto copying = std::async(std::launch::async, [&, &ctx = ctx] {
    return tool.Execute(ctx, {{"src", "big.bin"}, {"dst", "dst.txt"}});
  });
  // The user presses Ctrl+C once the copy is under way.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // An offset above zero shows that a read has been done, which an open descriptor alone would
    // not. If none is seen within 30 seconds, the loop ends and the cancel goes out anyway.
    if (auto pos = readOffsetOf(sb.path("big.bin")); pos && *pos > 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  cancel();
  auto r = copying.get();
  ASSERT_TRUE(r);
  // A file system that shares the blocks (a reflink) copies the whole file at once: nothing to stop.
  if (r->Success) GTEST_SKIP() << "the file system copied the whole file before the stop";
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "read big.bin: context canceled");
  EXPECT_EQ(sb.read("dst.txt").substr(0, 64), "26 bytes of the old dst..\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sb.dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // no temporary file left
}

TEST(DeleteTool, FoldersNeedConfirmAndProtectedPathsAreRefused) {
  FileSandbox sb;
  DeleteTool tool;
  sb.write("tree/one.txt", "1");
  sb.write("tree/two.txt", "2");
  sb.write("tree/sub/three.txt", "3");
  // The count is recursive and includes folders: one.txt, two.txt, sub and sub/three.txt make 4.
  // An empty folder needs confirm as well.
  EXPECT_EQ(runOk(tool, {{"path", "tree"}}).Error, "Directory has 4 items. Set confirm=true to delete: tree");
  EXPECT_TRUE(sb.exists("tree/sub/three.txt"));
  fs::create_directory(sb.path("empty"));
  EXPECT_EQ(runOk(tool, {{"path", "empty"}}).Error, "Directory has 0 items. Set confirm=true to delete: empty");
  EXPECT_EQ(runOk(tool, {{"path", "tree"}, {"confirm", true}}).Output, "Directory deleted: tree");
  EXPECT_FALSE(sb.exists("tree"));

  sb.write("f.txt", "x");
  EXPECT_EQ(runOk(tool, {{"path", "f.txt"}}).Output, "File deleted: f.txt");
  EXPECT_EQ(runOk(tool, {{"path", "f.txt"}}).Error, "Path not found: f.txt");

  // confirm is set for each of these, so protection outranks it. The relative path reaches /etc
  // from a working folder up to six levels deep, because .. at the root stays at the root.
  for (std::string p : {"/", "/usr", "/etc", "/bin", "/home/x/proj/notes.txt", "~/", "../../../../../../etc"}) {
    Result r = runOk(tool, {{"path", p}, {"confirm", true}});
    EXPECT_TRUE(r.Error.starts_with("Cannot delete protected path: ")) << p << ": " << r.Error;
  }
  EXPECT_TRUE(fs::exists(sb.home));

  // A link to a folder goes; the folder it points at stays.
  sb.write("real/keep.txt", "k");
  fs::create_directory_symlink(sb.path("real"), sb.path("link"));
  EXPECT_TRUE(runOk(tool, {{"path", "link"}, {"confirm", true}}).Success);
  EXPECT_FALSE(sb.exists("link"));
  EXPECT_EQ(sb.read("real/keep.txt"), "k");
  EXPECT_EQ(run(tool, {{"confirm", true}}).error().message, "path is required");
}

// Each test builds a scratch home (the sandbox's HOME) holding a file, and a link "hl" to it.
class DeleteThroughLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(sb.home + "/keep.txt") << "kept";
    fs::create_directory_symlink(sb.home, sb.path("hl"));
    // up leads to the folder that holds the home, so up/home is a second name for sb.home.
    fs::create_directory_symlink(sb.top, sb.path("up"));
  }
  // Compares the content instead of asking whether the folder exists, because a delete that
  // followed a link could empty the home and leave the folder standing.
  bool homeIntact() const { return FileSandbox::slurp(sb.home + "/keep.txt") == "kept"; }
  FileSandbox sb;
  DeleteTool tool;
};

TEST_F(DeleteThroughLinks, TheLinkGoesNeverWhatItPointsAt) {
  // A trailing slash makes the system follow the link to its folder, so a delete that used these
  // spellings unchanged would act on the home. The answer still quotes the path as it was given,
  // slashes included.
  for (std::string p : {"hl", "hl/", "hl//", "./hl/"}) {
    if (!sb.exists("hl")) fs::create_directory_symlink(sb.home, sb.path("hl"));
    Result r = runOk(tool, {{"path", p}, {"confirm", true}});
    EXPECT_EQ(r.Output, "File deleted: " + p) << r.Error;
    EXPECT_FALSE(sb.exists("hl")) << p;
    EXPECT_TRUE(homeIntact()) << p;
  }
  // Without confirm too: the link is an entry of its own, never the folder it points at.
  fs::create_directory_symlink(sb.home, sb.path("hl"));
  EXPECT_EQ(runOk(tool, {{"path", "hl/"}}).Output, "File deleted: hl/");
  EXPECT_TRUE(homeIntact());
  // A link to a file goes the same way.
  fs::create_symlink(sb.home + "/keep.txt", sb.path("fl"));
  EXPECT_EQ(runOk(tool, {{"path", "fl"}}).Output, "File deleted: fl");
  EXPECT_TRUE(homeIntact());
}

TEST_F(DeleteThroughLinks, ProtectedFoldersAreJudgedWhereTheyReallyAre) {
  // The home folder and a system folder reached through /proc/self/root or a linked parent.
  for (std::string p : {"/proc/self/root" + sb.home, "/proc/self/root" + sb.home + "/", std::string("up/home"),
                        std::string("up/home/"), std::string("/proc/self/root/etc/solvaren-no-such-entry")}) {
    // The last path names an entry that is not expected to exist, and the answer is still the
    // refusal rather than "Path not found": protection is judged before existence.
    Result r = runOk(tool, {{"path", p}, {"confirm", true}});
    EXPECT_EQ(r.Error, "Cannot delete protected path: " + p);
    EXPECT_TRUE(homeIntact()) << p;
  }
  // A file below them at the allowed depth is an ordinary file.
  std::ofstream(sb.home + "/proj.txt") << "x";
  EXPECT_EQ(runOk(tool, {{"path", "up/home/proj.txt"}}).Output, "File deleted: up/home/proj.txt");
}

TEST(DeleteTool, DotPathsAndTheFoldersInUseAreRefusedBeforeAnythingGoes) {
  FileSandbox sb;
  DeleteTool tool;
  sb.write("x/one.txt", "1");
  sb.write("proj/src/a.txt", "a");
  // The rule goes by how the path ends, with trailing slashes ignored, so x/. and x/./ are refused
  // alike. x/../x/.. would resolve to the sandbox folder itself.
  for (std::string p : {".", "./", "..", "x/.", "x/./", "x/..", "x/../x/..", "proj/src/.."}) {
    Result r = runOk(tool, {{"path", p}, {"confirm", true}});
    EXPECT_EQ(r.Error, "Cannot delete " + p +
                           ": a path ending in \".\" or \"..\" does not name one file or folder; give the folder's "
                           "own path");
  }
  EXPECT_EQ(sb.read("x/one.txt"), "1");
  // The project folder and the working folder, and the folders that hold them (deep enough in
  // the sandbox to be outside the protected folders).
  fs::create_directories(sb.path("work/here"));
  // This moves the whole process, so relative paths now start at work/here and the cases below
  // climb back with ../../ to reach the sandbox.
  fs::current_path(sb.path("work/here"));
  // The project root is itself given with a .. in it, so it has to be resolved to proj before it
  // can match the spellings below.
  util::Json project = {{"confirm", true}, {"_workspace_root", sb.path("proj/src/..")}};
  // The "." case gets the wording about dots although it also names the working folder, so the
  // check on the path's ending comes first.
  struct {
    std::string path;
    std::string error;
  } refused[] = {
      {"../../proj", "Cannot delete ../../proj: it is the project folder or holds it"},
      {sb.path("proj/"), "Cannot delete " + sb.path("proj/") + ": it is the project folder or holds it"},
      {".",
       "Cannot delete .: a path ending in \".\" or \"..\" does not name one file or folder; give the folder's own "
       "path"},
      {sb.path("work/here"), "Cannot delete " + sb.path("work/here") + ": it is the working folder or holds it"},
      {"../../work", "Cannot delete ../../work: it is the working folder or holds it"},
  };
  for (const auto& c : refused) {
    util::Json params = project;
    params["path"] = c.path;
    EXPECT_EQ(runOk(tool, params).Error, c.error);
  }
  EXPECT_EQ(sb.read("proj/src/a.txt"), "a");
  EXPECT_TRUE(fs::exists(sb.path("work/here")));
  util::Json inside = project;
  inside["path"] = "../../proj/src";
  EXPECT_EQ(runOk(tool, inside).Output, "Directory deleted: ../../proj/src");
}

// A folder named through itself ("x/y/../../x") is removed whole, or the answer says what
// failed: emptying it and then failing to name it must not read as a deletion.
TEST(DeleteTool, AFolderNamedThroughItsOwnContentsGoesWhole) {
  FileSandbox sb;
  DeleteTool tool;
  sb.write("x/y/f.txt", "1");
  sb.write("x/z.txt", "2");
  // The path runs through x/y, which disappears during the delete. Left unresolved, x/y/../../x
  // would stop naming x once y is gone, and the last removal would fail.
  EXPECT_EQ(runOk(tool, {{"path", "x/y/../../x"}, {"confirm", true}}).Output, "Directory deleted: x/y/../../x");
  EXPECT_FALSE(sb.exists("x"));
  sb.write("x/y/f.txt", "1");
  EXPECT_EQ(runOk(tool, {{"path", "x/y/../y/f.txt"}}).Output, "File deleted: x/y/../y/f.txt");
  EXPECT_FALSE(sb.exists("x/y/f.txt"));
  EXPECT_TRUE(sb.exists("x/y"));
}

TEST(CopyTool, NeverIntoItselfThroughALink) {
  FileSandbox sb;
  CopyTool tool;
  sb.write("t/a.txt", "a");
  fs::create_directory_symlink("t", sb.path("tl"));
  // tl points at t, so tl/inner is really t/inner, inside the source. Comparing the paths as text
  // would show no overlap; the link has to be followed first.
  EXPECT_EQ(runOk(tool, {{"src", "t"}, {"dst", "tl/inner"}}).Error,
            "cannot copy a directory into itself: t -> tl/inner");
  EXPECT_EQ(runOk(tool, {{"src", "tl"}, {"dst", "t/inner"}}).Error,
            "cannot copy a directory into itself: tl -> t/inner");
  EXPECT_EQ(runOk(tool, {{"src", "tl/"}, {"dst", "t"}}).Error, "cannot copy a directory into itself: tl -> t");
  EXPECT_FALSE(sb.exists("t/inner"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(sb.path("t"))) ++entries;
  EXPECT_EQ(entries, 1u);
  // Beside the tree is fine (a link is resolved before the tool is called).
  EXPECT_EQ(runOk(tool, {{"src", "t"}, {"dst", "t2"}}).Output, "Copied: t -> t2");
  EXPECT_EQ(sb.read("t2/a.txt"), "a");
}

// A call whose context has ended stops reading and says why; nothing is written.
TEST(FileTools, AnEndedCallStopsReading) {
  FileSandbox sb;
  std::string body;
  for (int i = 0; body.size() < (4u << 20); ++i) body += "line " + std::to_string(i) + "\n";
  sb.write("big.txt", body);
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  cancel();
  struct Case {
    std::unique_ptr<Tool> tool;
    util::Json params;
  };
  Case cases[] = {
      {std::make_unique<SmartReadTool>(), {{"path", "big.txt"}, {"limit", 10}}},
      {std::make_unique<EditTool>(), {{"path", "big.txt"}, {"old_str", "line 7\n"}, {"new_str", "x"}}},
      {std::make_unique<MultiEditTool>(),
       {{"path", "big.txt"}, {"edits", util::Json::array({{{"old_str", "line 7\n"}, {"new_str", "x"}}})}}},
      {std::make_unique<CopyTool>(), {{"src", "big.txt"}, {"dst", "copy.txt"}}},
  };
  for (auto& c : cases) {
    auto r = c.tool->Execute(ctx, c.params);
    ASSERT_TRUE(r) << c.params.dump();
    EXPECT_FALSE(r->Success) << c.params.dump();
    EXPECT_EQ(r->Error, "read big.txt: context canceled") << c.params.dump();
  }
  EXPECT_EQ(sb.read("big.txt"), body);
  EXPECT_FALSE(sb.exists("copy.txt"));
}

TEST(MkdirTool, CreatesReportsExistingAndRefusesFiles) {
  FileSandbox sb;
  MkdirTool tool;
  EXPECT_EQ(runOk(tool, {{"path", "a/b/c"}}).Output, "Directory created: a/b/c");
  EXPECT_EQ(modeOf(sb.path("a/b/c")), 0755u);
  EXPECT_EQ(runOk(tool, {{"path", "a/b"}}).Output, "Directory already exists: a/b");
  sb.write("file", "x");
  EXPECT_EQ(runOk(tool, {{"path", "file"}}).Error, "Path exists and is not a directory: file");
  EXPECT_EQ(runOk(tool, {{"path", "file/sub"}}).Error, "mkdir file/sub: not a directory");
  EXPECT_EQ(run(tool, util::Json::object()).error().message, "path is required");
}

TEST(TailTool, SmallFilesWholeLargeFilesFromTheEnd) {
  FileSandbox sb;
  TailTool tool;
  sb.write("s.txt", "a\nb\nc\n");
  // Lines are counted as the pieces between newlines, including the empty one after the last
  // newline: a, b, c and an empty piece. The last two joined give "c\n", so a count of 2 shows one
  // line of text.
  EXPECT_EQ(runOk(tool, {{"path", "s.txt"}, {"lines", 2}}).Output, "c\n");
  EXPECT_EQ(runOk(tool, {{"path", "s.txt"}, {"lines", 10}}).Output, "a\nb\nc\n");
  EXPECT_EQ(runOk(tool, {{"path", "s.txt"}, {"lines", 0}}).Output, "");
  EXPECT_EQ(runOk(tool, {{"path", "s.txt"}, {"lines", -5}}).Output, "");
  sb.write("crlf.txt", "x\r\ny\r\n");
  EXPECT_EQ(runOk(tool, {{"path", "crlf.txt"}, {"lines", 2}}).Output, "y\r\n");

  std::string log;
  // Near the end each line is 53 bytes, so 15,000 bytes hold about 283 of them, more than the 100
  // asked for.
  for (int i = 0; log.size() < (5u << 20); ++i) log += "entry " + std::to_string(i) + " " + std::string(40, '.') + "\n";
  sb.write("big.log", log);
  Result r = runOk(tool, {{"path", "big.log"}, {"lines", 100}});
  // The last 15,000 bytes: drop the partial first piece, keep the final 100 pieces.
  std::string slice = log.substr(log.size() - 15000);
  std::vector<std::string> pieces = util::split(slice, "\n");
  pieces.erase(pieces.begin());
  std::vector<std::string> last(pieces.end() - 100, pieces.end());
  EXPECT_EQ(r.Output, util::join(last, "\n"));
  // Without a count the tool gives 50 pieces: 49 lines of 53 bytes and the empty last piece, 2,597
  // bytes. Only the length is compared.
  EXPECT_EQ(runOk(tool, {{"path", "big.log"}}).Output.size(), util::join({pieces.end() - 50, pieces.end()}, "\n").size());

  fs::create_directory(sb.path("d"));
  EXPECT_EQ(runOk(tool, {{"path", "d"}}).Error, "Path is a directory, not a file");
  EXPECT_EQ(runOk(tool, {{"path", "none"}}).Error, "File not found: none");
  // This device has no end, so it must be refused by its type; reading it through would never
  // finish.
  EXPECT_EQ(runOk(tool, {{"path", "/dev/urandom"}}).Error, "Not a regular file: /dev/urandom");
  EXPECT_EQ(run(tool, {{"lines", 3}}).error().message, "path is required");
}

}  // namespace
}  // namespace solvaren::tools::files
