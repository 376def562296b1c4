#include "util/file_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace solvaren::util {
namespace {

using namespace std::chrono_literals;
using Mode = FileLock::Mode;

TEST(FileLock, HoldersExcludeEachOtherUntilReleasedAndSharedOnesShare) {
  testing::ScratchDir dir;
  const std::string path = dir / "store.lock";
  {
    auto held = FileLock::acquire(path, Mode::Exclusive);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(dir.mode("store.lock"), 0600u);
    // Another process waits, and gives up with a clear error.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto other = FileLock::acquire(path, Mode::Shared, 50ms);
      ::_exit(!other && other.error().is(ErrorCode::Timeout) &&
                      other.error().message == "lock " + path + ": held by another process"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // So does another holder in this process.
    EXPECT_FALSE(FileLock::acquire(path, Mode::Exclusive, 10ms));
  }
  auto first = FileLock::acquire(path, Mode::Shared, 10ms);
  auto second = FileLock::acquire(path, Mode::Shared, 10ms);
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(FileLock::acquire(path, Mode::Exclusive, 10ms));
}

// A link, a folder or a FIFO at the lock's path is refused and left as it is.
TEST(FileLock, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  testing::ScratchDir dir;
  dir.write("target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  dir.mkdir("folder.lock");
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  for (const char* name : {"link.lock", "folder.lock", "fifo.lock"}) {
    auto lock = FileLock::acquire(dir / name, Mode::Exclusive, 10ms);
    ASSERT_FALSE(lock) << name;
    EXPECT_TRUE(lock.error().message.starts_with("lock " + (dir / name) + ": ")) << lock.error().message;
  }
  EXPECT_EQ(dir.read("target"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.lock"));
}

// Below a root, a link in a folder part of the lock's path is refused like one at the end: no
// lock file is made where it leads (a program folder swapped for a link after it was checked).
TEST(FileLock, BelowARootALinkInAFolderPartIsRefused) {
  testing::ScratchDir dir;
  dir.mkdir("root");
  dir.mkdir("elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "root/projects");
  auto lock = FileLock::acquire(dir / "root", "projects/x.lock", Mode::Exclusive, 10ms);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().message.starts_with("lock " + (dir / "root/projects/x.lock") + ": "))
      << lock.error().message;
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/x.lock"));
  // Inside the root the same lock is taken, its missing folders made.
  EXPECT_TRUE(FileLock::acquire(dir / "root", "own/x.lock", Mode::Exclusive, 10ms));
}

}  // namespace
}  // namespace solvaren::util
