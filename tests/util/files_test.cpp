/*
 * Runs the file and path helpers against real files, links, FIFOs and folders in a scratch
 * directory, then checks contents, modes and the names left behind. The crash tests start this
 * same test binary again with SOLVAREN_ATOMIC_CHILD set; that child rewrites one file without end
 * until the parent kills it, and the parent looks at the directory only after waiting for the
 * child. The home folder test forks instead, since it gives up its user id for good, and reports
 * through its exit status.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <thread>

#include "support/scratch.h"
#include "util/files.h"
#include "util/process.h"

using namespace solvaren::util;
using namespace std::chrono_literals;

namespace {
using TempDir = solvaren::testing::ScratchDir;
// Permission bits only, with the file type masked off. stat follows links, so a link gives its
// target's mode. The path has to exist.
mode_t modeOf(const std::string& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(Files, AtomicWriteSetsOrKeepsModeAndLeavesNoTemporaries) {
  TempDir d;
  std::string p = d.path + "/cfg.yaml";
  ASSERT_TRUE(atomicWrite(p, "a: 1\n", kSecretFileMode));
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(atomicWrite(p, "a: 2\n"));  // no mode given: the file keeps its own
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(*readFile(p), "a: 2\n");
  ASSERT_TRUE(atomicWrite(d.path + "/new.txt", "x"));
  EXPECT_EQ(modeOf(d.path + "/new.txt"), 0644u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path)) ++entries;
  // cfg.yaml and new.txt; a temporary left by any of the three writes would raise the count.
  EXPECT_EQ(entries, 2);
}

TEST(Files, FailedWriteKeepsTheOldFile) {
  TempDir d;
  std::string p = d.path + "/keep.txt";
  ASSERT_TRUE(atomicWrite(p, "old"));
  // The parent folder is missing and atomicWrite does not create it, so the write fails.
  auto r = atomicWrite(d.path + "/missing-dir/x.txt", "new");
  EXPECT_FALSE(r);
  EXPECT_EQ(*readFile(p), "old");
  auto missing = readFile(d.path + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound));
}

// Child mode: writes one of two large contents over and over until killed.
TEST(AtomicWriteChild, Loop) {
  // The variable holds the path to write. In an ordinary run it is unset and the test skips
  // itself, as the loop below would never return.
  const char* target = getenv("SOLVAREN_ATOMIC_CHILD");
  if (!target) GTEST_SKIP() << "runs only as the child of AtomicWrite.SurvivesSigkill";
  // At 1 MiB each, a write takes long enough for a kill to land in the middle of it.
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (int i = 0;; ++i) (void)atomicWrite(target, (i % 2) ? b : a);
}

TEST(AtomicWrite, SurvivesSigkillMidWrite) {
  TempDir d;
  std::string target = d.path + "/state.bin";
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  // Gives the target a full content first, so a child killed before its first rename still leaves
  // something valid to read.
  ASSERT_TRUE(atomicWrite(target, a));
  for (int round = 0; round < 8; ++round) {
    ProcessOptions o;
    o.argv = {"/proc/self/exe", "--gtest_filter=AtomicWriteChild.Loop"};
    // Resolves the link in this process, so the child is started by the binary's real path and not
    // by a name whose meaning depends on who opens it.
    o.argv[0] = std::filesystem::read_symlink("/proc/self/exe");
    o.extraEnv = {"SOLVAREN_ATOMIC_CHILD=" + target};
    auto p = BackgroundProcess::start(o);
    ASSERT_TRUE(p);
    // The delay grows from 40 ms in round 0 to 159 ms in round 7, so the kills fall at different
    // points of the child's start and writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + round * 17));
    (*p)->kill(SIGKILL);
    (*p)->wait(Context::background());
    auto got = readFile(target);
    ASSERT_TRUE(got);
    // Each content is one letter repeated, so a file cut short or mixed from both equals neither.
    EXPECT_TRUE(*got == a || *got == b) << "round " << round << ": size " << got->size();
  }
}

TEST(Paths, CleanJoinRel) {
  struct {
    const char* in;
    // Cleaning works on the text alone: ".." above the root is dropped, while leading ".." in a
    // relative path is kept because there is nothing to cancel it against.
    const char* want;
  } clean[] = {{"", "."}, {"a/../b", "b"}, {"/../x", "/x"}, {"../../a", "../../a"}, {"a//b/./c/", "a/b/c"}, {"/", "/"}};
  for (auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/a", "b", "../c"), "/a/c");
  EXPECT_EQ(dirName("/a/b.txt"), "/a");
  EXPECT_EQ(dirName("b.txt"), ".");
  EXPECT_EQ(baseName("/a/b.txt/"), "b.txt");
  // The dot belongs to the folder name, so the file has no extension.
  EXPECT_EQ(extName("dir.v1/file"), "");
  EXPECT_EQ(extName("x.tar.gz"), ".gz");
  EXPECT_EQ(*relPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*relPath("/a/b", "/a/x"), "../x");
  // An absolute and a relative path have no common start to count from, so this is an error.
  EXPECT_FALSE(relPath("/a", "b"));
}

namespace {
// Sorted, because directory iteration has no defined order and the callers compare whole lists.
// The order is by byte: "." first, then digits, capitals, "_" and small letters.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

// A crash between the temporary's creation and the rename leaves a full copy of the file (the
// configuration's holds the key). The next write of the same file removes such copies, and only
// those.
TEST(AtomicWrite, TheNextWriteRemovesStaleTemporariesAndNothingElse) {
  TempDir d;
  std::string target = d.path + "/config.yaml";
  ASSERT_TRUE(atomicWrite(target, "api_key: old\n", kSecretFileMode));
  // Planted after the first write, which would otherwise have removed it already. A temporary's
  // suffix is ten characters, small letters or digits, so the z's of the next one match as well.
  d.write(".config.yaml.tmp-0a1b2c3d4e", "api_key: leaked\n");  // left by a crash
  d.write(".config.yaml.tmp-zzzzzzzzzz", "api_key: leaked\n");
  // Not ours: other names, other lengths, other letters, another file's temporary.
  for (const char* keep : {".config.yaml.tmp-0a1b2c3d4", ".config.yaml.tmp-0a1b2c3d4e5", ".config.yaml.tmp-0A1B2C3D4E",
                           ".config.yaml.tmp-0a1b2c3d4_", ".other.yaml.tmp-0a1b2c3d4e", "config.yaml.tmp-0a1b2c3d4e",
                           ".config.yaml.bak", "notes.txt"})
    d.write(keep, "mine");
  // A link with our name points at a file of the user's: neither goes.
  d.write("precious", "keep");
  // The suffix is a valid one of ten letters, so only being a link spares this entry.
  std::filesystem::create_symlink(d.path + "/precious", d.path + "/.config.yaml.tmp-linklinkli");
  // A temporary that a live writer holds (locked) is not stale.
  d.write(".config.yaml.tmp-heldheldhe", "in progress");
  int held = ::open((d.path + "/.config.yaml.tmp-heldheldhe").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so this one conflicts with a lock tried through
  // another open even inside the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(atomicWrite(target, "api_key: new\n", kSecretFileMode));
  // All that was planted is still there except the two unlocked regular files whose names match,
  // 0a1b2c3d4e and zzzzzzzzzz.
  EXPECT_EQ(namesIn(d.path),
            (std::vector<std::string>{".config.yaml.bak", ".config.yaml.tmp-0A1B2C3D4E", ".config.yaml.tmp-0a1b2c3d4",
                                      ".config.yaml.tmp-0a1b2c3d4_", ".config.yaml.tmp-0a1b2c3d4e5",
                                      ".config.yaml.tmp-heldheldhe", ".config.yaml.tmp-linklinkli",
                                      ".other.yaml.tmp-0a1b2c3d4e", "config.yaml", "config.yaml.tmp-0a1b2c3d4e",
                                      "notes.txt", "precious"}));
  EXPECT_EQ(d.read("precious"), "keep");
  EXPECT_EQ(d.read("config.yaml"), "api_key: new\n");
  // Once its writer is gone, the held one is stale too.
  ::close(held);
  // Closing the only descriptor dropped the lock. The cleanup is called directly here, without a
  // write.
  removeStaleTempSiblings(target);
  EXPECT_FALSE(d.exists(".config.yaml.tmp-heldheldhe"));
}

TEST(AtomicWrite, LeftoversOfKilledWritersGoAtTheNextWrite) {
  TempDir d;
  std::string target = d.path + "/state.bin";
  std::string a(1 << 20, 'a');
  ASSERT_TRUE(atomicWrite(target, a));
  for (int round = 0; round < 4; ++round) {
    ProcessOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=AtomicWriteChild.Loop"};
    o.extraEnv = {"SOLVAREN_ATOMIC_CHILD=" + target};
    auto p = BackgroundProcess::start(o);
    ASSERT_TRUE(p);
    // Kills after 30, 53, 76 and 99 ms. A round may or may not leave a temporary, and the check at
    // the end holds either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 23));
    (*p)->kill(SIGKILL);
    (*p)->wait(Context::background());
  }
  ASSERT_TRUE(atomicWrite(target, "final"));
  EXPECT_EQ(namesIn(d.path), std::vector<std::string>{"state.bin"});
}

TEST(SettingsFiles, WritesGoThroughLinksAndRefuseWhatIsNotARegularFile) {
  TempDir d;
  d.write("dotfiles/config.yaml", "old\n");
  std::filesystem::create_symlink(d.path + "/dotfiles/config.yaml", d.path + "/linked.yaml");
  // Makes a chain of two links: twice.yaml to linked.yaml to dotfiles/config.yaml.
  std::filesystem::create_symlink(d.path + "/linked.yaml", d.path + "/twice.yaml");
  std::filesystem::create_symlink(d.path + "/dotfiles/gone.yaml", d.path + "/dangling.yaml");
  ASSERT_EQ(::mkfifo((d.path + "/fifo.yaml").c_str(), 0600), 0);
  std::filesystem::create_symlink(d.path + "/fifo.yaml", d.path + "/to-fifo.yaml");
  d.write("plain.yaml", "x");
  d.mkdir("folder.yaml");

  struct Row {
    std::string name;
    std::string want;  // the write target, or the error
  };
  // A plain name that does not exist is a valid target, as a new file can be made there, but a
  // link to a missing file is an error. Errors name the path that was asked for, even when the
  // FIFO lies behind a link.
  const std::vector<Row> rows = {
      {"plain.yaml", d.path + "/plain.yaml"},
      {"absent.yaml", d.path + "/absent.yaml"},
      {"linked.yaml", d.path + "/dotfiles/config.yaml"},
      {"twice.yaml", d.path + "/dotfiles/config.yaml"},
      {"dangling.yaml", "error: " + d.path + "/dangling.yaml: symbolic link to missing " + d.path + "/dotfiles/gone.yaml"},
      {"fifo.yaml", "error: " + d.path + "/fifo.yaml: not a regular file"},
      {"to-fifo.yaml", "error: " + d.path + "/to-fifo.yaml: not a regular file"},
      {"folder.yaml", "error: " + d.path + "/folder.yaml: not a regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = settingsWriteTarget(d.path + "/" + r.name);
    // Folds a result and an error into one string, so a single column of the table covers both.
    EXPECT_EQ(t ? *t : "error: " + t.error().message, r.want);
  }

  ASSERT_TRUE(atomicWriteSettings(d.path + "/twice.yaml", "new\n", kSecretFileMode));
  // Both links must survive: a rename onto the given path itself would have put a regular file in
  // place of the link and left the dotfiles copy old.
  EXPECT_TRUE(std::filesystem::is_symlink(d.path + "/twice.yaml"));
  EXPECT_TRUE(std::filesystem::is_symlink(d.path + "/linked.yaml"));
  EXPECT_EQ(d.read("dotfiles/config.yaml"), "new\n");
  EXPECT_EQ(modeOf(d.path + "/dotfiles/config.yaml"), 0600u);

  auto dangling = atomicWriteSettings(d.path + "/dangling.yaml", "new\n", kSecretFileMode);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().is(ErrorCode::NotFound));
  EXPECT_TRUE(std::filesystem::is_symlink(d.path + "/dangling.yaml"));
  EXPECT_FALSE(d.exists("dotfiles/gone.yaml"));
  EXPECT_FALSE(atomicWriteSettings(d.path + "/fifo.yaml", "new\n", kSecretFileMode));
  // A rename would have replaced the FIFO with a regular file, so its type shows that nothing was
  // written over it.
  EXPECT_TRUE(std::filesystem::is_fifo(d.path + "/fifo.yaml"));
}

// Every whole-file reader (project files, stores, settings) goes through these: a FIFO planted
// at a project file's name must never stall the program.
TEST(SettingsFiles, ReadingAFifoOrADeviceNeverBlocks) {
  TempDir d;
  ASSERT_EQ(::mkfifo((d.path + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((d.path + "/fifo").c_str(), (d.path + "/link-to-fifo").c_str()), 0);
  d.write("plain", "text");
  using Reader = std::function<Result<std::string>(const std::string&)>;
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"readFile", [](const std::string& p) { return readFile(p); }},
      {"readRegularFile", [](const std::string& p) { return readRegularFile(p); }},
      {"readFilePrefix", [](const std::string& p) { return readFilePrefix(p, 2); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a
    // reader that lacks the type check shows up here as a hang, not as a failed expectation.
    for (const std::string& p : {d.path + "/fifo", d.path + "/link-to-fifo", std::string("/dev/zero"), d.path}) {
      SCOPED_TRACE(p);
      auto r = read(p);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "read " + p + ": not a regular file");
      EXPECT_TRUE(r.error().is(ErrorCode::InvalidArgument));
    }
    auto plain = read(d.path + "/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, std::string(name) == "readFilePrefix" ? "te" : "text");
    auto missing = read(d.path + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorCode::NotFound));
  }
}

// With HOME unset and no entry in the password database there is no home folder: nothing may
// fall back to "/". Needs a user id without an entry, so only root can run it.
TEST(HomeFolder, UnknownHomeIsEmptyNeverTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a password entry";
  // Dropping the user id cannot be undone and HOME is shared by the whole process, so both happen
  // in a child, which leaves through _exit without running the test framework's own ending.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("HOME");
    // The group goes first: once the user id is no longer root, setgid would be refused.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(10);
    if (!homeDir().empty()) ::_exit(11);
    // Without a home the folder is a relative name; joined to "/" it would have been "/.solvaren".
    if (solvarenDir() != ".solvaren") ::_exit(12);
    if (desktopStateDir() != ".solvaren-desktop") ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user, 11: home, 12: .solvaren, 13: .solvaren-desktop";
}

TEST(NoReplace, RenameAndCreateNeverReplaceWhatIsThere) {
  TempDir d;
  d.write("a.txt", "A");
  d.write("b.txt", "B");
  d.mkdir("dir/sub");
  d.mkdir("other");
  struct Case {
    std::string from, to;
  };
  // File onto file, file onto folder, and folder onto an empty folder. Plain rename would replace
  // in the first and last case, so those two show that the no-replace rule is at work.
  for (const auto& c : {Case{"a.txt", "b.txt"}, Case{"a.txt", "other"}, Case{"other", "dir/sub"}}) {
    auto s = renameNoReplace(d / c.from, d / c.to);
    ASSERT_FALSE(s) << c.from << " → " << c.to;
    EXPECT_TRUE(s.error().is(ErrorCode::Exists));
  }
  EXPECT_EQ(d.read("a.txt"), "A");
  EXPECT_EQ(d.read("b.txt"), "B");
  ASSERT_TRUE(renameNoReplace(d / "a.txt", d / "dir/a.txt"));
  EXPECT_EQ(d.read("dir/a.txt"), "A");
  EXPECT_FALSE(d.exists("a.txt"));
  ASSERT_TRUE(renameNoReplace(d / "other", d / "dir/other"));

  auto made = createAtomically(d / "b.txt", "new", 0644, false);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(ErrorCode::Exists));
  EXPECT_EQ(d.read("b.txt"), "B");
  // With umask 077 the last argument shows its effect: true applies the mask, 0666 becoming 0600,
  // and false sets the mode exactly, leaving 0644.
  mode_t old = ::umask(077);
  ASSERT_TRUE(createAtomically(d / "masked.txt", "m", 0666, true));
  ASSERT_TRUE(createAtomically(d / "exact.txt", "e", 0644, false));
  ::umask(old);
  EXPECT_EQ(modeOf(d / "masked.txt"), 0600u);
  EXPECT_EQ(modeOf(d / "exact.txt"), 0644u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 4u);  // b.txt, dir, masked.txt, exact.txt: no temporary left
}
