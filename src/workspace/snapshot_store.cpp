// Storing and validating SNAPSHOT.md. The new text goes to SNAPSHOT.md.tmp and is renamed over
// the old file, so readers see the old or the new snapshot and never a missing one. Both names
// are taken in the .solvaren folder opened through the project walk (no link followed).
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

util::Error sysError(const char* what, const std::string& path, int err) {
  return util::Error(std::string(what) + " " + path + ": " + strerror(err));
}

// name in the open folder dir, created or emptied (never through a link) and synced.
util::Status writeSynced(int dir, const char* name, const std::string& path, std::string_view data) {
  auto opened = util::openEntryAt(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
  if (!opened) return util::fail(sysError("open", path, opened.error()));
  int fd = *opened;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::fail(util::Error("open " + path + ": not a regular file"));
  }
  (void)::fchmod(fd, 0644);
  if (!util::writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    return util::fail(sysError("write", path, err));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail(sysError("sync", path, err));
  }
  if (::close(fd) != 0) return util::fail(sysError("close", path, errno));
  return util::ok();
}

bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::string Workspace::GetSnapshot() const { return ReadDotFile("SNAPSHOT.md").value_or(""); }

util::Result<std::string> Workspace::GenerateSnapshot() {
  std::string text = buildSnapshotText(Path, util::formatLocal(clock_->now(), "%Y-%m-%d %H:%M"));
  auto dir = util::openProjectFolder(Path, kProjectDirName, true);
  if (!dir) return util::fail(util::wrap("writing snapshot", dir.error()));
  const std::string tmp = util::joinPath(Dir(), "SNAPSHOT.md.tmp");
  if (auto st = writeSynced(dir->get(), "SNAPSHOT.md.tmp", tmp, text); !st)
    return util::fail(util::wrap("writing snapshot", st.error()));
  if (auto moved = util::renameEntryAt(dir->get(), "SNAPSHOT.md.tmp", dir->get(), "SNAPSHOT.md"); !moved)
    return util::fail(util::wrap("renaming snapshot", sysError("rename", tmp, moved.error())));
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
