// Shared set-up for the file and search tool tests: a scratch folder that is the working folder
// and the home folder for the test's duration, and short ways to run a tool and read files.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tool.h"
#include "util/context.h"
#include "util/json.h"

namespace solvaren::tools::testing {

// The probe program of this build.
inline std::string probeProgram() {
  if (const char* dir = std::getenv("SOLVAREN_TEST_BIN_DIR")) return std::string(dir) + "/tests/probe/probe";
  // Run by hand: a test program lies in <build>/tests/<folder>.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "probe" / "probe").string();
}

// A scratch folder /tmp/solvaren-ft-XXXXXX/w; the working folder moves into it and $HOME points
// at <scratch>/home while the sandbox lives. The extra level keeps test paths deep enough to be
// outside the protected-folder rules.
class FileSandbox {
 public:
  FileSandbox() {
    char tmpl[] = "/tmp/solvaren-ft-XXXXXX";
    top = mkdtemp(tmpl);
    dir = top + "/w";
    home = top + "/home";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(home);
    oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    if (const char* h = std::getenv("HOME")) oldHome = h;
    setenv("HOME", home.c_str(), 1);
  }
  ~FileSandbox() {
    std::filesystem::current_path(oldCwd);
    if (oldHome) {
      setenv("HOME", oldHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
  FileSandbox(const FileSandbox&) = delete;
  FileSandbox& operator=(const FileSandbox&) = delete;

  std::string path(const std::string& rel) const { return dir + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const { return slurp(path(rel)); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(std::filesystem::symlink_status(path(rel))); }

  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string top;
  std::string dir;
  std::string home;

 private:
  std::filesystem::path oldCwd;
  std::optional<std::string> oldHome;
};

inline util::Result<Result> run(Tool& tool, const util::Json& params) {
  return tool.Execute(util::Context::background(), params);
}

// The Result of a call that must not return an error value.
inline Result runOk(Tool& tool, const util::Json& params) {
  auto r = run(tool, params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Result{};
}

// Runs the call on a task of its own. A call that is still waiting after a minute is reported
// as a failure and then set free: each FIFO named is opened for writing and closed, which ends a
// reader's wait with the end of the data. A correct call never waits on any of them.
inline Result runUnblocking(Tool& tool, const util::Json& params, const std::vector<std::string>& fifos) {
  auto call = std::async(std::launch::async, [&] { return run(tool, params); });
  if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on a FIFO: " << params.dump();
    while (call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      for (const auto& f : fifos) {
        int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  auto r = call.get();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Result{};
}

// A listening Unix socket bound at path; the descriptor is closed with the object.
struct BoundSocket {
  explicit BoundSocket(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~BoundSocket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool ok = false;
};

// The kind of entry at path, links not followed: 'f' file, 'd' folder, 'p' FIFO, 'c' character
// device, 's' socket, 'l' link, '-' nothing.
inline char kindOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return '-';
  if (S_ISREG(st.st_mode)) return 'f';
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISCHR(st.st_mode)) return 'c';
  if (S_ISSOCK(st.st_mode)) return 's';
  if (S_ISLNK(st.st_mode)) return 'l';
  return '?';
}

inline mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace solvaren::tools::testing
