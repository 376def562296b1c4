/*
 * Tests the helpers for expanding and checking paths, hashing, atomic writing, copying and judging
 * protected folders. They report in opposite ways: ValidatePath and calculateFileHash yield
 * something that is true on success, while atomicWriteWithRetry and copyFile return an error that
 * is absent on success, so ASSERT_FALSE around those two means that the write went well. After a
 * write the tests look at the disk for content, mode and leftovers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/files/paths.h"
#include "util/crypto.h"
#include "util/files.h"

namespace solvaren::tools::files {
namespace {

using testing::FileSandbox;
using testing::modeOf;

TEST(FilePaths, ResolvePathExpandsHomeMapsUserFoldersAndCleans) {
  FileSandbox sb;
  // A lone ~ is left as it is, and Documents at the front maps into the home while docs does not.
  // Dots are resolved in the text alone: a/./b/../c.txt becomes a/c.txt with no folder b present.
  struct {
    const char* in;
    std::string want;
  } cases[] = {
      {"~/notes/a.txt", sb.home + "/notes/a.txt"},
      {"~\\notes\\a.txt", sb.home + "/notes/a.txt"},
      {"~", "~"},
      {"Documents/report.md", sb.home + "/Documents/report.md"},
      {"docs/a.md", "docs/a.md"},
      {"a/./b/../c.txt", "a/c.txt"},
      {"/abs/../x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
  // The narrower shorthand of most tools leaves the backslash form alone.
  EXPECT_EQ(expandHome("~\\x"), "~\\x");
  EXPECT_EQ(expandHome("~/x/../y"), sb.home + "/y");
}

TEST(FilePaths, ValidatePathRefusesEmptyAndWindowsReservedNames) {
  EXPECT_EQ(ValidatePath("").error().message, "path cannot be empty");
  EXPECT_EQ(ValidatePath("x/a?.txt").error().message, "invalid character '?' in path (Windows)");
  EXPECT_EQ(ValidatePath("/x/a:b.txt").error().message, "invalid ':' in path (Windows)");
  EXPECT_EQ(ValidatePath("a|b").error().message, "invalid character '|' in path (Windows)");
  EXPECT_TRUE(ValidatePath("/x/a.txt"));
}

TEST(FilePaths, FileHashStreamsAndReportsOpenFailure) {
  FileSandbox sb;
  sb.write("empty", "");
  EXPECT_EQ(*calculateFileHash(sb.path("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big(300000, 'z');
  sb.write("big", big);
  EXPECT_EQ(*calculateFileHash(sb.path("big")), util::sha256Hex(big));
  auto missing = calculateFileHash(sb.path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + sb.path("nope") + ": no such file or directory");
}

TEST(FilePaths, AtomicWriteKeepsModeRefusesLinksAndLeavesNoTemporaries) {
  FileSandbox sb;
  sb.write("secret.txt", "old");
  ::chmod(sb.path("secret.txt").c_str(), 0600);
  // A write that swaps in a new file would lose mode 0600 and the owner unless both are carried
  // over to it.
  ASSERT_FALSE(atomicWriteWithRetry(sb.path("secret.txt"), "new"));
  EXPECT_EQ(sb.read("secret.txt"), "new");
  EXPECT_EQ(modeOf(sb.path("secret.txt")), 0600u);

  // The owner stays too (the tests run as root, which may set it).
  if (::geteuid() == 0) {
    // The ids are plain numbers; no account with them has to exist.
    ASSERT_EQ(::chown(sb.path("secret.txt").c_str(), 1234, 1234), 0);
    ASSERT_FALSE(atomicWriteWithRetry(sb.path("secret.txt"), "owned"));
    struct stat st;
    ASSERT_EQ(::stat(sb.path("secret.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
  }

  ASSERT_FALSE(atomicWriteWithRetry(sb.path("fresh.txt"), "x"));
  EXPECT_EQ(modeOf(sb.path("fresh.txt")), 0644u);

  // A link at the target, or in a folder above it, is refused and nothing changes: the place
  // written is the one judged, which holds no link.
  std::filesystem::create_symlink("secret.txt", sb.path("link"));
  std::filesystem::create_directory_symlink(sb.dir, sb.path("dirlink"));
  const std::string before = sb.read("secret.txt");
  // dirlink leads back to the sandbox folder, so the second path is secret.txt itself, reached
  // through a linked folder.
  for (const std::string& p : {sb.path("link"), sb.path("dirlink/secret.txt")}) {
    auto refused = atomicWriteWithRetry(p, "via link");
    ASSERT_TRUE(refused) << p;
    EXPECT_EQ(refused->sysErrno, ELOOP) << p;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(sb.path("link")));
  EXPECT_EQ(sb.read("secret.txt"), before);

  // A target that cannot be replaced fails without touching what is there.
  std::filesystem::create_directories(sb.path("adir/inner"));
  auto err = atomicWriteWithRetry(sb.path("adir"), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sysErrno, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(sb.path("adir/inner")));

  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(sb.dir)) {
    ++entries;
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // The five are secret.txt, fresh.txt, link, dirlink and adir; the walk does not go into folders.
  EXPECT_EQ(entries, 5u);
}

TEST(FilePaths, FsErrorFromRecoversTheErrorNumber) {
  // The number is recovered from the wording of the message, here "Permission denied" to EACCES.
  // Text that matches no known error gives 0.
  FsError e = fsErrorFrom(util::Error("rename /x/y: Permission denied"));
  EXPECT_EQ(e.sysErrno, EACCES);
  EXPECT_EQ(e.text, "rename /x/y: permission denied");
  EXPECT_EQ(fsErrorFrom(util::Error("something odd")).sysErrno, 0);
}

TEST(FilePaths, CopyFileCopiesBytesAndModeButNeverOntoItself) {
  FileSandbox sb;
  sb.write("src.sh", "#!/bin/sh\necho hi\n");
  ::chmod(sb.path("src.sh").c_str(), 0750);
  ASSERT_FALSE(copyFile(sb.path("src.sh"), sb.path("dst.sh")));
  EXPECT_EQ(sb.read("dst.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(modeOf(sb.path("dst.sh")), 0750u);

  // The ./ keeps the two paths from being equal as text, yet they name one file. Opening it for
  // writing first could empty the source before it is read.
  auto same = copyFile(sb.path("src.sh"), sb.path("./src.sh"));
  ASSERT_TRUE(same);
  EXPECT_NE(same->text.find("same file"), std::string::npos);
  EXPECT_EQ(sb.read("src.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_TRUE(copyFile(sb.path("missing"), sb.path("x")));
}

TEST(FilePaths, SubPathCountsSeparatorsBelowTheRoot) {
  // The limit counts separators in what follows the root: a/b/c has two and passes, a/b/c/d has
  // three and fails. The root itself counts as inside, while /usrx merely shares its first
  // letters.
  EXPECT_TRUE(isSubPath("/usr", "/usr", 2));
  EXPECT_TRUE(isSubPath("/usr/a/b/c", "/usr", 2));
  EXPECT_FALSE(isSubPath("/usr/a/b/c/d", "/usr", 2));
  EXPECT_FALSE(isSubPath("/usrx/a", "/usr", 2));
  EXPECT_TRUE(isSubPath("/a/./b/../c", "/a", 0));
  EXPECT_TRUE(isSubPath("/x", "/", 0));
}

TEST(FilePaths, ProtectedFoldersOfTheSystemAndTheHome) {
  FileSandbox sb;
  for (const char* p : {"/", "/usr", "/etc", "/etc/passwd", "/bin", "/var/lib/dpkg", "/home/ana/proj/notes.txt",
                        "/proc", "/sys/kernel", "/boot", "/tmp", "/tmp/a/b"}) {
    EXPECT_TRUE(isProtectedPath(p)) << p;
  }
  EXPECT_TRUE(isProtectedPath(sb.home));
  EXPECT_TRUE(isProtectedPath(sb.home + "/"));
  // Depth decides here: below /home, ana/proj/notes.txt has two separators and is protected,
  // ana/proj/src/notes.txt has three and is not. /tmp reaches less deep: a/b is protected, a/b/c
  // is not.
  EXPECT_FALSE(isProtectedPath("/home/ana/proj/src/notes.txt"));
  EXPECT_FALSE(isProtectedPath("/tmp/a/b/c"));
  EXPECT_FALSE(isProtectedPath(sb.path("sub/file.txt")));
  // A relative path is judged by its absolute form, ".." resolved first.
  EXPECT_FALSE(isProtectedPath("x.txt"));
  EXPECT_TRUE(isProtectedPath("../../../../../../../../usr"));
  // sub/.. cancels out, which leaves three steps up from the working folder.
  EXPECT_TRUE(isProtectedPath("sub/../../../.."));
}

}  // namespace
}  // namespace solvaren::tools::files
