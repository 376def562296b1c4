#include "skills/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "util/clock.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/place.h"
#include "util/project_fs.h"

namespace solvaren::skills {
namespace {

constexpr int kRenameAttempts = 3;
constexpr auto kRenamePause = std::chrono::milliseconds(50);

util::Error errnoError(std::string_view step, int err) { return util::Error(fmt::format("{}: {}", step, util::errnoText(err))); }


// Whether name in dir is a regular file (not a link) holding exactly data.
bool holdsSameBytes(int dir, const std::string& name, std::string_view data) {
  auto opened = util::openEntryAt(dir, name, O_RDONLY | O_NONBLOCK);
  if (!opened) return false;
  int fd = *opened;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == data.size();
  size_t at = 0;
  char buf[65536];
  while (same) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == data.size();
      break;
    }
    if (at + static_cast<size_t>(n) > data.size() || data.compare(at, static_cast<size_t>(n), buf, static_cast<size_t>(n)) != 0)
      same = false;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return same;
}

// Writes data to name in parent through a temporary file in the skill folder and a rename.
util::Status atomicWriteFile(const util::DirFd& folder, const util::DirFd& parent, const std::string& name, std::string_view data) {
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    tmp = ".solvaren-asset-" + util::randomHex(6);
    auto made = util::openEntryAt(folder.get(), tmp, O_WRONLY | O_CREAT | O_EXCL, util::kFileMode);
    fd = made ? *made : -1;
    errno = made ? 0 : made.error();
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return util::fail(errnoError("create temp", errno));
  if (!util::writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    (void)util::removeEntryAt(folder.get(), tmp);
    return util::fail(errnoError("write temp", err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    (void)util::removeEntryAt(folder.get(), tmp);
    return util::fail(errnoError("close temp", err));
  }
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    // A rename replaces a link at the target itself; it never writes through it.
    if (util::renameEntryAt(folder.get(), tmp, parent.get(), name)) return util::ok();
    if (attempt < kRenameAttempts) util::Clock::real()->sleep(util::Context::background(), kRenamePause);
  }
  (void)util::removeEntryAt(folder.get(), tmp);
  // The direct write as a last resort, never through a link at the target.
  auto direct = util::openEntryAt(parent.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, util::kFileMode);
  if (!direct) return util::fail(errnoError("fallback write", direct.error()));
  fd = *direct;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::fail(util::Error("fallback write: not a regular file"));
  }
  bool wrote = util::writeAll(fd, data);
  int err = errno;
  if (::close(fd) != 0 && wrote) {
    wrote = false;
    err = errno;
  }
  if (!wrote) return util::fail(errnoError("fallback write", err));
  return util::ok();
}

}  // namespace

util::Status materializeAssets(const std::string& folder, const std::map<std::string, std::string>& assets) {
  auto root = util::openFolderNoFollow(folder);
  if (!root) return util::fail(util::wrap("mkdir " + folder, root.error()));
  for (const auto& [rel, data] : assets) {
    auto parts = util::relativeParts(rel);
    if (!parts) return util::fail(fmt::format("write {}: not a path inside the skill folder", rel));
    std::string name = parts->back();
    parts->pop_back();
    std::string parentPath = util::dirName(util::joinPath(folder, rel));
    auto parent = util::openParts(*root, *parts, true, util::kDirMode, folder);
    if (!parent) return util::fail(util::wrap("mkdir " + parentPath, parent.error()));
    if (holdsSameBytes(parent->get(), name, data)) continue;
    if (auto st = atomicWriteFile(*root, *parent, name, data); !st) return util::fail(util::wrap("write " + rel, st.error()));
  }
  return util::ok();
}

}  // namespace solvaren::skills
