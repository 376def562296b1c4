// Runs a test's body as an ordinary user, for the checks that file permissions hold a user back:
// the superuser passes every permission check, and the suite often runs as root (CI does). As
// root, the body runs in a forked child that has dropped to the user "nobody" (its group, no
// supplementary groups); its failures are printed by the child and reported here through its
// exit status. As any other user, the body runs in this process.
// The child has a home, XDG folders and a temporary folder of its own (those of the suite belong
// to root), removed afterwards. The body creates what it needs itself, or the caller names
// folders of its own to hand over to that user first (giveAway, each with what lies below it).
// The folders above those handed over are made passable to that user (search only, never read)
// for as long as the body runs, where they were not: the suite may live in root's own home (a
// clone in /root, mode 0700), which no other user can pass through.
// Two such bodies never run at once, in any process of the suite: they change the same folders'
// modes. A lock file in the build folder holds them one after another, and lists each change of a
// mode before it is made, so a test killed before it put a mode back has it put back by the next.
// Start the child before any thread: only the thread that forks lives on in it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace solvaren::testing {

// The suite-wide lock of the bodies run as an ordinary user, with its list of changed modes.
class OrdinaryUserLock {
 public:
  OrdinaryUserLock() {
    const char* dir = std::getenv("SOLVAREN_TEST_BIN_DIR");
    if (dir == nullptr || *dir == '\0') dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ordinary-user.lock";
    // Run as root, the list it holds is put back as root: only a file of this user's own, that no
    // one else can write and that is no link or second name of another file, is taken (the
    // folder may be /tmp, where anyone can make it first).
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      why_ = path_ + ": " + std::strerror(errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
        st.st_nlink != 1) {
      why_ = path_ + ": not a file of this user's own that only it can write; remove it";
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::flock(fd_, LOCK_EX);
    putBack();
  }
  ~OrdinaryUserLock() {
    putBack();
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }
  OrdinaryUserLock(const OrdinaryUserLock&) = delete;
  OrdinaryUserLock& operator=(const OrdinaryUserLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Why the lock is not held.
  const std::string& why() const { return why_; }
  // Listed before the change is made, so a kill between the two leaves it listed.
  void willChange(const std::string& folder, mode_t was) {
    const std::string line = std::to_string(was) + " " + folder + "\n";
    if (::lseek(fd_, 0, SEEK_END) >= 0 && ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      ::fsync(fd_);
    }
  }

 private:
  // Puts every listed mode back (the last change of a folder first) and empties the list.
  void putBack() {
    if (fd_ < 0) return;
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
    std::istringstream in(text);
    std::vector<std::pair<mode_t, std::string>> listed;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      unsigned long mode = 0;
      std::string folder;
      if (fields >> mode && std::getline(fields >> std::ws, folder) && !folder.empty()) {
        listed.emplace_back(static_cast<mode_t>(mode), folder);
      }
    }
    // A listed name that has become something else than a folder meanwhile is left alone.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      const int folder = ::open(it->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder < 0) continue;
      ::fchmod(folder, it->first);
      ::close(folder);
    }
    if (::ftruncate(fd_, 0) == 0) ::fsync(fd_);
  }

  std::string path_;
  std::string why_;
  int fd_ = -1;
};

inline void asOrdinaryUser(const std::function<void()>& body, const std::vector<std::string>& giveAway = {}) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const struct passwd* pw = ::getpwnam("nobody")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/solvaren-ordinary-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch.data()), nullptr) << scratch;
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removed{scratch};
  const std::vector<std::pair<const char*, std::string>> folders = {
      {"HOME", scratch + "/home"},
      {"XDG_CONFIG_HOME", scratch + "/home/.config"},
      {"XDG_CACHE_HOME", scratch + "/home/.cache"},
      {"XDG_DATA_HOME", scratch + "/home/.local/share"},
      {"XDG_STATE_HOME", scratch + "/home/.local/state"},
      {"XDG_RUNTIME_DIR", scratch + "/run"},
      {"TMPDIR", scratch + "/tmp"}};
  for (const auto& [name, path] : folders) std::filesystem::create_directories(path);
  std::vector<std::string> handed = giveAway;
  handed.push_back(scratch);
  OrdinaryUserLock lock;
  ASSERT_TRUE(lock.held()) << "the ordinary user's lock file cannot be taken: " << lock.why();
  // Every folder above a handed one that others cannot pass gets their search bit until the end.
  struct Passable {
    OrdinaryUserLock& lock;
    std::vector<std::pair<std::string, mode_t>> changed;
    void open(const std::filesystem::path& top) {
      for (std::filesystem::path up = top.parent_path(); !up.empty(); up = up.parent_path()) {
        struct stat st {};
        if (::stat(up.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) {
          const mode_t was = st.st_mode & 07777;
          lock.willChange(up.string(), was);
          if (::chmod(up.c_str(), was | S_IXOTH) == 0) changed.emplace_back(up.string(), was);
        }
        if (up == up.root_path()) break;
      }
    }
    ~Passable() {
      for (auto it = changed.rbegin(); it != changed.rend(); ++it) ::chmod(it->first.c_str(), it->second);
    }
  } passable{lock, {}};
  for (const auto& top : handed) passable.open(std::filesystem::absolute(top));
  for (const auto& top : handed) {
    ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ASSERT_EQ(::lchown(it->path().c_str(), uid, gid), 0) << it->path();
    }
    ASSERT_FALSE(ec) << top << ": " << ec.message();
  }
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int partsBefore = result->total_part_count();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() == 0) {
      std::perror("dropping to the user nobody");
      std::fflush(nullptr);
      ::_exit(3);
    }
    // Changing the user makes the process undumpable, which hands its /proc/self entries to root;
    // the body reads them as any process of that user may.
    ::prctl(PR_SET_DUMPABLE, 1);
    for (const auto& [name, path] : folders) ::setenv(name, path.c_str(), 1);
    body();
    bool failed = false;
    for (int i = partsBefore; i < result->total_part_count(); ++i) failed |= result->GetTestPartResult(i).failed();
    std::fflush(nullptr);
    ::_exit(failed ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the body as user " << uid << " ended by signal " << WTERMSIG(status);
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop to user " << uid;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the body failed as user " << uid << " (its failures above)";
}

}  // namespace solvaren::testing
