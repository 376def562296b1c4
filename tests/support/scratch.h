// A scratch folder for one test, removed afterwards, and a scratch home folder ($HOME points at
// it while the object lives) so personal skills and user files never leak in from the machine.
// Only the process that made the folder removes it: a forked child that ends through exit()
// leaves its parent's folder alone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace solvaren::testing {

struct ScratchDir {
  std::string path;
  pid_t owner = ::getpid();
  // The folder is /tmp/<name>-XXXXXX: a name with a space puts one in every path below it.
  explicit ScratchDir(const std::string& name = "solvaren-test") {
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    if (::getpid() == owner) std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }

  // Writes rel (creating its folders) with the given text.
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p(path + "/" + rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(path + "/" + rel); }
  std::string read(const std::string& rel) const {
    std::ifstream in(path + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path + "/" + rel); }
  mode_t mode(const std::string& rel) const {
    struct stat st;
    ::stat((path + "/" + rel).c_str(), &st);
    return st.st_mode & 0777;
  }
};

struct ScratchHome {
  ScratchDir dir;
  std::string saved;
  bool hadHome = false;
  ScratchHome() {
    if (const char* h = std::getenv("HOME")) {
      saved = h;
      hadHome = true;
    }
    setenv("HOME", dir.path.c_str(), 1);
  }
  ~ScratchHome() {
    if (hadHome) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");
  }
};

}  // namespace solvaren::testing
