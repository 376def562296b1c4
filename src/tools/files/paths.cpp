#include "tools/files/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <openssl/evp.h>

#include "tools/guards.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/strings.h"

namespace solvaren::tools::files {

namespace {

// Pauses between rename attempts; the last attempt is not followed by one.
constexpr std::array<int, 5> kRenamePausesMs = {30, 60, 120, 250, 500};
constexpr int kRenameAttempts = 6;
constexpr int kMaxLinkHops = 40;
constexpr size_t kCopyBuffer = 1 << 16;

// Follows a chain of symbolic links to the path a plain write would land on (the final target
// need not exist yet).
std::string followLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return path;
    target.resize(static_cast<size_t>(n));
    path = util::isAbsPath(target) ? util::cleanPath(target) : util::joinPath(util::dirName(path), target);
  }
  return path;
}

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // "No such file" → "no such file"; an acronym such as "I/O error" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && (s[1] < 'a' || s[1] > 'z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string expandHome(std::string_view path) {
  if (path.size() >= 2 && path.starts_with("~/")) return util::joinPath(util::homeDir(), path.substr(2));
  return std::string(path);
}

std::string expandHomeEither(std::string_view path) {
  if (path.size() >= 2 && path.starts_with("~\\")) {
    return util::joinPath(util::homeDir(), util::replaceAll(path.substr(2), "\\", "/"));
  }
  return expandHome(path);
}

std::string ResolvePath(std::string_view path) {
  return util::cleanPath(resolvePlatformPath(expandHomeEither(path)));
}

util::Status ValidatePath(std::string_view path) {
  if (path.empty()) return util::fail("path cannot be empty");
  return validatePlatformPath(path);
}

util::Result<std::string> calculateFileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(fsError("open", path, errno).text);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      EVP_MD_CTX_free(md);
      ::close(fd);
      return util::fail(fsError("read", path, e).text);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return util::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

FsError fsError(std::string_view op, std::string_view path, int err) {
  return FsError{std::string(op) + " " + std::string(path) + ": " + errnoText(err), err};
}

FsError fsErrorFrom(const util::Error& err) {
  static constexpr int kKnown[] = {ENOENT, EACCES, EPERM,  EEXIST, EISDIR, ENOTDIR, ENOTEMPTY,
                                   ENOSPC, EROFS,  EXDEV,  EBUSY,  ELOOP,  ENAMETOOLONG, EIO};
  const std::string& text = err.message;
  for (int e : kKnown) {
    std::string_view sys = std::strerror(e);
    if (text.size() >= sys.size() && text.ends_with(sys)) {
      return FsError{text.substr(0, text.size() - sys.size()) + errnoText(e), e};
    }
  }
  if (err.is(util::ErrorCode::NotFound)) return FsError{text, ENOENT};
  if (err.is(util::ErrorCode::Exists)) return FsError{text, EEXIST};
  return FsError{text, 0};
}

std::optional<FsError> atomicWriteWithRetry(const std::string& path, std::string_view data) {
  std::string target = followLinks(path);
  struct stat st;
  bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) return fsError("open", target, EISDIR);
  std::optional<util::Error> last;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    auto written = util::atomicWrite(target, data);
    if (written) {
      // The replacement is a new file: give it the old one's owner when we may (best effort).
      struct stat now;
      if (existed && ::stat(target.c_str(), &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid)) {
        [[maybe_unused]] int ignored = ::chown(target.c_str(), st.st_uid, st.st_gid);
      }
      return std::nullopt;
    }
    last = written.error();
    // Only a refused rename may pass with time; any other failure is final.
    if (!last->message.starts_with("rename ") || !isRetryableRenameError(*last)) break;
    if (attempt + 1 < kRenameAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRenamePausesMs[static_cast<size_t>(attempt)]));
    }
  }
  return fsErrorFrom(*last);
}

std::optional<FsError> copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fsError("open", src, errno);
  struct stat sst;
  if (::fstat(in, &sst) != 0) {
    int e = errno;
    ::close(in);
    return fsError("stat", src, e);
  }
  // Opening the destination truncates it: when it is the source itself the bytes would be lost.
  struct stat dstSt;
  if (::stat(dst.c_str(), &dstSt) == 0 && dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino) {
    ::close(in);
    return FsError{"copy " + src + " " + dst + ": source and destination are the same file", 0};
  }
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fsError("open", dst, e);
  }
  std::optional<FsError> failure;
  std::string buf(kCopyBuffer, '\0');
  while (!failure) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = fsError("read", src, errno);
      break;
    }
    if (n == 0) break;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = fsError("write", dst, errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
  }
  if (!failure) {
    struct stat fresh;
    if (::stat(src.c_str(), &fresh) != 0) {
      failure = fsError("stat", src, errno);
    } else if (::fchmod(out, fresh.st_mode & 07777) != 0) {
      failure = fsError("chmod", dst, errno);
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = fsError("close", dst, errno);
  return failure;
}

std::optional<FsError> mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return std::nullopt;
  std::string p = util::cleanPath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return fsError("mkdir", p, ENOTDIR);
  }
  std::string parent = util::dirName(p);
  if (parent != p) {
    if (auto f = mkdirAll(parent, mode)) return f;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && util::isDir(p)) return std::nullopt;
    return fsError("mkdir", p, e);
  }
  return std::nullopt;
}

bool isSubPath(std::string_view path, std::string_view root, int depth) {
  std::string p = util::cleanPath(path);
  std::string r = util::cleanPath(root);
  if (p == r) return true;
  std::string prefix = r.ends_with('/') ? r : r + "/";
  if (!p.starts_with(prefix)) return false;
  std::string_view rel = std::string_view(p).substr(prefix.size());
  int seps = 0;
  for (char c : rel) seps += c == '/';
  return seps <= depth;
}

const std::vector<std::string>& protectedRoots() {
  static const std::vector<std::string> roots = {
      "/",     "/bin",  "/boot", "/dev", "/etc",  "/home", "/lib", "/lib32", "/lib64",
      "/opt",  "/proc", "/root", "/run", "/sbin", "/srv",  "/sys", "/usr",   "/var",
  };
  return roots;
}

bool isProtectedPath(std::string_view path) {
  std::string abs = util::absPath(path);
  if (abs == util::cleanPath(util::homeDir())) return true;
  for (const auto& root : protectedRoots()) {
    if (isSubPath(abs, root, kProtectedDepth)) return true;
  }
  return false;
}

}  // namespace solvaren::tools::files
