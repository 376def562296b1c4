// Storing and validating SNAPSHOT.md. The new text replaces the old file through util's writer
// (a temporary sibling renamed over it, in the .solvaren folder opened through the project walk,
// no link followed), so readers see the old or the new snapshot and never a missing or partial one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/files.h"
#include "util/place.h"
#include "util/project_fs.h"
#include "workspace/snapshot.h"
#include "workspace/workspace.h"

namespace solvaren::workspace {
namespace {

constexpr std::array<const char*, 17> kManifests = {
    "go.mod",         "go.sum",           "package.json", "package-lock.json", "yarn.lock",      "pnpm-lock.yaml",
    "Cargo.toml",     "Cargo.lock",       "pyproject.toml", "requirements.txt", "poetry.lock",   "pom.xml",
    "build.gradle",   "build.gradle.kts", "Makefile",     "CMakeLists.txt",    "tsconfig.json"};

constexpr std::string_view kFingerprintOpen = "<!-- IndexFingerprint:";
constexpr std::string_view kFingerprintClose = " -->";

bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::string Workspace::GetSnapshot() const { return ReadDotFile("SNAPSHOT.md").value_or(""); }

util::Result<std::string> Workspace::GenerateSnapshot() {
  std::string text = buildSnapshotText(Path, util::formatLocal(clock_->now(), "%Y-%m-%d %H:%M"));
  if (auto st = util::writeProjectFile(Path, util::joinPath(kProjectDirName, "SNAPSHOT.md"), text, 0644); !st)
    return util::fail(util::wrap("writing snapshot", st.error()));
  return text;
}

util::Result<std::string> Workspace::EnsureSnapshot() {
  if (!IsSnapshotValid()) return GenerateSnapshot();
  return GetSnapshot();
}

bool Workspace::IsSnapshotValid() const {
  const std::string snapPath = util::joinPath(Dir(), "SNAPSHOT.md");
  struct stat snap;
  if (::stat(snapPath.c_str(), &snap) != 0) return false;
  for (const char* m : kManifests) {
    struct stat st;
    if (::stat(util::joinPath(Path, m).c_str(), &st) == 0 && newer(st.st_mtim, snap.st_mtim)) return false;
  }
  std::string text = GetSnapshot();
  auto open = text.find(kFingerprintOpen);
  if (open == std::string::npos) return true;
  auto start = open + kFingerprintOpen.size();
  auto close = text.find(kFingerprintClose, start);
  if (close == std::string::npos || close == start) return true;
  return text.substr(start, close - start) == computeIndexFingerprint(Path);
}

}  // namespace solvaren::workspace
