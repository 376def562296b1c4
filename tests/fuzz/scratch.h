// A private scratch folder for the targets that read files or unpack archives: made under
// $TMPDIR on first use, HOME moved into it (so nothing of the user's is read or written), log
// lines dropped, and the folder removed when the run ends normally. (The working folder stays:
// libFuzzer names its corpus folders relative to it.) For the unpackers, checkContained tells whether anything was written outside the
// folder they unpack into.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/log.h"

namespace solvaren::fuzz {

namespace fs = std::filesystem;

inline void removeScratch();

// <root>/home is HOME; it stays empty unless a reader writes there.
inline const std::string& scratchRoot() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/solvaren-fuzz-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    fs::create_directories(dir + "/home");
    setenv("HOME", (dir + "/home").c_str(), 1);
    util::setLogSink([](std::string_view) {});
    return dir;
  }();
  static const bool registered = (std::atexit(removeScratch), true);
  (void)registered;
  return root;
}

inline void removeScratch() {
  std::error_code ec;
  fs::remove_all(scratchRoot(), ec);
}

// Writes the bytes to <root>/<name>, replacing what was there.
inline std::string writeScratchFile(const std::string& name, std::string_view bytes) {
  std::string path = scratchRoot() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  return path;
}

// An empty folder <root>/<name> (what an earlier input left there removed).
inline std::string freshScratchFolder(const std::string& name) {
  std::string path = scratchRoot() + "/" + name;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!fs::create_directories(path, ec)) std::abort();
  return path;
}

inline bool within(const fs::path& inner, const fs::path& outer) {
  auto rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Every entry of the scratch root is one of the names given (the input files and the unpack
// folder), HOME is empty, and every link under dest leads to a place
// inside dest (with linksAllowed false: there is no link at all), and nothing under dest is
// setuid, setgid, sticky or writable by others. Traps otherwise.
inline void checkContained(const std::string& dest, std::initializer_list<std::string_view> inputs,
                           bool linksAllowed) {
  const fs::path root = scratchRoot();
  for (const auto& e : fs::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    bool known = name == "home" || e.path() == fs::path(dest);
    for (auto in : inputs) known = known || name == in;
    if (!known) __builtin_trap();
  }
  if (!fs::is_empty(root / "home")) __builtin_trap();
  const fs::path top = fs::canonical(dest);
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) {
      const auto perms = it->symlink_status().permissions();
      constexpr auto unsafe = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit | fs::perms::others_write;
      if ((perms & unsafe) != fs::perms::none) __builtin_trap();
      continue;
    }
    if (!linksAllowed) __builtin_trap();
    std::error_code ec;
    fs::path real = fs::weakly_canonical(it->path(), ec);
    if (ec || !(real == top || within(real, top))) __builtin_trap();
  }
}

}  // namespace solvaren::fuzz
