/*
 * Walks real folder trees in a temporary directory and compares what visitors are told, in order,
 * with literal lists. The visitor's answer steers the walk: go on, skip a folder, or stop. A
 * folder is visited, then listed, then its entries follow, and then it is left. Several visitors
 * change the tree or its permissions from inside the walk, to prove that links put in place of
 * folders are not followed. The shorter tests use walkEach with a lambda, and the rest subclass
 * WalkVisitor to see listings, failures and leaves too.
 */
#include "util/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/ordinary_user.h"
#include "util/crypto.h"
#include "util/place.h"

namespace solvaren::util {
namespace {

namespace fs = std::filesystem;

// Gives each test its own randomly named root, so runs side by side do not meet. Helpers take
// paths relative to that root and create parent folders as needed.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (fs::temp_directory_path() / ("solvaren-walk-" + randomHex(6))).string();
    fs::create_directories(root);
  }
  void TearDown() override {
    std::error_code ec;
    // remove_all cannot empty a folder it may not list, so the permissions come back first. Where
    // there is no such folder, the error lands in ec and is ignored.
    fs::permissions(root + "/locked", fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  void file(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << content;
  }
  // Every visit as "rel|kind|depth" (kind d, l, f or o), with "<rel" for a leave.
  std::vector<std::string> record(const std::string& start, const WalkOptions& options = {}) {
    struct Recorder final : WalkVisitor {
      std::vector<std::string> lines;
      WalkAction visit(const WalkEntry& e) override {
        // The order matters only for the fallback: whatever is not a folder, link or regular file,
        // such as a pipe, becomes 'o'.
        char kind = e.isDir ? 'd' : e.isSymlink ? 'l' : e.isRegular ? 'f' : 'o';
        lines.push_back(std::string(e.rel) + "|" + kind + "|" + std::to_string(e.depth));
        return WalkAction::Continue;
      }
      void leave(const WalkEntry& e) override { lines.push_back("<" + std::string(e.rel)); }
    } r;
    // A failed walk is reported here, so the callers only compare lines. It also means that even a
    // dangling link as the start must count as a successful walk.
    EXPECT_TRUE(walkTree(start, r, options));
    return r.lines;
  }
  std::string root;
};

TEST_F(WalkTest, FoldersComeBeforeTheirContentsInByteOrder) {
  file("b.txt");
  file("a/z.go");
  file("a/B.go");
  file("C/x");
  fs::create_directories(root + "/empty");
  // In byte order capitals sort before small letters, so C precedes a, and B.go precedes z.go. The
  // root has an empty relative path and depth 0, hence the first line "|d|0" and the last "<".
  EXPECT_EQ(record(root), (std::vector<std::string>{"|d|0", "C|d|1", "C/x|f|2", "<C", "a|d|1", "a/B.go|f|2", "a/z.go|f|2",
                                                    "<a", "b.txt|f|1", "empty|d|1", "<empty", "<"}));
}

TEST_F(WalkTest, AnEnteredFolderIsListedOnceBeforeItsEntries) {
  file("b.txt");
  file("a/z.go");
  file("a/B.go");
  file("skipped/inside");
  fs::create_directories(root + "/empty");
  struct Lister final : WalkVisitor {
    std::vector<std::string> lines;
    WalkAction visit(const WalkEntry& e) override {
      lines.push_back(std::string(e.rel));
      // A skipped folder is visited and appears among its parent's names, but it gets no listing
      // of its own.
      return e.name == "skipped" ? WalkAction::SkipDir : WalkAction::Continue;
    }
    void listed(const WalkEntry& e, std::span<const std::string_view> names) override {
      std::string line = ">" + std::string(e.rel) + ":";
      // The names arrive already sorted, after the folder's own visit and before the first
      // entry's. An empty folder still gets the call, with no names.
      for (auto n : names) line += std::string(n) + ",";
      lines.push_back(line);
    }
  } l;
  ASSERT_TRUE(walkTree(root, l));
  EXPECT_EQ(l.lines, (std::vector<std::string>{"", ">:a,b.txt,empty,skipped,", "a", ">a:B.go,z.go,", "a/B.go", "a/z.go",
                                               "b.txt", "empty", ">empty:", "skipped"}));
}

TEST_F(WalkTest, LinksBelowTheRootAreReportedNotFollowed) {
  file("real/inside.txt");
  fs::create_directory_symlink(root + "/real", root + "/link");
  fs::create_symlink(root + "/nowhere", root + "/dangling");
  // Opening a pipe to read it may block until a writer comes, so the walk must be able to report
  // one without hanging.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(record(root), (std::vector<std::string>{"|d|0", "dangling|l|1", "link|l|1", "pipe|o|1", "real|d|1",
                                                    "real/inside.txt|f|2", "<real", "<"}));
  // A root that is a link to a folder is walked; a dangling one is an entry of its own.
  auto viaLink = record(root + "/link");
  // Relative paths start from the link, so the file is at depth 1 and "real" does not appear in
  // them.
  EXPECT_EQ(viaLink, (std::vector<std::string>{"|d|0", "inside.txt|f|1", "<"}));
  // This root is not a folder, so there is no leave line.
  EXPECT_EQ(record(root + "/dangling"), (std::vector<std::string>{"|l|0"}));
}

TEST_F(WalkTest, PathsKeepTheRootAsWritten) {
  file("d/f");
  std::vector<std::string> seen;
  auto collect = [&](const std::string& start) {
    seen.clear();
    walkEach(start, [&](const WalkEntry& e) {
      seen.push_back(std::string(e.path) + "@" + std::string(e.name));
      return WalkAction::Continue;
    });
    return seen;
  };
  // The slash given with the root is kept and not doubled in the paths below it. The name is still
  // the last folder's, not an empty one.
  EXPECT_EQ(collect(root + "/"), (std::vector<std::string>{root + "/@" + fs::path(root).filename().string(),
                                                           root + "/d@d", root + "/d/f@f"}));
  const std::string cwd = fs::current_path().string();
  // The working folder belongs to the whole process, so it is put back before the check, which
  // then cannot leave it changed for later tests.
  fs::current_path(root);
  auto dot = collect(".");
  fs::current_path(cwd);
  EXPECT_EQ(dot, (std::vector<std::string>{".@.", "./d@d", "./d/f@f"}));
}

TEST_F(WalkTest, SkipAndStop) {
  file("a/1");
  file("b/2");
  file("c/3");
  std::vector<std::string> seen;
  walkEach(root, [&](const WalkEntry& e) {
    seen.emplace_back(e.rel);
    if (e.rel == "a") return WalkAction::SkipDir;
    if (e.rel == "b/2") return WalkAction::Stop;
    return WalkAction::Continue;
  });
  // Skipping "a" hides only a/1 and the walk moves on to "b". Stopping at b/2 ends the whole walk,
  // so neither "c" nor its file is seen.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b", "b/2"}));
}

TEST_F(WalkTest, DeepTreesAreWalkedWholeAndStatted) {
  // Deeper than the folders a walk holds open: the rest is reached by path.
  std::string rel;
  // Builds d0/d1/... with kHeldFolders + 8 levels. The innermost folder has that depth, and the
  // leaf is one deeper, which gives the kHeldFolders + 9 expected below.
  for (int i = 0; i < kHeldFolders + 8; ++i) rel += (rel.empty() ? "" : "/") + std::string("d") + std::to_string(i);
  file(rel + "/leaf.txt", "12345");
  int files = 0;
  int deepest = 0;
  std::optional<int64_t> size;
  walkEach(root, [&](const WalkEntry& e) {
    deepest = std::max(deepest, e.depth);
    if (e.isRegular) {
      ++files;
      EXPECT_EQ(e.rel, rel + "/leaf.txt");
      // The size must be the five bytes of "12345", which shows that the entry can still be
      // examined at this depth.
      if (auto st = statEntry(e)) size = st->st_size;
    }
    return WalkAction::Continue;
  });
  EXPECT_EQ(files, 1);
  EXPECT_EQ(deepest, kHeldFolders + 9);
  EXPECT_EQ(size, 5);
}

TEST_F(WalkTest, StatEntryDoesNotFollowLinks) {
  file("big.txt", std::string(1000, 'b'));
  fs::create_symlink(root + "/big.txt", root + "/ln");
  std::map<std::string, bool> isLink;
  walkEach(root, [&](const WalkEntry& e) {
    // The mode must be that of the link itself. Had the link been followed, "ln" would show the
    // regular file it points to.
    if (auto st = statEntry(e)) isLink[std::string(e.rel)] = S_ISLNK(st->st_mode);
    return WalkAction::Continue;
  });
  EXPECT_EQ(isLink, (std::map<std::string, bool>{{"", false}, {"big.txt", false}, {"ln", true}}));
}

TEST_F(WalkTest, AMissingRootVisitsNothing) {
  bool visited = false;
  EXPECT_FALSE(walkEach(root + "/missing", [&](const WalkEntry&) {
    visited = true;
    return WalkAction::Continue;
  }));
  EXPECT_FALSE(visited);
}

// As an ordinary user: the superuser lists any folder.
TEST_F(WalkTest, AFolderThatCannotBeListedIsReportedAndLeft) {
  file("locked/secret");
  file("open/f");
  testing::asOrdinaryUser(
      [&] {
        fs::permissions(root + "/locked", fs::perms::none);
        // Checks the premise: if the folder could still be read, the listing would succeed and the
        // test would prove nothing.
        ASSERT_NE(::access((root + "/locked").c_str(), R_OK), 0) << "the folder stays readable";
        struct Failures final : WalkVisitor {
          std::vector<std::string> lines;
          WalkAction visit(const WalkEntry& e) override {
            lines.emplace_back(e.rel);
            return WalkAction::Continue;
          }
          WalkAction listFailed(const WalkEntry& e, int err) override {
            // Receives the errno of the failed listing. Continue lets the walk go on with the
            // siblings.
            lines.push_back("!" + std::string(e.rel) + (err == EACCES ? " EACCES" : " other"));
            return WalkAction::Continue;
          }
          void leave(const WalkEntry& e) override { lines.push_back("<" + std::string(e.rel)); }
        } f;
        walkTree(root, f);
        // The failure comes between the visit and the leave, so a visitor that pairs the two stays
        // balanced even for a folder it could not see into.
        EXPECT_EQ(f.lines,
                  (std::vector<std::string>{"", "locked", "!locked EACCES", "<locked", "open", "open/f", "<open", "<"}));
      },
      {root});
}

// A folder replaced by a link after it was listed (say, by another program) is not entered
// through the link: its listing fails and the walk goes on.
TEST_F(WalkTest, AFolderSwappedForALinkIsNotFollowed) {
  file("a/mine.txt");
  file("elsewhere/secret.txt");
  file("z/after.txt");
  struct Swapper final : WalkVisitor {
    std::string root;
    std::vector<std::string> lines;
    WalkAction visit(const WalkEntry& e) override {
      lines.emplace_back(e.rel);
      if (e.rel == "a") {
        // The swap happens inside the visit, after the root was listed and before "a" is opened,
        // which is exactly the gap being tested.
        fs::rename(root + "/a", root + "/a-moved");
        fs::create_directory_symlink(root + "/elsewhere", root + "/a");
      }
      return WalkAction::Continue;
    }
    WalkAction listFailed(const WalkEntry& e, int err) override {
      // Refusing a link where a folder is wanted can give either errno, so both are accepted.
      lines.push_back("!" + std::string(e.rel) + (err == ELOOP || err == ENOTDIR ? " link" : " other"));
      return WalkAction::Continue;
    }
  } swapper;
  swapper.root = root;
  walkTree(root, swapper);
  // "a-moved" is absent because the root's names were read before the rename. "elsewhere" shows up
  // under its own name only, with nothing from it listed below "a".
  EXPECT_EQ(swapper.lines, (std::vector<std::string>{"", "a", "!a link", "elsewhere", "elsewhere/secret.txt", "z",
                                                     "z/after.txt"}));
}

// Past the folders a walk holds open, a folder swapped for a link to a copy elsewhere, before it
// is entered or while its subfolders are walked, leads nowhere: every file the visitor opens
// relative to the folder it was found in is the project's own.
TEST_F(WalkTest, DeepFoldersSwappedForLinksAreNeverFollowed) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d" + std::to_string(i) + "/";
  file(deep + "a/mine.txt", "mine");
  file(deep + "b/mine.txt", "mine");
  file(deep + "z.txt", "mine");
  file("copy/a/mine.txt", "OUTSIDE");
  file("copy/b/mine.txt", "OUTSIDE");
  file("copy/z.txt", "OUTSIDE");
  struct Reader final : WalkVisitor {
    std::string root, deep;
    std::vector<std::string> texts;
    WalkAction visit(const WalkEntry& e) override {
      // The copy lies inside the root too, so it is skipped. Otherwise its files would be read by
      // the ordinary route and spoil the check.
      if (e.rel == "copy") return WalkAction::SkipDir;
      const std::string rel(e.rel);
      // While d39/a is walked, d39 itself becomes a link to the copy.
      if (rel == deep + "a/mine.txt") {
        fs::rename(root + "/" + deep, root + "/moved");
        // deep ends in a slash, which is cut off here so that the new link is itself named d39.
        fs::create_directory_symlink(root + "/copy", root + "/" + deep.substr(0, deep.size() - 1));
      }
      if (e.isRegular) {
        // Opens by name from the folder's descriptor. That still refers to the moved folder, while
        // the same path spelled from the root now leads to the copy.
        auto fd = openEntryAt(e.dirFd, std::string(e.name), O_RDONLY);
        if (fd) {
          char buf[16] = {};
          // read() gives -1 on failure, which would become a huge length as size_t, so it is
          // raised to zero first.
          texts.emplace_back(buf, static_cast<size_t>(std::max<ssize_t>(0, ::read(*fd, buf, sizeof buf))));
          ::close(*fd);
        }
      }
      return WalkAction::Continue;
    }
  } reader;
  reader.root = root;
  reader.deep = deep;
  ASSERT_TRUE(walkTree(root, reader));
  // Only a/mine.txt is read. On the way back up, d39 is a link, so b/mine.txt and z.txt are given
  // up rather than taken from the copy.
  EXPECT_EQ(reader.texts, std::vector<std::string>{"mine"});
  for (const auto& t : reader.texts) EXPECT_NE(t, "OUTSIDE");
}

TEST_F(WalkTest, ARootOpenedAsAPlaceFollowsNoLink) {
  file("real/a.txt");
  fs::create_directory_symlink(root + "/real", root + "/lnk");
  struct Count final : WalkVisitor {
    int n = 0;
    WalkAction visit(const WalkEntry&) override {
      ++n;
      return WalkAction::Continue;
    }
  } placed, followed;
  // With place set, a root that is a link is refused before any visit. Without it the same root
  // gives two visits, the folder and a.txt.
  EXPECT_FALSE(walkTree(root + "/lnk", placed, WalkOptions{.place = true}));
  EXPECT_EQ(placed.n, 0);
  EXPECT_TRUE(walkTree(root + "/lnk", followed));
  EXPECT_EQ(followed.n, 2);
  EXPECT_EQ(listDir(root + "/lnk", WalkOptions{.place = true}).err, ELOOP);
  WalkOptions beneath;
  // Here the start is relative to the given folder, and the link is followed because it leads to a
  // place inside that folder.
  beneath.beneath = root;
  Count inside;
  EXPECT_TRUE(walkTree("lnk", inside, beneath));
  EXPECT_EQ(inside.n, 2);
}

TEST_F(WalkTest, ListDir) {
  file("b");
  file("A/x");
  fs::create_symlink(root + "/b", root + "/c");
  auto listing = listDir(root);
  ASSERT_TRUE(listing.ok());
  std::vector<std::string> names;
  for (const auto& e : listing.entries)
    names.push_back(e.name + (e.isDir ? "/" : e.isSymlink ? "@" : e.isRegular ? "" : "?"));
  // Only the direct children are listed, so A/x is missing. The link to a regular file is reported
  // as a link.
  EXPECT_EQ(names, (std::vector<std::string>{"A/", "b", "c@"}));

  auto missing = listDir(root + "/nope");
  EXPECT_FALSE(missing.ok());
  // failedStep tells which step failed and err why, so a missing folder and a file that is no
  // folder differ only in the errno.
  EXPECT_STREQ(missing.failedStep, "open");
  EXPECT_EQ(missing.err, ENOENT);
  EXPECT_TRUE(missing.entries.empty());
  auto notFolder = listDir(root + "/b");
  EXPECT_STREQ(notFolder.failedStep, "open");
  EXPECT_EQ(notFolder.err, ENOTDIR);
}

TEST(ChildPath, Forms) {
  // A slash is added only where the parent does not end in one, and an empty parent gives the bare
  // name.
  EXPECT_EQ(childPath(".", "a"), "./a");
  EXPECT_EQ(childPath("/", "a"), "/a");
  EXPECT_EQ(childPath("x/", "a"), "x/a");
  EXPECT_EQ(childPath("", "a"), "a");
}

}  // namespace
}  // namespace solvaren::util
