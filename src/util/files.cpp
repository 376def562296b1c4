/*
 * Reads files whole or in part, finds where a settings write must land, moves entries without
 * overwriting, makes folders and works out path forms. A read starts in openRegularForRead, which
 * checks the entry's type and returns a descriptor; openRegular adds the error texts and makes it
 * blocking again; readOpened or readFilePrefix then reads it and closes it on success and failure
 * alike. Which way the file is opened depends on the confinement root in force. The path functions
 * use text alone, apart from absPath, which may ask for the current folder, and most of them rest
 * on cleanPath.
 */
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "util/place.h"
#include "util/strings.h"

namespace solvaren::util {

std::string homeDir() {
  if (const char* h = getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with found null when the user has no entry, hence both tests. pw_dir
  // points into buf, so it is copied into the returned string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return "";
}

// joinPath("", name) is the relative name itself.
std::string solvarenDir() { return joinPath(homeDir(), ".solvaren"); }
std::string desktopStateDir() { return joinPath(homeDir(), ".solvaren-desktop"); }

Error fileCallError(std::string_view what, const std::string& path, int err) {
  ErrorCode code = ErrorCode::None;
  if (err == ENOENT) code = ErrorCode::NotFound;
  if (err == EEXIST) code = ErrorCode::Exists;
  return Error(std::string(what) + " " + path + ": " + strerror(err), code);
}

namespace {
Error sysError(std::string_view what, const std::string& path, int err) { return fileCallError(what, path, err); }

}  // namespace

namespace {
// "rename <from> <to>: <reason>", with the codes of sysError.
Error renameError(const std::string& from, const std::string& to, int err) {
  ErrorCode code = err == ENOENT ? ErrorCode::NotFound : err == EEXIST ? ErrorCode::Exists : ErrorCode::None;
  return Error("rename " + from + " " + to + ": " + errnoText(err), code);
}
}  // namespace

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return fail(renameError(from, to, err));
  // A file system without the flag: a file moves by a new link (which never replaces) and the
  // removal of the old name; a folder cannot be linked, so it is looked for first.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(renameError(from, to, errno));
  if (!S_ISDIR(st.st_mode)) {
    // link fails with EEXIST when something is already at the new name, so the check and the
    // creation are one step, and renameError turns that into ErrorCode::Exists.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(renameError(from, to, errno));
    ::unlink(from.c_str());
    return ok();
  }
  if (::lstat(to.c_str(), &st) == 0) return fail(renameError(from, to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(renameError(from, to, errno));
  return ok();
}

Result<std::string> settingsWriteTarget(const std::string& path) {
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) {
    if (errno == ENOENT) return path;
    return fail(sysError("lstat", path, errno));
  }
  if (S_ISREG(lst.st_mode)) return path;
  if (!S_ISLNK(lst.st_mode)) return fail(Error(path + ": not a regular file", ErrorCode::InvalidArgument));
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    int e = errno;
    // lstat has already shown that the link itself exists, so ENOENT here is about what it leads
    // to. The target is read only for the message.
    if (e == ENOENT) {
      std::vector<char> buf(4096);
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
      std::string target = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string("target");
      return fail(Error(path + ": symbolic link to missing " + target, ErrorCode::NotFound));
    }
    return fail(sysError("resolve", path, e));
  }
  std::string resolved = real;
  ::free(real);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) return fail(sysError("stat", resolved, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error(path + ": not a regular file", ErrorCode::InvalidArgument));
  return resolved;
}

Status atomicWriteSettings(const std::string& path, std::string_view data, mode_t mode) {
  auto target = settingsWriteTarget(path);
  if (!target) return fail(target.error());
  // Written at the resolved target, so the rename replaces the file there and the user's link
  // stays a link.
  return atomicWrite(*target, data, mode);
}

namespace {
Result<std::string> readOpened(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(sysError("read", path, EISDIR));
  }
  // The size only saves regrowth. The loop reads until read returns 0, so a file that grew, or one
  // that reports size 0, is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

namespace {
bool insideFolder(const std::string& place, const std::string& root) {
  // The slash test keeps siblings out: with root /a/b, /a/b/c is inside and /a/bc is not. Root "/"
  // needs its own case because it already ends in the slash.
  return place == root || root == "/" || (place.size() > root.size() && place.starts_with(root) && place[root.size()] == '/');
}
}  // namespace

Expected<int, OpenRefusal> openRegularForRead(const std::string& path) {
  using Kind = OpenRefusal::Kind;
  struct stat st;
  // absPath lets the test work for relative paths and resolves ".." first, so /a/b/../c does not
  // count as inside /a/b.
  if (const std::string root = confinementRoot(); !root.empty() && insideFolder(absPath(path), root)) {
    // A judged place inside the thread's confinement folder: opened beneath it, no link followed.
    auto probe = openPlace(path, O_PATH);
    if (!probe) return std::unexpected(OpenRefusal{Kind::System, probe.error()});
    const int err = ::fstat(*probe, &st) == 0 ? 0 : errno;
    ::close(*probe);
    if (err != 0) return std::unexpected(OpenRefusal{Kind::System, err});
    if (S_ISDIR(st.st_mode)) return std::unexpected(OpenRefusal{Kind::Directory, EISDIR});
    if (!S_ISREG(st.st_mode)) return std::unexpected(OpenRefusal{Kind::NotRegular, 0});
    // A descriptor opened with O_PATH cannot be read from, so the file is opened a second time.
    // The entry may have changed in between, hence the second type check.
    auto fd = openPlace(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::unexpected(OpenRefusal{Kind::System, fd.error()});
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      bool dir = S_ISDIR(st.st_mode);
      ::close(*fd);
      return std::unexpected(dir ? OpenRefusal{Kind::Directory, EISDIR} : OpenRefusal{Kind::NotRegular, 0});
    }
    return *fd;
  }
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OpenRefusal{Kind::System, errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenRefusal{Kind::Directory, EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenRefusal{Kind::NotRegular, 0});
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OpenRefusal{Kind::System, errno});
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return std::unexpected(dir ? OpenRefusal{Kind::Directory, EISDIR} : OpenRefusal{Kind::NotRegular, 0});
  }
  return fd;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // "No such file" → "no such file"; an acronym such as "I/O error" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && (s[1] < 'a' || s[1] > 'z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

namespace {
// openRegularForRead with this file's error texts; the blocking flag is taken off again, since
// the whole-file reads here wait for nothing but the disk.
Result<int> openRegular(const std::string& path) {
  auto fd = openRegularForRead(path);
  if (!fd) {
    if (fd.error().kind == OpenRefusal::Kind::System) return fail(sysError("open", path, fd.error().err));
    return fail(Error("read " + path + ": not a regular file", ErrorCode::InvalidArgument));
  }
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  return *fd;
}
}  // namespace

Result<std::string> readRegularFile(const std::string& path) {
  auto fd = openRegular(path);
  if (!fd) return fail(fd.error());
  return readOpened(*fd, path);
}

Result<std::string> readFile(const std::string& path) { return readRegularFile(path); }

Result<std::string> readFilePrefix(const std::string& path, size_t max) {
  auto opened = openRegular(path);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  // Room for what the file holds (one byte more, to see that it ended), never for max unless it
  // is that large: a file that grows while it is read gets more room as it comes.
  struct stat st {};
  size_t room = ::fstat(fd, &st) == 0 && st.st_size >= 0 ? static_cast<size_t>(st.st_size) : 0;
  // A 100-byte file gets 4096 bytes of room and a 10000-byte one 10001, unless max is smaller. The
  // spare byte lets the final read, the one that returns 0, happen without a resize first.
  room = std::min(max, std::max<size_t>(room, 4096 - 1) + 1);
  std::string out(room, '\0');
  size_t got = 0;
  while (got < max) {
    // The buffer is full but still below max, so it doubles (4096 to 8192), capped at max. Without
    // this, read would be asked for 0 bytes and its 0 would pass for the end of the file.
    if (got == out.size()) out.resize(std::min(max, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return ok();
  std::string p = cleanPath(path);
  if (isDir(p)) return ok();
  std::string parent = dirName(p);
  // Parents are made first. The recursion ends at "/" or ".", which dirName returns unchanged, or
  // earlier at a folder that exists.
  if (parent != p) {
    if (auto s = mkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is let through because another process may have made the folder since the check above.
  // The isDir that follows fails when what exists is not a folder.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", p, errno));
  if (!isDir(p)) return fail(sysError("mkdir", p, ENOTDIR));
  return ok();
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps a stack of the elements that count: /a/./b//../c becomes /a/c. Being textual, it drops the
// name before ".." even when that name is a link, where the system would go to the parent of the
// link's target.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." takes off the last real name. With none left it is dropped in a rooted path (/../x
      // gives /x) and kept in a relative one (../../x stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute b still lands below a: "/a" and "/b" give /a/b. A ".." in b can climb out: "/a" and
// "../b" give /b.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept so that /x gives "/"; without it the empty rest would clean to ".".
  return cleanPath(p.substr(0, i + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return p.empty() ? "/" : std::string(p);
}

std::string extName(std::string_view p) {
  // Searches from the end and stops at a slash, so a dot in a folder name does not count: a.tar.gz
  // gives .gz, d.x/f gives "", and .profile gives the whole name.
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool isAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string currentDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
}

std::string absPath(std::string_view p) {
  if (isAbsPath(p)) return cleanPath(p);
  return joinPath(currentDir(), p);
}

std::string fileUrl(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// Skips the elements both paths share, writes one ".." for each element left in base and appends
// the rest of the target. From /a/b to /a/c/d the loop stops at b against c and gives ../c/d; from
// /a to /a/b base is used up and the answer is b.
Result<std::string> relPath(std::string_view basepath, std::string_view targpath) {
  std::string base = cleanPath(basepath), targ = cleanPath(targpath);
  // This also lets the loop below end: paths that are not equal must differ at some element, and
  // there it breaks.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed)
    return fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // An unmatched ".." in base stands for a folder whose name the text does not tell, so no way
  // back down can be written.
  if (base.compare(b0, bi - b0, "..") == 0)
    return fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  if (b0 != bl) {
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace solvaren::util
