/*
 * Turns path texts into real places and open descriptors while controlling which symbolic links
 * are followed. resolvePlace walks a path element by element to a real name. openPlace has the
 * kernel refuse links on the way, and keeps to the calling thread's confinement root when one is
 * set. The calls ending in Beneath first open a root folder, then work relative to its descriptor
 * and compare real places with it. Entries are created, renamed and removed through a folder
 * descriptor and one plain name, so a path is not walked a second time.
 */
#include "util/place.h"

#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"

namespace solvaren::util {

namespace {

// Bounds the links one resolvePlace or parentRel call follows and the retries of openRel, so a
// link leading to itself ends in an error instead of an endless loop.
constexpr int kMaxLinks = 40;

// Kept per thread: a ConfinementScope affects openPlace only on the thread that made it, and a new
// thread starts with an empty text, meaning no confinement.
thread_local std::string tConfinement;

// Empty elements are dropped, so "/a//b/" gives "a" and "b"; "." and ".." are kept, since what
// ".." means depends on the links before it.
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

// A descriptor closed with the object.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // The source is left at -1, so a descriptor that changes hands is closed once, by its last
  // holder.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string workingFolder() {
  std::array<char, PATH_MAX> buf{};
  // Without a readable working folder (deleted, or longer than the buffer) relative paths count
  // from "/".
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
  // openat2 rejects a non-zero mode with EINVAL unless something may be created. O_TMPFILE shares
  // a bit with O_DIRECTORY, so the whole mask is compared; testing for any bit would take a plain
  // folder open for a creating one.
  how.mode = (flags & O_CREAT) == O_CREAT || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = resolve;
  long fd;
  do {
    // EAGAIN is retried as well as EINTR: the kernel returns it when a rename or mount elsewhere
    // kept it from proving that a ".." stayed beneath the folder.
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

bool secretName(std::string_view name) {
  for (std::string_view s : {"config.yaml", "memory.key", "history"}) {
    if (name == s) return true;
    // Copies and temporary files count too: "config.yaml.bak" matches the first form and
    // ".config.yaml.1" the second, while "history2" matches neither.
    if (name.starts_with(std::string(s) + ".") || name.starts_with("." + std::string(s) + ".")) return true;
  }
  return false;
}

// A process's folder in the process file system as a path names it: its number, "self", or
// "thread-self".
bool processFolderName(std::string_view name) {
  if (name == "self" || name == "thread-self") return true;
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// "/proc/<process>/environ" and "/proc/<process>/task/<thread>/environ": the environment a
// process started with (the program's own, or a child's that inherited it, can hold the key the
// configuration's api_key_env names).
bool processEnvironmentPath(std::string_view p) {
  if (!p.starts_with("/proc/")) return false;
  std::vector<std::string_view> parts;
  // Cuts what follows "/proc/" (6 characters) at the slashes, skipping empty parts:
  // "/proc/self/task/42/environ" gives self, task, 42, environ and fits the four-part form below.
  for (std::string_view rest = p.substr(6); !rest.empty();) {
    const size_t slash = rest.find('/');
    if (slash != 0) parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() == 2) return processFolderName(parts[0]) && parts[1] == "environ";
  return parts.size() == 4 && processFolderName(parts[0]) && parts[1] == "task" && processFolderName(parts[2]) &&
         parts[3] == "environ";
}

// Whether the open descriptor fd, reached by the entry name, is a process's environment: an
// "environ" of the process file system, wherever it is mounted.
bool processEnvironmentOpened(int fd, std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Both callers open without following links, so the last element is the opened entry's own name.
  // Comparing it first keeps the fstatfs call to entries called "environ".
  if (name != "environ") return false;
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The program's folder as written and as resolved (both compared: either may be how a place
// names it).
std::array<std::string, 2> programFolders() {
  const std::string dir = solvarenDir();
  // Resolved again only when the name leads to another folder than last time.
  struct Known {
    std::string dir, real;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  static std::mutex mu;
  static Known known;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) st.st_dev = st.st_ino = 0;  // missing: known as missing
  {
    std::lock_guard lk(mu);
    if (known.dir == dir && known.dev == st.st_dev && known.ino == st.st_ino) return {dir, known.real};
  }
  // Resolved with the lock released, so other threads are not held up by the file system. Two
  // threads may both do the work; the later one's answer is kept.
  auto real = resolvePlace(dir, "/", FinalLink::Follow);
  // If the folder cannot be resolved, the written name stands in both slots, so comparisons still
  // have something to match.
  const std::string place = real ? *real : dir;
  std::lock_guard lk(mu);
  known = Known{dir, place, st.st_dev, st.st_ino};
  return {dir, place};
}

}  // namespace

Error pathTooLong(size_t n) { return Error(fmt::format("path too long: {} bytes (PATH_MAX is {})", n, PATH_MAX)); }

Result<std::string> resolvePlace(std::string_view path, std::string_view base, FinalLink final) {
  return resolvePlace(path, base, final, Context::background());
}

Result<std::string> resolvePlace(std::string_view path, std::string_view base, FinalLink final,
                                 const Context& ctx) {
  // The walk keeps a queue of elements still to visit; a link is replaced by its target's elements
  // at the front of it. For "/a/l/x" with l pointing to "../b", done goes "/a/l", back to "/a",
  // then "/", "/b" and "/b/x". Elements past the last folder that could be opened are joined on
  // unchecked, so a path that does not exist yet still resolves.
  if (path.empty()) return fail("path cannot be empty");
  if (path.size() >= PATH_MAX) return fail(pathTooLong(path.size()));
  std::string p(path);
  // Only "~" and "~/..." mean the home folder; "~name" is an ordinary element.
  if (p == "~" || p.starts_with("~/")) p = homeDir() + p.substr(1);
  // A relative base counts from the working folder, and so does an empty one.
  if (p[0] != '/') p = absolute(base.empty() ? std::string_view(".") : base) + "/" + p;
  if (p.size() >= PATH_MAX) return fail(pathTooLong(p.size()));

  // done is the place so far (no link in it), marks where each of its elements starts; cur is
  // the folder it names, open, or the last folder of it that exists when `missing` elements
  // past that one were joined on as written.
  std::deque<std::string> rest = components(p);
  std::string done;
  std::vector<size_t> marks;
  Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd < 0) return fail(fmt::format("resolve {}: {}", p, errnoText(errno)));
  size_t missing = 0;
  int links = 0;
  size_t steps = 0;
  while (!rest.empty()) {
    // The context is asked once every 256 elements, so a long walk can be cancelled without paying
    // for the question at each step.
    if ((++steps & 0xff) == 0) {
      if (auto err = ctx.err()) return fail(wrap("resolve", *err));
    }
    std::string comp = std::move(rest.front());
    rest.pop_front();
    if (comp == ".") continue;
    if (comp == "..") {
      // What is done holds no link, so its parent is the real parent.
      if (marks.empty()) continue;
      done.resize(marks.back());
      marks.pop_back();
      // While elements are missing, cur still names the last folder that exists, so going up only
      // lowers the count. In "/a/gone/../b" the count returns to 0 with cur at "/a", and "b" is
      // looked up there.
      if (missing > 0) {
        --missing;
      } else {
        Fd up(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.fd < 0) return fail(fmt::format("resolve {}: {}", p, errnoText(errno)));
        cur = std::move(up);
      }
      continue;
    }
    marks.push_back(done.size());
    done += '/';
    done += comp;
    if (done.size() >= PATH_MAX) return fail(pathTooLong(done.size()));
    // The last element is kept without a look, so it may be a link. Trailing slashes were dropped
    // by components, so "l/" also ends here; in "l/." the "." is still queued, and l is followed.
    if (rest.empty() && final == FinalLink::Entry) break;
    if (missing > 0) {
      ++missing;
      continue;
    }
    // O_PATH with O_NOFOLLOW opens a link itself rather than its target. The kind check and the
    // reading of the link below then concern the same object, even if the name is changed in
    // between.
    Fd here(::openat(cur.fd, comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (here.fd < 0 || ::fstat(here.fd, &st) != 0) {
      // Missing, or not to be looked into: the rest is joined on as written.
      ++missing;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(here);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      ++missing;  // a file: nothing lies below it
      continue;
    }
    if (++links > kMaxLinks) return fail(fmt::format("resolve {}: too many levels of symbolic links", p));
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(here.fd, "", buf.data(), buf.size());
    // The buffer holds one byte more than PATH_MAX; an answer that fills it may have been cut
    // short, so it is refused.
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return fail(fmt::format("resolve {}: unreadable link", p));
    const std::string_view target(buf.data(), static_cast<size_t>(n));
    // The link's own name is removed, while cur still names the folder holding the link, which is
    // where a relative target counts from. An absolute target starts again at "/" instead.
    done.resize(marks.back());
    marks.pop_back();
    if (!target.empty() && target[0] == '/') {
      done.clear();
      marks.clear();
      Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (top.fd < 0) return fail(fmt::format("resolve {}: {}", p, errnoText(errno)));
      cur = std::move(top);
    }
    auto more = components(target);
    rest.insert(rest.begin(), more.begin(), more.end());
  }
  return done.empty() ? std::string("/") : done;
}

// Scopes nest by keeping the outer root in previous, so they must end on the thread that made them
// and in reverse order. An empty root lifts the confinement until the scope ends.
ConfinementScope::ConfinementScope(std::string root) : previous(std::move(tConfinement)) {
  tConfinement = std::move(root);
}

ConfinementScope::~ConfinementScope() { tConfinement = std::move(previous); }

std::string confinementRoot() { return tConfinement; }

Expected<int, int> openPlace(const std::string& path, int flags, mode_t mode) {
  if (path.empty()) return std::unexpected(ENOENT);
  // Asked before the open, so a refused name is neither created nor truncated by the flags. The
  // check after the open goes by the entry's stat instead of its name.
  if (isProgramSecretPath(absolute(path))) return std::unexpected(EACCES);
  constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  if (const std::string& root = tConfinement; !root.empty()) {
    // The comparison is by text and whole elements: with root "/w", "/w/a" becomes "a", while
    // "/w2/a" gets EXDEV. The root must therefore be absolute and, unless it is "/", have no
    // trailing slash.
    const std::string abs = absolute(path);
    std::string rel;
    if (abs == root) rel = ".";
    else if (root == "/") rel = abs.substr(1);
    else if (abs.starts_with(root + "/")) rel = abs.substr(root.size() + 1);
    else return std::unexpected(EXDEV);
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return std::unexpected(errno);
    // The text test above lets "/w/../x" through as "../x"; RESOLVE_BENEATH makes the kernel
    // refuse that step with EXDEV.
    fd = openat2At(rootFd, rel.empty() ? "." : rel.c_str(), flags, mode, kNoLinks | RESOLVE_BENEATH);
    // close may overwrite errno, so the open's own error is kept across it for the return below.
    const int err = errno;
    ::close(rootFd);
    errno = err;
  } else {
    fd = openat2At(AT_FDCWD, path.c_str(), flags, mode, kNoLinks);
  }
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if ((::fstat(static_cast<int>(fd), &st) == 0 && isProgramSecretEntry(st)) ||
      processEnvironmentOpened(static_cast<int>(fd), path)) {
    ::close(static_cast<int>(fd));
    return std::unexpected(EACCES);
  }
  return static_cast<int>(fd);
}

Expected<int, int> openEntryAt(int dirFd, const std::string& name, int flags, mode_t mode) {
  struct stat st {};
  return openEntryAt(dirFd, name, flags, mode, &st);
}

Expected<int, int> openEntryAt(int dirFd, const std::string& name, int flags, mode_t mode, struct stat* out) {
  // A slash or ".." would lead away from dirFd, so just a single plain name is accepted. With
  // O_NOFOLLOW a link fails with ELOOP, unless O_PATH asks for the link itself.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::unexpected(EINVAL);
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  // The caller's struct is filled from the open descriptor, so it describes the entry actually
  // opened and needs no second look-up by name.
  struct stat& st = *out;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  if (isProgramSecretEntry(st) || processEnvironmentOpened(fd, name)) {
    ::close(fd);
    return std::unexpected(EACCES);
  }
  return fd;
}

Expected<int, int> openParent(const std::string& path, std::string& leaf) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  // "a/b/" gives leaf "b" in folder "a", "b" gives folder ".", and "/b" gives folder "/". For "/"
  // itself the leaf is empty and the call fails with EINVAL.
  leaf = slash == std::string::npos ? p : p.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(EINVAL);
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return openPlace(dir, O_PATH | O_DIRECTORY);
}

Expected<void, int> makeFolders(const std::string& path, mode_t mode) {
  // Tried first, so an existing folder costs one open and ends the recursion. Just ENOENT leads on
  // to making folders; a link or a file in the way is reported before anything is made.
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
  // EEXIST was accepted because another process may have made the folder first, but the name could
  // equally be a file or a link. Opening it again as a folder settles that.
  auto check = openPlace(p, O_PATH | O_DIRECTORY);
  if (!check) return std::unexpected(check.error());
  ::close(*check);
  return {};
}

namespace {
bool plainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}
}  // namespace

Expected<void, int> removeEntryAt(int dirFd, const std::string& name, bool folder) {
  if (!plainName(name)) return std::unexpected(EINVAL);
  // A link is removed itself, not what it points to; with AT_REMOVEDIR the folder must be empty.
  if (::unlinkat(dirFd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return std::unexpected(errno);
  return {};
}

Expected<void, int> renameEntryAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                                       bool replace) {
  if (!plainName(from) || !plainName(to)) return std::unexpected(EINVAL);
  // Without replace, the kernel checks and renames in one step: an existing target gives EEXIST,
  // with no moment between look and rename for one to appear unnoticed.
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0)
    return std::unexpected(errno);
  return {};
}

Expected<void, int> makeFolderAt(int dirFd, const std::string& name, mode_t mode) {
  if (!plainName(name)) return std::unexpected(EINVAL);
  if (::mkdirat(dirFd, name.c_str(), mode) != 0) return std::unexpected(errno);
  return {};
}

Expected<void, int> makeLinkAt(const std::string& target, int dirFd, const std::string& name) {
  if (!plainName(name)) return std::unexpected(EINVAL);
  // The target is stored as given; it need not exist, and a relative one counts from the link's
  // folder.
  if (::symlinkat(target.c_str(), dirFd, name.c_str()) != 0) return std::unexpected(errno);
  return {};
}

bool isProgramSecretPath(std::string_view place) {
  std::string_view p = place;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  // A name without a slash has no folder to compare, which is why openPlace makes the path
  // absolute before asking.
  if (slash == std::string::npos) return false;
  if (p.ends_with("environ") && p.find("proc") != std::string_view::npos && processEnvironmentPath(cleanPath(p)))
    return true;
  const bool named = secretName(p.substr(slash + 1));
  // Most places name neither a secret nor anything in an audit folder: no look-up, and nothing
  // made, for them (a walk asks this of every path it meets).
  if (!named && p.find("/audit") == std::string::npos) return false;
  const std::string folder = cleanPath(slash == 0 ? std::string_view("/") : p.substr(0, slash));
  const std::string whole = cleanPath(p);
  // With the program's folder at "/h/s", "/h/s/history.1" matches by name and folder, and
  // "/h/s/audit/x" by lying in the audit folder; "/h/s/audits" matches neither.
  for (const auto& dir : programFolders()) {
    const std::string own = cleanPath(dir);
    const std::string audit = joinPath(own, "audit");
    if (named && folder == own) return true;
    if (whole == audit || whole.starts_with(audit + "/")) return true;
  }
  return false;
}

// ---- Beneath a folder ----

namespace {

// The folder a call beneath it works in: its descriptor and its real place.
struct Root {
  Fd fd{-1};
  std::string real;
};

Error sysFail(std::string_view op, std::string_view shown, int err) {
  ErrorCode code = ErrorCode::None;
  // Callers branch on these codes: makeFoldersBeneath makes a folder only after NotFound. Other
  // errors carry just the text.
  if (err == ENOENT) code = ErrorCode::NotFound;
  if (err == EEXIST) code = ErrorCode::Exists;
  return Error(fmt::format("{} {}: {}", op, shown, errnoText(err)), code);
}

Error outside(std::string_view shown, const std::string& place) {
  return Error(fmt::format("{} leads outside the project, to {}", shown, place), ErrorCode::Outside);
}

// Where an open descriptor is, as the kernel names it.
Result<std::string> fdPlace(int fd) {
  std::vector<char> buf(PATH_MAX + 1);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return fail("read " + self + ": " + errnoText(errno));
  return std::string(buf.data(), static_cast<size_t>(n));
}

bool insideOf(const std::string& place, const std::string& root) {
  // The character after the root must be a slash, so "/w2" is not inside "/w". Both texts must
  // already be real places, as ".." and links are not interpreted here.
  return place == root || root == "/" || (place.size() > root.size() && place.starts_with(root) && place[root.size()] == '/');
}

std::string relInside(const std::string& place, const std::string& root) {
  // Requires a place that insideOf accepted: "/w/a/b" under "/w" gives "a/b", and the root itself
  // gives ".", which joinRel turns back into the root.
  if (place == root) return ".";
  return root == "/" ? place.substr(1) : place.substr(root.size() + 1);
}

std::string joinRel(const std::string& root, const std::string& rel) {
  if (rel.empty() || rel == ".") return root;
  return root == "/" ? "/" + rel : root + "/" + rel;
}

Result<Root> openRoot(const std::string& root) {
  if (root.empty()) return fail(sysFail("open", root, ENOENT));
  Root r;
  r.fd = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (r.fd.fd < 0) return fail(sysFail("open", root, errno));
  // Links in the root's own name are followed by the open above. The real place is then read from
  // the descriptor, so both describe the same folder even if the name is pointed elsewhere later.
  auto real = fdPlace(r.fd.fd);
  if (!real) return fail(real.error());
  r.real = std::move(*real);
  return r;
}

// The path relative to the root: a relative path as written, an absolute one by where it leads.
Result<std::string> relativeTo(const Root& root, std::string_view path, std::string_view shown, FinalLink final) {
  if (path.size() >= PATH_MAX) return fail(pathTooLong(path.size()));
  if (path.empty()) return std::string(".");
  // A relative path is passed on unresolved; callers must still put it through openRel, parentRel
  // or an insideOf check.
  if (path[0] != '/') return std::string(path);
  auto place = resolvePlace(path, "/", final);
  if (!place) return fail(place.error());
  // Real places are compared, so an absolute path that reaches the root by another name counts as
  // inside: with "/l" linking to "/real" and the root at "/real/w", "/l/w/a" gives "a".
  if (!insideOf(*place, root.real)) return fail(outside(shown, *place));
  return relInside(*place, root.real);
}

// Opens rel beneath the root. The kernel follows the links on the way and refuses (EXDEV) any
// step out of the root, and also an absolute link, even one naming a place inside: then where the
// path really leads decides, and a place inside is opened by its own names, again beneath the
// root (so a link swapped in meanwhile still cannot lead out).
Result<Fd> openRel(const Root& root, std::string rel, std::string_view shown, int flags, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    const long fd = openat2At(root.fd.fd, rel.empty() ? "." : rel.c_str(), flags, mode,
                              RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      Fd opened(static_cast<int>(fd));
      struct stat st {};
      if (::fstat(opened.fd, &st) == 0 && isProgramSecretEntry(st)) return fail(sysFail("open", shown, EACCES));
      return opened;
    }
    const int err = errno;
    if (err != EXDEV) return fail(sysFail("open", shown, err));
    // Mirrors the kernel's treatment of the last element: under O_NOFOLLOW a final link must stay
    // a link here too, or the retry would open its target.
    const FinalLink final = (flags & O_NOFOLLOW) != 0 ? FinalLink::Entry : FinalLink::Follow;
    // With root "/w" and "/w/l" linking to "/w/d", "l/x" is refused by the kernel, resolves to
    // "/w/d/x" and is tried again as "d/x".
    auto place = resolvePlace(joinRel(root.real, rel), "/", final);
    if (!place) return fail(place.error());
    if (!insideOf(*place, root.real)) return fail(outside(shown, *place));
    std::string next = relInside(*place, root.real);
    // The same place again: something keeps changing on the way.
    if (next == rel || attempt >= kMaxLinks) return fail(sysFail("open", shown, EXDEV));
    rel = std::move(next);
  }
}

// The parent folder of rel's entry and the entry's name, beneath the root (see openParentBeneath).
Result<Fd> parentRel(const Root& root, std::string rel, std::string_view shown, FinalLink final, std::string& leaf) {
  // Each round either returns the folder and leaf or rewrites rel to the place a link or a
  // trailing dot leads to, then starts over. leaf is set only on success.
  for (int links = 0;;) {
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    const size_t slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      // "lnk/..", "sub/.": the entry is where the path leads.
      auto place = resolvePlace(joinRel(root.real, rel), "/", FinalLink::Follow);
      if (!place) return fail(place.error());
      if (!insideOf(*place, root.real)) return fail(outside(shown, *place));
      if (*place == root.real) return fail(Error(fmt::format("{}: not an entry inside the project", shown),
                                                 ErrorCode::InvalidArgument));
      rel = relInside(*place, root.real);
      continue;
    }
    const std::string dir = slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
    // Opened for reading rather than with O_PATH, so the descriptor can also be listed or synced;
    // this needs read permission on the folder.
    auto folder = openRel(root, dir, shown, O_RDONLY | O_DIRECTORY, 0);
    if (!folder) return fail(folder.error());
    struct stat st {};
    // A failed look-up counts as no entry, not as an error, because callers also use the leaf for
    // entries they are about to create.
    const bool exists = ::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && final == FinalLink::Follow && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return fail(sysFail("open", shown, ELOOP));
      std::vector<char> buf(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(folder->fd, name.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) >= buf.size()) return fail(sysFail("readlink", shown, errno));
      const std::string target(buf.data(), static_cast<size_t>(n));
      auto here = fdPlace(folder->fd);
      if (!here) return fail(here.error());
      const std::string whole = target.starts_with("/") ? target : joinRel(*here, target);
      // Resolved as an entry, so a link that points to another link is taken one per round and
      // counted. With root "/w" and "a/l" pointing to "../b/f", the place is "/w/b/f" and the next
      // round looks at "b/f".
      auto place = resolvePlace(whole, "/", FinalLink::Entry);
      if (!place) return fail(place.error());
      if (!insideOf(*place, root.real)) {
        // Serves only the message, which then names the final landing place rather than the next
        // link.
        auto landing = resolvePlace(whole, "/", FinalLink::Follow);
        return fail(outside(shown, landing ? *landing : *place));
      }
      if (*place == root.real)
        return fail(Error(fmt::format("{}: not an entry inside the project", shown), ErrorCode::InvalidArgument));
      rel = relInside(*place, root.real);
      continue;
    }
    if (exists && isProgramSecretEntry(st)) return fail(sysFail("open", shown, EACCES));
    leaf = std::move(name);
    return std::move(*folder);
  }
}

}  // namespace

Result<std::string> resolveBeneath(const std::string& root, std::string_view path, FinalLink final,
                                   const Context& ctx) {
  auto r = openRoot(root);
  if (!r) return fail(r.error());
  if (path.size() >= PATH_MAX) return fail(pathTooLong(path.size()));
  // A relative path is joined to the root before resolving, so a leading "~" stays an ordinary
  // name, and an empty path means the root.
  const std::string whole = !path.empty() && path[0] == '/' ? std::string(path) : joinRel(r->real, std::string(path));
  auto place = resolvePlace(whole, "/", final, ctx);
  if (!place) return fail(place.error());
  // The answer is a name that held at the time of the look-up. To open the entry, use openBeneath,
  // which keeps to the root during the open itself.
  if (!insideOf(*place, r->real)) return fail(outside(path, *place));
  return place;
}

Result<DirFd> openBeneath(const std::string& root, std::string_view path, int flags, mode_t mode, std::string* place) {
  auto r = openRoot(root);
  if (!r) return fail(r.error());
  const FinalLink final = (flags & O_NOFOLLOW) != 0 ? FinalLink::Entry : FinalLink::Follow;
  auto rel = relativeTo(*r, path, path, final);
  if (!rel) return fail(rel.error());
  auto fd = openRel(*r, *rel, path, flags, mode);
  if (!fd) return fail(fd.error());
  if (place) {
    // Read from the open descriptor, so the reported place is that of the entry actually opened.
    auto where = fdPlace(fd->fd);
    if (!where) return fail(where.error());
    *place = std::move(*where);
  }
  // Ownership passes to the DirFd; the -1 left behind keeps the local Fd from closing the
  // descriptor as well.
  return DirFd(std::exchange(fd->fd, -1));
}

Result<DirFd> openParentBeneath(const std::string& root, std::string_view path, FinalLink final, std::string& leaf,
                                std::string* place) {
  auto r = openRoot(root);
  if (!r) return fail(r.error());
  // A final link in an absolute path is left in place here, so that parentRel decides by final
  // whether to follow it.
  auto rel = relativeTo(*r, path, path, FinalLink::Entry);
  if (!rel) return fail(rel.error());
  auto folder = parentRel(*r, *rel, path, final, leaf);
  if (!folder) return fail(folder.error());
  if (place) {
    auto where = fdPlace(folder->fd);
    if (!where) return fail(where.error());
    *place = joinRel(*where, leaf);
  }
  return DirFd(std::exchange(folder->fd, -1));
}

Status makeFoldersBeneath(const std::string& root, std::string_view path, mode_t mode) {
  auto r = openRoot(root);
  if (!r) return fail(r.error());
  auto rel = relativeTo(*r, path, path, FinalLink::Follow);
  if (!rel) return fail(rel.error());
  // Where the path leads now, so the folders to make are plain names below existing ones.
  auto place = resolvePlace(joinRel(r->real, *rel), "/", FinalLink::Follow);
  if (!place) return fail(place.error());
  if (!insideOf(*place, r->real)) return fail(outside(path, *place));
  const std::string want = relInside(*place, r->real);
  if (want == ".") return ok();
  std::string prefix;
  // Makes one level at a time from the top: for "a/b/c" the prefixes are "a", "a/b" and "a/b/c".
  // Each one starts again from the root descriptor, so a folder swapped meanwhile is checked
  // against the root again.
  for (const std::string& part : components(want)) {
    prefix = prefix.empty() ? part : prefix + "/" + part;
    auto there = openRel(*r, prefix, path, O_PATH | O_DIRECTORY, 0);
    if (there) continue;
    if (!there.error().is(ErrorCode::NotFound)) return fail(there.error());
    std::string leaf;
    auto parent = parentRel(*r, prefix, path, FinalLink::Follow, leaf);
    if (!parent) return fail(parent.error());
    if (::mkdirat(parent->fd, leaf.c_str(), mode) != 0 && errno != EEXIST) return fail(sysFail("mkdir", path, errno));
    // mkdirat may have met an entry made by someone else (EEXIST); this open confirms that the
    // name is a folder beneath the root before going deeper.
    auto made = openRel(*r, prefix, path, O_PATH | O_DIRECTORY, 0);
    if (!made) return fail(made.error());
  }
  return ok();
}

Result<std::string> readBeneath(const std::string& root, std::string_view path, size_t maxBytes) {
  // The kind is looked at through a descriptor that opens nothing; the file is then opened again
  // through that descriptor (the same file, never a device or a FIFO put at the name since).
  auto probe = openBeneath(root, path, O_PATH);
  if (!probe) return fail(probe.error());
  struct stat st {};
  if (::fstat(probe->get(), &st) != 0) return fail(sysFail("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(Error(fmt::format("read {}: not a regular file", path), ErrorCode::InvalidArgument));
  auto tooLarge = [&] { return fail(fmt::format("{} is larger than {} bytes", path, maxBytes)); };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  const std::string self = "/proc/self/fd/" + std::to_string(probe->get());
  Fd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.fd < 0) return fail(sysFail("open", path, errno));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysFail("read", path, errno));
    if (n == 0) break;
    // Checked again while reading, because the file can grow after the stat, and some file systems
    // report a size of 0 for files that have content.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeBeneath(const std::string& root, std::string_view path, std::string_view data, mode_t mode) {
  const std::string dir = dirName(path);
  if (dir != "." && dir != "/" && !dir.empty())
    if (auto made = makeFoldersBeneath(root, dir); !made) return made;
  std::string leaf;
  std::string place;
  // A final link is followed, so folder and leaf name its target: writing to "l" that points to
  // "d/f" hands over folder "d" and leaf "f". place is where that entry really lies, and its
  // folder part goes along with the descriptor.
  auto folder = openParentBeneath(root, path, FinalLink::Follow, leaf, &place);
  if (!folder) return fail(folder.error());
  return atomicWriteAt(folder->get(), dirName(place), leaf, data, mode);
}

}  // namespace solvaren::util
