#include "tools/files/fs_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "tools/files/paths.h"
#include "util/walk.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/place.h"
#include "util/strings.h"

namespace solvaren::tools::files {

namespace {

constexpr const char* kSourceKeys[] = {"src", "source", "from", "path"};
constexpr const char* kDestKeys[] = {"dst", "destination", "to", "dest", "target"};

std::optional<std::string> firstString(const Params& params, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (auto v = paramString(params, k); v && !v->empty()) return v;
  }
  return std::nullopt;
}

util::WallTime modTime(const struct stat& st) {
  return util::WallTime(std::chrono::duration_cast<util::WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Picks the source and destination of Move and Copy; an error value when one is missing.
util::Result<std::pair<std::string, std::string>> movePaths(const Params& params) {
  auto src = firstString(params, {kSourceKeys[0], kSourceKeys[1], kSourceKeys[2], kSourceKeys[3]});
  if (!src) return util::fail("src is required (accepted: src, source, from)");
  auto dst = firstString(params, {kDestKeys[0], kDestKeys[1], kDestKeys[2], kDestKeys[3], kDestKeys[4]});
  if (!dst) return util::fail("dst is required (accepted: dst, destination, to)");
  return std::pair{ResolvePath(*src), ResolvePath(*dst)};
}

std::optional<std::string> requiredPath(const Params& params) {
  auto p = paramString(params, "path");
  if (!p || p->empty()) return std::nullopt;
  return expandHome(*p);
}

using util::WalkAction;
using util::WalkEntry;
using util::WalkVisitor;

// Copies a folder tree entry by entry; the first failure stops it.
class TreeCopier final : public WalkVisitor {
 public:
  TreeCopier(std::string src, std::string dst, const util::Context& ctx)
      : src_(std::move(src)), dst_(std::move(dst)), ctx_(ctx) {}

  WalkAction visit(const WalkEntry& e) override {
    if (ctx_.done()) {
      auto err = ctx_.err();
      return fail(FsError{"copy " + src_ + ": " + (err ? err->message : "context canceled"), 0});
    }
    auto rel = util::relPath(src_, e.path);
    std::string target = util::joinPath(dst_, rel ? *rel : std::string(e.path));
    if (e.isDir) {
      struct stat st;
      if (::stat(std::string(e.path).c_str(), &st) != 0) return fail(fsError("stat", e.path, errno));
      if (auto err = mkdirAll(target, st.st_mode & 0777)) return fail(*err);
      return WalkAction::Continue;
    }
    if (auto err = copyFile(std::string(e.path), target, ctx_)) return fail(*err);
    return WalkAction::Continue;
  }
  WalkAction listFailed(const WalkEntry& e, int err) override { return fail(fsError("open", e.path, err)); }

  std::optional<FsError> failure;

 private:
  WalkAction fail(FsError err) {
    failure = std::move(err);
    return WalkAction::Stop;
  }
  std::string src_;
  std::string dst_;
  const util::Context& ctx_;
};

// Counts every entry below the root; a folder that cannot be listed counts, its contents not.
class EntryCounter final : public WalkVisitor {
 public:
  WalkAction visit(const WalkEntry& e) override {
    if (e.depth > 0) ++count;
    return WalkAction::Continue;
  }
  int64_t count = 0;
};

}  // namespace

std::string modeString(mode_t mode) {
  std::string out;
  // The letters in their fixed order; several may apply (a character device is "Dc").
  bool dev = S_ISBLK(mode) || S_ISCHR(mode);
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (dev) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

StatTool::StatTool() : BasicTool("Stat") {}

util::Result<Result> StatTool::Execute(const util::Context& ctx, const Params& params) {
  auto path = requiredPath(params);
  if (!path) return util::fail("path is required");
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return Result::failure("Path not found: " + *path);
    return Result::failure(fsError("lstat", *path, e).text);
  }
  std::string type = "file";
  if (S_ISDIR(st.st_mode)) {
    type = "directory";
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(*path, ec);
    type = ec ? "symlink" : "symlink -> " + target.string();
  }
  std::optional<std::string> hash;
  if (paramBool(params, "hash").value_or(false) && S_ISREG(st.st_mode)) {
    if (st.st_size >= kStatHashLimit) {
      hash = "(file too large for hash)";
    } else if (auto h = calculateFileHash(*path, ctx)) {
      hash = *h;
    }
  }
  std::string out = fmt::format("Path: {}\nType: {}\nSize: {} bytes\nMode: {}\nModified: {}\n", *path, type,
                                static_cast<int64_t>(st.st_size), modeString(st.st_mode),
                                util::rfc3339(modTime(st)));
  if (hash) out += fmt::format("SHA256: {}\n", *hash);
  return Result::ok(std::move(out));
}

MoveTool::MoveTool() : BasicTool("Move") {}

util::Result<Result> MoveTool::Execute(const util::Context&, const Params& params) {
  auto paths = movePaths(params);
  if (!paths) return util::fail(paths.error());
  const auto& [src, dst] = *paths;
  struct stat st;
  if (::stat(src.c_str(), &st) != 0 && errno == ENOENT) {
    return Result::failure(fmt::format("Source not found: {} (resolved from param)", src));
  }
  if (auto err = mkdirAll(util::dirName(dst))) return Result::failure(err->text);
  // Both folders are opened without following a link, and the entry itself moves.
  std::string srcLeaf, dstLeaf;
  auto from = util::openParent(src, srcLeaf);
  if (!from) return Result::failure(fmt::format("rename {} {}: {}", src, dst, errnoText(from.error())));
  auto to = util::openParent(dst, dstLeaf);
  if (!to) {
    ::close(*from);
    return Result::failure(fmt::format("rename {} {}: {}", src, dst, errnoText(to.error())));
  }
  auto moved = util::renameEntryAt(*from, srcLeaf, *to, dstLeaf);
  ::close(*from);
  ::close(*to);
  if (!moved) return Result::failure(fmt::format("rename {} {}: {}", src, dst, errnoText(moved.error())));
  return Result::ok(fmt::format("Moved: {} -> {}", src, dst));
}

CopyTool::CopyTool() : BasicTool("Copy") {}

util::Result<Result> CopyTool::Execute(const util::Context& ctx, const Params& params) {
  auto paths = movePaths(params);
  if (!paths) return util::fail(paths.error());
  const auto& [src, dst] = *paths;
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return Result::failure(fmt::format("Source not found: {} (resolved from param)", src));
    return Result::failure(fsError("stat", src, e).text);
  }
  if (S_ISDIR(st.st_mode)) {
    // A copy into the tree being copied would keep finding its own new folders. The places are
    // compared with their links resolved: "t" and "link-to-t/inner" are one tree.
    std::string realSrc = resolveExisting(src), realDst = resolveExisting(dst);
    if (realDst == realSrc || realDst.starts_with(realSrc == "/" ? realSrc : realSrc + "/")) {
      return Result::failure(fmt::format("cannot copy a directory into itself: {} -> {}", src, dst));
    }
    TreeCopier copier(src, dst, ctx);
    util::walkTree(src, copier, util::WalkOptions{.place = true});
    if (copier.failure) return Result::failure(copier.failure->text);
  } else {
    if (!S_ISREG(st.st_mode)) return Result::failure(notRegularFile(src).text);
    if (auto err = mkdirAll(util::dirName(dst))) return Result::failure(err->text);
    if (auto err = copyFile(src, dst, ctx)) return Result::failure(err->text);
  }
  return Result::ok(fmt::format("Copied: {} -> {}", src, dst));
}

DeleteTool::DeleteTool() : BasicTool("Delete") {}

namespace {

// Removes the entry leaf of the opened folder dir and, for a folder, everything in it, never
// following a link: a link anywhere in the tree is removed as a link. 0 or an error number.
int removeTree(int dir, const std::string& leaf) {
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    auto removed = util::removeEntryAt(dir, leaf);
    return removed ? 0 : removed.error();
  }
  auto opened = util::openEntryAt(dir, leaf, O_RDONLY | O_DIRECTORY);
  if (!opened) return opened.error();
  const int fd = *opened;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int failed = 0;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names)
    if (int e = removeTree(::dirfd(d), n); e != 0 && failed == 0) failed = e;
  ::closedir(d);
  if (failed != 0) return failed;
  auto removed = util::removeEntryAt(dir, leaf, /*folder=*/true);
  return removed ? 0 : removed.error();
}

// True when `inner` is `outer` or lies below it (both absolute and resolved).
bool holds(const std::string& outer, const std::string& inner) {
  return inner == outer || inner.starts_with(outer == "/" ? outer : outer + "/");
}

}  // namespace

util::Result<Result> DeleteTool::Execute(const util::Context&, const Params& params) {
  auto path = requiredPath(params);
  if (!path) return util::fail("path is required");
  // The entry the path names: "link/" is the link itself, never the folder it points at.
  std::string entry = *path;
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  std::string last = util::baseName(entry);
  if (last == "." || last == "..") {
    return Result::failure(fmt::format(
        "Cannot delete {}: a path ending in \".\" or \"..\" does not name one file or folder; give the folder's own "
        "path",
        *path));
  }
  if (isProtectedPath(entry)) return Result::failure("Cannot delete protected path: " + *path);
  // Neither the project folder nor the working folder (what relative paths mean) may go, nor a
  // folder that holds one of them.
  std::string real = resolveEntry(entry);
  if (auto root = paramString(params, "_workspace_root");
      root && !root->empty() && holds(real, resolveExisting(*root))) {
    return Result::failure(fmt::format("Cannot delete {}: it is the project folder or holds it", *path));
  }
  if (std::string cwd = util::currentDir(); !cwd.empty() && holds(real, resolveExisting(cwd))) {
    return Result::failure(fmt::format("Cannot delete {}: it is the working folder or holds it", *path));
  }
  // The entry is named by its resolved place (no trailing separators, no ".." through a folder
  // about to go) and removed through its folder, opened without following a link: a link is
  // removed as a link, and a link swapped into the folders above fails instead of leading away.
  std::string leaf;
  auto parent = util::openParent(real, leaf);
  if (!parent) return Result::failure(fsError("remove", *path, parent.error()).text);
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir{*parent};
  struct stat st;
  if (::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    if (e == ENOENT) return Result::failure("Path not found: " + *path);
    return Result::failure(fsError("stat", *path, e).text);
  }
  if (S_ISDIR(st.st_mode)) {
    if (paramBool(params, "confirm").value_or(false)) {
      if (int e = removeTree(dir.fd, leaf); e != 0) return Result::failure(fsError("remove", *path, e).text);
      return Result::ok("Directory deleted: " + *path);
    }
    EntryCounter counter;
    util::walkTree(*path, counter, util::WalkOptions{.place = true});
    return Result::failure(
        fmt::format("Directory has {} items. Set confirm=true to delete: {}", counter.count, *path));
  }
  if (auto removed = util::removeEntryAt(dir.fd, leaf); !removed)
    return Result::failure(fsError("remove", *path, removed.error()).text);
  return Result::ok("File deleted: " + *path);
}

MkdirTool::MkdirTool() : BasicTool("Mkdir") {}

util::Result<Result> MkdirTool::Execute(const util::Context&, const Params& params) {
  auto path = requiredPath(params);
  if (!path) return util::fail("path is required");
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (auto err = mkdirAll(*path)) return Result::failure(err->text);
    return Result::ok("Directory created: " + *path);
  }
  if (S_ISDIR(st.st_mode)) return Result::ok("Directory already exists: " + *path);
  return Result::failure("Path exists and is not a directory: " + *path);
}

TailTool::TailTool() : BasicTool("Tail") {}

util::Result<Result> TailTool::Execute(const util::Context&, const Params& params) {
  auto path = requiredPath(params);
  if (!path) return util::fail("path is required");
  int64_t lines = paramInt(params, "lines").value_or(kTailDefaultLines);
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return Result::failure("File not found: " + *path);
    return Result::failure(fsError("stat", *path, e).text);
  }
  if (S_ISDIR(st.st_mode)) return Result::failure("Path is a directory, not a file");
  // A device or pipe may never end (/dev/urandom): reading it whole would never finish.
  if (!S_ISREG(st.st_mode)) return Result::failure(notRegularFile(*path).text);
  auto opened = openRegularForRead(*path);
  if (!opened) return Result::failure(opened.error().text);
  int fd = *opened;
  if (lines < 1) {
    ::close(fd);
    return Result::ok("");
  }
  // The size of the file as opened: the one that is read.
  if (struct stat fst; ::fstat(fd, &fst) == 0) st = fst;
  int64_t size = st.st_size;
  bool whole = size < kTailWholeLimit;
  int64_t want = size;
  if (!whole && lines <= size / kTailBytesPerLine) want = lines * kTailBytesPerLine;
  // However many lines are asked for, no more than the last kTailMaxBytes are read.
  const bool capped = want > kTailMaxBytes;
  if (capped) want = kTailMaxBytes;
  std::string data(static_cast<size_t>(want), '\0');
  size_t got = 0;
  off_t at = static_cast<off_t>(size - want);
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, at + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Result::failure(fsError("read", *path, e).text);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  if (capped) {
    // Not one whole line in the bytes read: the last line alone is longer than they are.
    std::string_view body(data);
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (body.find('\n') == std::string_view::npos) {
      return Result::failure(
          fmt::format("the last line of {} is longer than the {} bytes a line may have", *path, kTailMaxBytes));
    }
  }
  std::vector<std::string> pieces = util::split(data, "\n");
  size_t drop = 0;
  if (!whole && pieces.size() > 1) drop = 1;  // the first piece may be the tail of a longer line
  size_t available = pieces.size() - drop;
  size_t keep = static_cast<size_t>(std::min<int64_t>(lines, static_cast<int64_t>(available)));
  std::vector<std::string> last(pieces.end() - static_cast<long>(keep), pieces.end());
  std::string out = util::join(last, "\n");
  if (capped && static_cast<int64_t>(keep) < lines) {
    out += fmt::format(
        "\n\n[Tail capped at {} bytes: showing the last {} lines. For earlier lines, call Read with an offset, or "
        "use Grep.]",
        kTailMaxBytes, keep);
  }
  return Result::ok(std::move(out));
}

}  // namespace solvaren::tools::files
