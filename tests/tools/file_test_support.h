// Shared set-up for the file and search tool tests: a scratch folder that is the working folder
// and the home folder for the test's duration, and short ways to run a tool and read files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tools/tool.h"
#include "util/context.h"
#include "util/json.h"

namespace solvaren::tools::testing {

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

inline mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace solvaren::tools::testing
