#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/scratch.h"
#include "util/files.h"
#include "util/process.h"

using namespace solvaren::util;
using namespace std::chrono_literals;

namespace {
using TempDir = solvaren::testing::ScratchDir;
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
  EXPECT_EQ(entries, 2);
}

TEST(Files, FailedWriteKeepsTheOldFile) {
  TempDir d;
  std::string p = d.path + "/keep.txt";
  ASSERT_TRUE(atomicWrite(p, "old"));
  auto r = atomicWrite(d.path + "/missing-dir/x.txt", "new");
  EXPECT_FALSE(r);
  EXPECT_EQ(*readFile(p), "old");
  auto missing = readFile(d.path + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound));
}

// Child mode: writes one of two large contents over and over until killed.
TEST(AtomicWriteChild, Loop) {
  const char* target = getenv("SOLVAREN_ATOMIC_CHILD");
  if (!target) GTEST_SKIP() << "runs only as the child of AtomicWrite.SurvivesSigkill";
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (int i = 0;; ++i) (void)atomicWrite(target, (i % 2) ? b : a);
}

TEST(AtomicWrite, SurvivesSigkillMidWrite) {
  TempDir d;
  std::string target = d.path + "/state.bin";
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(atomicWrite(target, a));
  for (int round = 0; round < 8; ++round) {
    ProcessOptions o;
    o.argv = {"/proc/self/exe", "--gtest_filter=AtomicWriteChild.Loop"};
    o.argv[0] = std::filesystem::read_symlink("/proc/self/exe");
    o.extraEnv = {"SOLVAREN_ATOMIC_CHILD=" + target};
    auto p = BackgroundProcess::start(o);
    ASSERT_TRUE(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + round * 17));
    (*p)->kill(SIGKILL);
    (*p)->wait(Context::background());
    auto got = readFile(target);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == a || *got == b) << "round " << round << ": size " << got->size();
  }
}

TEST(Paths, CleanJoinRel) {
  struct {
    const char* in;
    const char* want;
  } clean[] = {{"", "."}, {"a/../b", "b"}, {"/../x", "/x"}, {"../../a", "../../a"}, {"a//b/./c/", "a/b/c"}, {"/", "/"}};
  for (auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/a", "b", "../c"), "/a/c");
  EXPECT_EQ(dirName("/a/b.txt"), "/a");
  EXPECT_EQ(dirName("b.txt"), ".");
  EXPECT_EQ(baseName("/a/b.txt/"), "b.txt");
  EXPECT_EQ(extName("dir.v1/file"), "");
  EXPECT_EQ(extName("x.tar.gz"), ".gz");
  EXPECT_EQ(*relPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*relPath("/a/b", "/a/x"), "../x");
  EXPECT_FALSE(relPath("/a", "b"));
}
