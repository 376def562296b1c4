// Storing and validating SNAPSHOT.md. The new text goes to SNAPSHOT.md.tmp and is renamed over
// the old file, so readers see the old or the new snapshot and never a missing one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/files.h"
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

util::Status writeSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return util::fail(sysError("open", path, errno));
  (void)::fchmod(fd, 0644);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return util::fail(sysError("write", path, err));
    }
    off += static_cast<size_t>(n);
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

std::string Workspace::GetSnapshot() const {
  return util::readFile(util::joinPath(Dir(), "SNAPSHOT.md")).value_or("");
}

util::Result<std::string> Workspace::GenerateSnapshot() {
  std::string text = buildSnapshotText(Path, util::formatLocal(clock_->now(), "%Y-%m-%d %H:%M"));
  (void)util::mkdirAll(Dir(), util::kDirMode);
  const std::string tmp = util::joinPath(Dir(), "SNAPSHOT.md.tmp");
  const std::string target = util::joinPath(Dir(), "SNAPSHOT.md");
  if (auto st = writeSynced(tmp, text); !st) return util::fail(util::wrap("writing snapshot", st.error()));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return util::fail(util::wrap("renaming snapshot", sysError("rename", tmp, errno)));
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
  std::string text = util::readFile(snapPath).value_or("");
  auto open = text.find(kFingerprintOpen);
  if (open == std::string::npos) return true;
  auto start = open + kFingerprintOpen.size();
  auto close = text.find(kFingerprintClose, start);
  if (close == std::string::npos || close == start) return true;
  return text.substr(start, close - start) == computeIndexFingerprint(Path);
}

}  // namespace solvaren::workspace
