#include "util/place.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"

namespace solvaren::util {

namespace {

constexpr int kMaxLinks = 40;

thread_local std::string tConfinement;

std::deque<std::string> components(std::string_view p) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

std::string workingFolder() {
  std::array<char, PATH_MAX> buf{};
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "/";
  return buf.data();
}

std::string absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  return workingFolder() + "/" + std::string(path);
}

long openat2At(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) == O_CREAT || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

bool secretName(std::string_view name) {
  for (std::string_view s : {"config.yaml", "memory.key"}) {
    if (name == s) return true;
    if (name.starts_with(std::string(s) + ".") || name.starts_with("." + std::string(s) + ".")) return true;
  }
  return false;
}

// The program's folder as written and as resolved (both compared: either may be how a place
// names it).
std::array<std::string, 2> programFolders() {
  const std::string dir = solvarenDir();
  auto real = resolvePlace(dir, "/", FinalLink::Follow);
  return {dir, real ? *real : dir};
}

}  // namespace

Result<std::string> resolvePlace(std::string_view path, std::string_view base, FinalLink final) {
  if (path.empty()) return fail("path cannot be empty");
  std::string p(path);
  if (p == "~" || p.starts_with("~/")) p = homeDir() + p.substr(1);
  if (p[0] != '/') p = absolute(base.empty() ? std::string_view(".") : base) + "/" + p;

  std::deque<std::string> rest = components(p);
  std::vector<std::string> done;
  int links = 0;
  while (!rest.empty()) {
    std::string comp = std::move(rest.front());
    rest.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      // What is done holds no link, so its parent is the real parent.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(comp);
    if (rest.empty() && final == FinalLink::Entry) break;
    const std::string here = joined(done);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return fail(fmt::format("resolve {}: too many levels of symbolic links", p));
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(here.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return fail(fmt::format("resolve {}: unreadable link", p));
    const std::string_view target(buf.data(), static_cast<size_t>(n));
    done.pop_back();
    if (!target.empty() && target[0] == '/') done.clear();
    auto more = components(target);
    rest.insert(rest.begin(), more.begin(), more.end());
  }
  return joined(done);
}

ConfinementScope::ConfinementScope(std::string root) : previous(std::move(tConfinement)) {
  tConfinement = std::move(root);
}

ConfinementScope::~ConfinementScope() { tConfinement = std::move(previous); }

std::string confinementRoot() { return tConfinement; }

std::expected<int, int> openPlace(const std::string& path, int flags, mode_t mode) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (isProgramSecretPath(absolute(path))) return std::unexpected(EACCES);
  constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  if (const std::string& root = tConfinement; !root.empty()) {
    const std::string abs = absolute(path);
    std::string rel;
    if (abs == root) rel = ".";
    else if (root == "/") rel = abs.substr(1);
    else if (abs.starts_with(root + "/")) rel = abs.substr(root.size() + 1);
    else return std::unexpected(EXDEV);
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return std::unexpected(errno);
    fd = openat2At(rootFd, rel.empty() ? "." : rel.c_str(), flags, mode, kNoLinks | RESOLVE_BENEATH);
    const int err = errno;
    ::close(rootFd);
    errno = err;
  } else {
    fd = openat2At(AT_FDCWD, path.c_str(), flags, mode, kNoLinks);
  }
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) == 0 && isProgramSecret(st)) {
    ::close(static_cast<int>(fd));
    return std::unexpected(EACCES);
  }
  return static_cast<int>(fd);
}

std::expected<int, int> openParent(const std::string& path, std::string& leaf) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(EINVAL);
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return openPlace(dir, O_PATH | O_DIRECTORY);
}

std::expected<void, int> makeFolders(const std::string& path, mode_t mode) {
  if (auto fd = openPlace(path, O_PATH | O_DIRECTORY)) {
    ::close(*fd);
    return {};
  } else if (fd.error() != ENOENT) {
    return std::unexpected(fd.error());
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto up = makeFolders(p.substr(0, slash), mode); !up) return up;
  std::string leaf;
  auto parent = openParent(p, leaf);
  if (!parent) return std::unexpected(parent.error());
  const int rc = ::mkdirat(*parent, leaf.c_str(), mode);
  const int err = errno;
  ::close(*parent);
  if (rc != 0 && err != EEXIST) return std::unexpected(err);
  auto check = openPlace(p, O_PATH | O_DIRECTORY);
  if (!check) return std::unexpected(check.error());
  ::close(*check);
  return {};
}

bool isProgramSecret(const struct stat& st) {
  const std::string dir = solvarenDir();
  for (const char* name : {"config.yaml", "memory.key"}) {
    struct stat s {};
    if (::stat(joinPath(dir, name).c_str(), &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
  }
  return false;
}

bool isProgramSecretPath(std::string_view place) {
  std::string p(place);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = slash == 0 ? "/" : p.substr(0, slash);
  if (!secretName(std::string_view(p).substr(slash + 1))) return false;
  for (const auto& dir : programFolders())
    if (cleanPath(folder) == cleanPath(dir)) return true;
  return false;
}

}  // namespace solvaren::util
