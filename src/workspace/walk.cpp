/*
 * Lists folders and walks trees through open folder descriptors rather than full path strings.
 * walkTree opens the start and walkAt recurses from it, reading each folder completely with
 * readEntries before visiting its entries. One path buffer is shared by the whole recursion, so
 * what a callback receives is valid only during that call. The extension helpers are separate and
 * work on names alone.
 */
#include "workspace/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/strings.h"

namespace solvaren::workspace {
namespace {

struct RawEntry {
  std::string name;
  bool isDir;
};

// Reads every entry of an open folder (taking ownership of fd); the entries sorted by name.
std::optional<std::vector<RawEntry>> readEntries(int fd, DIR*& dirOut, bool sorted) {
  // On success the stream owns fd and closedir releases both; on failure fd is still ours and has
  // to be closed here.
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return std::nullopt;
  }
  std::vector<RawEntry> out;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned char type = e->d_type;
    // Some file systems do not report a type, so the entry is examined itself. A symbolic link
    // then counts as a file, just as DT_LNK does below.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // cannot be examined
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    out.push_back({n, type == DT_DIR});
  }
  if (sorted)
    std::sort(out.begin(), out.end(), [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
  // The stream is handed over still open because walkAt needs its descriptor for openat and
  // sizeOf; the caller must close it.
  dirOut = d;
  return out;
}

// Takes ownership of fd. Each level keeps its folder open until its subfolders are done, so a walk
// uses one descriptor per level of depth.
void walkAt(int fd, std::string& rel, const WalkOptions& opts) {
  DIR* d = nullptr;
  auto entries = readEntries(fd, d, opts.sorted);
  if (!entries) return;
  const size_t base = rel.size();
  for (const auto& e : *entries) {
    // Cuts off the previous entry, including anything deeper levels appended: with base at "src",
    // "src/a.cpp" becomes "src/b.cpp".
    rel.resize(base);
    if (base) rel.push_back('/');
    rel.append(e.name);
    if (e.isDir) {
      if (opts.enter && !opts.enter(rel, e.name)) continue;
      // O_NOFOLLOW covers an entry replaced by a link after the listing was read; the open then
      // fails and the entry is skipped.
      int child = openat(dirfd(d), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      walkAt(child, rel, opts);
    } else if (opts.onFile) {
      std::string_view relView(rel);
      opts.onFile(WalkFile{relView, relView.substr(relView.size() - e.name.size()), dirfd(d)});
    }
  }
  rel.resize(base);
  closedir(d);
}

}  // namespace

std::optional<std::vector<FsEntry>> listFolder(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = nullptr;
  auto entries = readEntries(fd, d, true);
  if (!entries) return std::nullopt;
  closedir(d);
  std::vector<FsEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back({std::move(e.name), e.isDir});
  return out;
}

std::optional<int64_t> sizeOf(const WalkFile& f) {
  struct stat st;
  std::string name(f.name);
  if (fstatat(f.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void walkTree(const std::string& start, const WalkOptions& opts) {
  int fd = open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string rel;
  walkAt(fd, rel, opts);
}

std::string lowerExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) {
    // Non-ASCII letters need the full conversion, which starts again from the original text
    // instead of the partly lowered copy.
    if (static_cast<unsigned char>(c) >= 0x80) return util::toLower(name.substr(dot));
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The result points into buf, without a terminating zero, and lasts only as long as buf and its
// contents. Unlike lowerExt it lowers ASCII letters only: "main.CPP" gives ".cpp", and other bytes
// are copied unchanged.
std::string_view lowerExtInto(std::string_view name, char (&buf)[16]) {
  auto dot = name.rfind('.');
  // The length includes the dot, so an extension of exactly 16 bytes still fits.
  if (dot == std::string_view::npos || name.size() - dot > sizeof buf) return {};
  size_t n = 0;
  for (size_t i = dot; i < name.size(); ++i) {
    char c = name[i];
    buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(buf, n);
}

}  // namespace solvaren::workspace
