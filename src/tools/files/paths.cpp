/*
 * Turns the paths given to the file tools into usable ones and does their reading, replacing,
 * copying and folder making. Reads go through openRegularForRead, which hands back a descriptor
 * for a regular file or an FsError. Writes first build a Spot, an open parent folder with what
 * sits at the final name, then refuse unsuitable entries and pass a fill function to
 * util::replaceFileAt, so the checks and the replacement use the same folder descriptor. Failures
 * travel as FsError, a text plus an errno value, with 0 where no errno applies. The last part
 * resolves links and decides which paths count as protected.
 */
#include "tools/files/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "tools/guards.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/place.h"
#include "util/strings.h"
#include "util/writer.h"

namespace solvaren::tools::files {

namespace {

// 64 KiB per read, so 16 full reads make up one kReadPiece between two looks at the context.
constexpr size_t kCopyBuffer = 1 << 16;
// Whole-file reads and streamed copies move this much between two looks at the call's context.
constexpr size_t kReadPiece = 1 << 20;
// A path with more missing elements than this is not worth resolving further.
constexpr int kMaxResolveSteps = 4096;

// The code is 0 because an ended context is no system error; callers can tell it from an errno
// failure that way. The fixed text is used when the context gives no error of its own.
FsError contextError(std::string_view path, const util::Context& ctx) {
  auto err = ctx.err();
  return FsError{"read " + std::string(path) + ": " + (err ? err->message : std::string("context canceled")), 0};
}

// Closes a descriptor on every way out.
struct FdCloser {
  // -1 means nothing is held. A move leaves -1 behind, so the descriptor is closed once, by the
  // last holder; copying is deleted for the same reason.
  int fd;
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(FdCloser&& o) noexcept : fd(o.fd) { o.fd = -1; }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};


// The entry's path without trailing separators ("/" stays "/").
std::string withoutTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The folder holding path's final element, opened without following any link (util::openParent),
// and what is there now (not followed either).
struct Spot {
  // Stays open as long as the Spot lives, so later steps work in this very folder even if its path
  // is renamed or relinked meanwhile.
  FdCloser dir{-1};
  std::string leaf;
  bool exists = false;
  // Holds real values only when exists is true; otherwise it stays zeroed, so test exists before
  // reading it.
  struct stat st {};
};

// Callers get the folder descriptor inside the Spot and need not close it. The entry itself is
// only looked at, not opened, so its kind can still be refused without touching a device or FIFO.
util::Expected<Spot, FsError> spotOf(const std::string& path) {
  Spot spot;
  auto parent = util::openParent(path, spot.leaf);
  if (!parent) return std::unexpected(fsError("open", path, parent.error()));
  spot.dir.fd = *parent;
  spot.exists = ::fstatat(spot.dir.fd, spot.leaf.c_str(), &spot.st, AT_SYMLINK_NOFOLLOW) == 0;
  // The path test also covers an entry that does not exist yet, for which st says nothing. Either
  // match is answered as an ordinary EACCES.
  if (util::isProgramSecretPath(path) || (spot.exists && util::isProgramSecret(spot.st)))
    return std::unexpected(fsError("open", path, EACCES));
  return spot;
}

// What a replacement of the entry at spot refuses: a link (the place was judged without one), a
// folder, a device, a FIFO or a socket.
std::optional<FsError> refuseReplacing(const Spot& spot, const std::string& path) {
  // An empty place has nothing to refuse: the write then creates a new file.
  if (!spot.exists) return std::nullopt;
  if (S_ISLNK(spot.st.st_mode)) return fsError("open", path, ELOOP);
  if (S_ISDIR(spot.st.st_mode)) return fsError("open", path, EISDIR);
  if (!S_ISREG(spot.st.st_mode)) return notRegularFile(path);
  return std::nullopt;
}

// Replaces the entry at spot through util's writer, as a tool replaces a file: the old owner and
// mode kept (a new file 0644), a rename refused for a reason that may pass tried again patiently.
std::optional<FsError> replaceAt(const Spot& spot, const std::string& path, const util::WriteFill& fill) {
  util::ReplaceOptions opts;
  // st_mode also carries the file type, which the mask drops: 0100640 & 07777 gives 0640. Setuid,
  // setgid and sticky bits pass the mask.
  opts.mode = spot.exists ? (spot.st.st_mode & 07777) : util::kFileMode;
  opts.keepOwner = true;
  opts.retry = util::RenameRetry::Patient;
  if (auto st = util::replaceFileAt(spot.dir.fd, util::dirName(path), spot.leaf, fill, opts); !st)
    return fsErrorFrom(st.error());
  return std::nullopt;
}

}  // namespace

std::string errnoText(int err) { return util::errnoText(err); }

std::string expandHome(std::string_view path) {
  // Only a leading "~/" is expanded: "~" alone and "~name/x" come back unchanged.
  if (path.size() >= 2 && path.starts_with("~/")) return util::joinPath(util::homeDir(), path.substr(2));
  return std::string(path);
}

std::string expandHomeEither(std::string_view path) {
  // The backslash form has its separators turned as well, so "~\a\b" becomes a/b under the home
  // folder. Backslashes in a path without this prefix are left alone, as they are valid in file
  // names.
  if (path.size() >= 2 && path.starts_with("~\\")) {
    return util::joinPath(util::homeDir(), util::replaceAll(path.substr(2), "\\", "/"));
  }
  return expandHome(path);
}

std::string ResolvePath(std::string_view path) {
  // The home prefix must be expanded first, while it still stands at the start of the text;
  // cleaning comes last so that it covers what the two earlier steps put together.
  return util::cleanPath(resolvePlatformPath(expandHomeEither(path)));
}

util::Status ValidatePath(std::string_view path) {
  if (path.empty()) return util::fail("path cannot be empty");
  return validatePlatformPath(path);
}

// Hashes the file in a stream, so memory use stays at one buffer whatever the file's size. An
// ended context is noticed only after each full 1 MiB: a smaller file is hashed to its end
// regardless.
util::Result<std::string> calculateFileHash(const std::string& path, const util::Context& ctx) {
  auto opened = openRegularForRead(path);
  if (!opened) return util::fail(opened.error().text);
  FdCloser fd{*opened};
  util::Sha256 md;
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  size_t sinceLook = 0;
  for (;;) {
    if (sinceLook >= kReadPiece) {
      if (ctx.done()) return util::fail(contextError(path, ctx).text);
      sinceLook = 0;
    }
    ssize_t n = ::read(fd.fd, buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(fsError("read", path, errno).text);
    }
    if (n == 0) break;
    md.update(std::string_view(buf.get(), static_cast<size_t>(n)));
    sinceLook += static_cast<size_t>(n);
  }
  return md.hex();
}

FsError notRegularFile(std::string_view path) { return FsError{"Not a regular file: " + std::string(path), 0}; }

// On success the caller owns the descriptor and must close it; the callers here put it into an
// FdCloser at once. The descriptor is back in blocking mode by then.
util::Expected<int, FsError> openRegularForRead(const std::string& path) {
  // The kind is looked at through a descriptor that opens nothing (a device is never opened),
  // then again on the descriptor read from, which a FIFO swapped in cannot stall.
  struct stat st {};
  {
    auto probe = util::openPlace(path, O_PATH);
    if (!probe) return std::unexpected(fsError("open", path, probe.error()));
    FdCloser held{*probe};
    if (::fstat(held.fd, &st) != 0) return std::unexpected(fsError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(fsError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(notRegularFile(path));
  // O_NONBLOCK lets the open return at once on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the process's controlling one. Both matter only if the entry changed
  // after the probe.
  auto fd = util::openPlace(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fsError("open", path, fd.error()));
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(*fd);
    return std::unexpected(dir ? fsError("read", path, EISDIR) : notRegularFile(path));
  }
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  return *fd;
}

std::optional<FsError> refuseSpecialFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a device is refused like the device itself. A path that
  // cannot be looked at is not refused here.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  return notRegularFile(path);
}

// EFBIG goes along as the code, so callers can recognise this case without matching the text.
FsError tooLargeToRead(std::string_view path, size_t limit, std::string_view reader) {
  return FsError{fmt::format("{} is larger than the {} bytes {} can read whole", path, limit, reader), EFBIG};
}

// The limit is inclusive: with limit 100, a file of 100 bytes is returned and one of 101 is an
// error, never a shortened text.
util::Expected<std::string, FsError> readRegularFile(const std::string& path, size_t limit, std::string_view reader,
                                                    const util::Context& ctx) {
  auto opened = openRegularForRead(path);
  if (!opened) return std::unexpected(opened.error());
  FdCloser fd{*opened};
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(fsError("stat", path, errno));
  // Refuses early, before anything is read or reserved. The sign is tested first because a
  // negative size would turn into a huge unsigned number. A reported size of 0 proves nothing, as
  // files under /proc show, so the loop counts the bytes too.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit)
    return std::unexpected(tooLargeToRead(path, limit, reader));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  size_t sinceLook = 0;
  for (;;) {
    if (sinceLook >= kReadPiece) {
      if (ctx.done()) return std::unexpected(contextError(path, ctx));
      sinceLook = 0;
    }
    ssize_t n = ::read(fd.fd, buf.get(), kCopyBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fsError("read", path, errno));
    }
    if (n == 0) break;
    // A file that grew after it was opened.
    if (out.size() + static_cast<size_t>(n) > limit) return std::unexpected(tooLargeToRead(path, limit, reader));
    out.append(buf.get(), static_cast<size_t>(n));
    sinceLook += static_cast<size_t>(n);
  }
  return out;
}

// Returns the first max bytes, or the whole content when the file is shorter. Unlike
// readRegularFile, a larger file is no error here.
util::Expected<std::string, FsError> readRegularPrefix(const std::string& path, size_t max) {
  auto opened = openRegularForRead(path);
  if (!opened) return std::unexpected(opened.error());
  FdCloser fd{*opened};
  std::string out(max, '\0');
  size_t got = 0;
  // One read may deliver less than asked for, so reading goes on until max bytes are there or the
  // file ends.
  while (got < max) {
    ssize_t n = ::read(fd.fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fsError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero filler: with max 512 and a 200-byte file, 200 bytes remain.
  out.resize(got);
  return out;
}

FsError fsError(std::string_view op, std::string_view path, int err) {
  return FsError{std::string(op) + " " + std::string(path) + ": " + errnoText(err), err};
}

// Recovers an errno from an error that carries only text, by comparing the text's end with the
// system's message for each known code. "open /x: No such file or directory" matches ENOENT: the
// last 25 characters are cut, errnoText's wording takes their place and the code is set.
FsError fsErrorFrom(const util::Error& err) {
  static constexpr int kKnown[] = {ENOENT, EACCES, EPERM, EEXIST, EISDIR,       ENOTDIR, ENOTEMPTY, ENOSPC,
                                   EROFS,  EXDEV,  EBUSY, ELOOP,  ENAMETOOLONG, EIO,     EFBIG,     EDQUOT};
  const std::string& text = err.message;
  for (int e : kKnown) {
    std::string_view sys = std::strerror(e);
    if (text.size() >= sys.size() && text.ends_with(sys)) {
      return FsError{text.substr(0, text.size() - sys.size()) + errnoText(e), e};
    }
  }
  // No known ending matched, so the error's own category supplies the code; with neither, the text
  // passes through with code 0.
  if (err.is(util::ErrorCode::NotFound)) return FsError{text, ENOENT};
  if (err.is(util::ErrorCode::Exists)) return FsError{text, EEXIST};
  return FsError{text, 0};
}

std::optional<FsError> atomicWriteWithRetry(const std::string& path, std::string_view data) {
  auto spot = spotOf(path);
  if (!spot) return spot.error();
  if (auto refused = refuseReplacing(*spot, path)) return refused;
  return replaceAt(*spot, path, [&](util::WriteSink& out) { return out.write(data); });
}

std::optional<FsError> appendAtomically(const std::string& path, std::string_view data, const util::Context& ctx) {
  auto spot = spotOf(path);
  if (!spot) return spot.error();
  if (auto refused = refuseReplacing(*spot, path)) return refused;
  // Stays -1 when there is no old file, and the fill function below then writes the new text
  // alone.
  FdCloser in{-1};
  if (spot->exists) {
    // Opened by name in the folder already held, so the old content comes from the place being
    // replaced. The entry may have changed since spotOf looked, hence the second check of its
    // kind.
    auto opened = util::openEntryAt(spot->dir.fd, spot->leaf, O_RDONLY | O_NONBLOCK);
    if (!opened) return fsError("open", path, opened.error());
    in.fd = *opened;
    struct stat st;
    if (::fstat(in.fd, &st) != 0) return fsError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return notRegularFile(path);
    ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
  }
  // The old content streams across in bounded pieces, then the new text follows it.
  return replaceAt(*spot, path, [&](util::WriteSink& out) -> util::Status {
    if (in.fd >= 0)
      if (auto st = out.copyFrom(in.fd, path, ctx); !st) return st;
    if (auto st = out.write(data); !st) return st;
    // Looked at once more after both writes, so a call that ended meanwhile reports Canceled, not
    // success.
    if (ctx.done()) return util::fail(contextError(path, ctx).text, util::ErrorCode::Canceled);
    return util::ok();
  });
}

std::optional<FsError> copyFile(const std::string& src, const std::string& dst, const util::Context& ctx) {
  auto opened = openRegularForRead(src);
  if (!opened) return opened.error();
  FdCloser in{*opened};
  struct stat sst;
  if (::fstat(in.fd, &sst) != 0) return fsError("stat", src, errno);
  auto spot = spotOf(dst);
  if (!spot) return spot.error();
  const struct stat& dstSt = spot->st;
  // Device and inode together identify a file, so two hard links to one file are caught although
  // their paths differ.
  if (spot->exists && dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino) {
    return FsError{"copy " + src + " " + dst + ": source and destination are the same file", 0};
  }
  if (spot->exists && S_ISLNK(dstSt.st_mode)) return fsError("open", dst, ELOOP);
  if (spot->exists && S_ISDIR(dstSt.st_mode)) return fsError("open", dst, EISDIR);
  // A FIFO or a device at the destination is never replaced.
  if (spot->exists && !S_ISREG(dstSt.st_mode)) return notRegularFile(dst);
  // A call that has ended leaves the destination untouched.
  if (ctx.done()) return contextError(src, ctx);
  // The copy goes into a temporary sibling that takes the destination's place only once whole:
  // a full disk or a stop part-way leaves the old destination as it was. The copy gets the
  // source's permission bits as they are once it is whole.
  util::ReplaceOptions opts;
  // The mode is not set here, unlike in replaceAt, because the fill function gives the source's.
  opts.keepOwner = true;
  opts.retry = util::RenameRetry::Patient;
  auto st = util::replaceFileAt(spot->dir.fd, util::dirName(dst), spot->leaf,
                                [&](util::WriteSink& out) -> util::Status {
                                  if (auto copied = out.copyFrom(in.fd, src, ctx); !copied) return copied;
                                  struct stat fresh;
                                  if (::fstat(in.fd, &fresh) != 0) return util::fail(fsError("stat", src, errno).text);
                                  out.giveMode(fresh.st_mode & 07777);
                                  return util::ok();
                                },
                                opts);
  if (!st) return fsErrorFrom(st.error());
  return std::nullopt;
}

std::optional<FsError> mkdirAll(const std::string& path, mode_t mode) {
  // An empty path counts as done, so a caller may pass on a parent folder that turned out empty.
  if (path.empty()) return std::nullopt;
  const std::string p = util::cleanPath(path);
  if (auto made = util::makeFolders(p, mode); !made) return fsError("mkdir", p, made.error());
  return std::nullopt;
}

// Compares text only and follows no links. The depth is the number of separators allowed below
// root: "/etc/ssh" lies within "/etc" at depth 0, while "/etc/ssh/keys" has one separator in
// "ssh/keys" and needs depth 1. A path equal to root matches at once.
bool isSubPath(std::string_view path, std::string_view root, int depth) {
  std::string p = util::cleanPath(path);
  std::string r = util::cleanPath(root);
  if (p == r) return true;
  // The closing separator keeps "/etcetera" from counting as part of "/etc"; the root folder
  // already ends in one.
  std::string prefix = r.ends_with('/') ? r : r + "/";
  if (!p.starts_with(prefix)) return false;
  std::string_view rel = std::string_view(p).substr(prefix.size());
  int seps = 0;
  for (char c : rel) seps += c == '/';
  return seps <= depth;
}

const std::vector<std::string>& protectedRoots() {
  // Because "/" is listed, a path with at most kProtectedDepth separators after its leading one is
  // protected whatever its first folder is called.
  static const std::vector<std::string> roots = {
      "/",     "/bin",  "/boot", "/dev", "/etc",  "/home", "/lib", "/lib32", "/lib64",
      "/opt",  "/proc", "/root", "/run", "/sbin", "/srv",  "/sys", "/usr",   "/var",
  };
  return roots;
}

namespace {

bool protectedForm(const std::string& abs) {
  std::string home = util::cleanPath(util::homeDir());
  // The home folder matches only as itself, not by what lies in it, and is compared as configured
  // and with its links resolved, since abs may come in either form.
  if (abs == home || abs == resolveExisting(home)) return true;
  for (const auto& root : protectedRoots()) {
    if (isSubPath(abs, root, kProtectedDepth)) return true;
  }
  return false;
}

}  // namespace

bool isProtectedPath(std::string_view path) {
  // Both forms are needed. The first catches a protected name that is itself a link; the second
  // catches a way in through a linked folder: with /tmp/l pointing to /etc, "/tmp/l/ssh" resolves
  // to "/etc/ssh".
  return protectedForm(util::absPath(path)) || protectedForm(resolveEntry(path));
}

// Resolves the longest leading part that exists and appends the rest unresolved. For /tmp/a/b with
// only /tmp present, realpath fails twice, missing becomes b, a, and joining it backwards onto the
// resolved /tmp gives /tmp/a/b again, now free of links in /tmp.
std::string resolveExisting(std::string_view path) {
  std::string p = path.empty() ? std::string(".") : std::string(path);
  if (!util::isAbsPath(p)) p = util::currentDir() + "/" + p;
  std::vector<std::string> missing;  // the elements that do not resolve, last first
  for (int step = 0; step < kMaxResolveSteps; ++step) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) != nullptr) {
      std::string out = buf;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = util::joinPath(out, *it);
      return out;
    }
    p = withoutTrailingSeparators(p);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") break;
    missing.push_back(p.substr(slash + 1));
    // The parent of "/x" is "/", not an empty string, which realpath would reject.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  // Reached when even "/" did not resolve or the step limit ran out: the absolute form is returned
  // with its links not followed.
  return util::absPath(path);
}

std::string resolveEntry(std::string_view path) {
  // With a trailing separator kept, the last element would be empty and "/tmp/l/" would resolve to
  // the link's target instead of naming the link.
  std::string p = withoutTrailingSeparators(path.empty() ? std::string_view(".") : path);
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  // These forms name a folder by position, not an entry in a parent, so they are resolved whole;
  // the empty case is "/".
  if (last.empty() || last == "." || last == "..") return resolveExisting(p);
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  // Only the parent's links are followed, so the result names the entry that a delete or rename
  // would act on, even when it is a link.
  return util::joinPath(resolveExisting(parent), last);
}

}  // namespace solvaren::tools::files
