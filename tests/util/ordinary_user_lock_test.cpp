// The lock of the test bodies run as an ordinary user: run as root, it puts back the folder modes
// its list names, so it takes only a list root itself wrote. A lock file another user made or
// can write, a link to another file, or a second name of another file is refused, and nothing it
// names is touched; a list left by a killed run of root's own is put back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "support/ordinary_user.h"
#include "support/scratch.h"

namespace solvaren::testing {
namespace {

constexpr uid_t kNobody = 65534;

mode_t modeOfPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// SOLVAREN_TEST_BIN_DIR pointed at a folder while the object lives.
struct LockFolder {
  std::optional<std::string> saved;
  explicit LockFolder(const std::string& dir) {
    if (const char* d = std::getenv("SOLVAREN_TEST_BIN_DIR")) saved = d;
    ::setenv("SOLVAREN_TEST_BIN_DIR", dir.c_str(), 1);
  }
  ~LockFolder() {
    if (saved) {
      ::setenv("SOLVAREN_TEST_BIN_DIR", saved->c_str(), 1);
    } else {
      ::unsetenv("SOLVAREN_TEST_BIN_DIR");
    }
  }
};

TEST(OrdinaryUserLock, TakesOnlyAListRootItselfWrote) {
  if (::geteuid() != 0) GTEST_SKIP() << "the lock is taken only by a run as root";
  struct Case {
    const char* name;
    // Makes the lock file at `lock`, listing "<0700 in decimal> <victim>".
    std::function<void(const std::string& lock, const std::string& victim, const std::string& list)> make;
    bool taken;
  };
  const auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  };
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const Case cases[] = {
      {"another user's", [&](auto& lock, auto&, auto& list) {
         write(lock, list, 0600);
         ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
       }, false},
      {"root's, writable by others", [&](auto& lock, auto&, auto& list) { write(lock, list, 0666); }, false},
      {"a link to another file", [&](auto& lock, auto&, auto&) {
         ASSERT_EQ(::symlink((lock + ".target").c_str(), lock.c_str()), 0);
       }, false},
      {"a second name of another file", [&](auto& lock, auto&, auto& list) {
         write(lock + ".target", list, 0600);
         ASSERT_EQ(::link((lock + ".target").c_str(), lock.c_str()), 0);
       }, false},
      {"root's own, left by a killed run", [&](auto& lock, auto&, auto& list) { write(lock, list, 0600); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string lock = dir / "ordinary-user.lock";
    const std::string victim = dir / "victim";
    dir.mkdir("victim");
    ::chmod(victim.c_str(), 0755);
    const std::string list = std::to_string(0700) + " " + victim + "\n";
    const std::string target = lock + ".target";
    write(target, "kept\n", 0600);
    c.make(lock, victim, list);
    const std::string targetBefore = read(target);
    {
      LockFolder at(dir.path);
      OrdinaryUserLock taken;
      EXPECT_EQ(taken.held(), c.taken) << taken.why();
      if (!c.taken) {
        EXPECT_NE(taken.why().find(lock), std::string::npos) << taken.why();
      }
    }
    EXPECT_EQ(modeOfPath(victim), c.taken ? 0700u : 0755u);
    EXPECT_EQ(read(target), targetBefore);
  }
}

}  // namespace
}  // namespace solvaren::testing
