#include "desktop/file_tree_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "desktop/minimal_office.h"
#include "desktop/project_manager.h"
#include "files/common.h"
#include "platform/window/binding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/place.h"
#include "util/project_fs.h"
#include "util/writer.h"

namespace solvaren::desktop {

namespace {

// New text files: 0644 under the process's umask.
constexpr mode_t kTextFileMode = 0644;
// A new empty file from CreateFile: 0666 under the umask.
constexpr mode_t kEmptyFileMode = 0666;

util::Error sysError(const char* op, const std::string& path, int err) {
  return util::Error(fmt::format("{} {}: {}", op, path, util::errnoText(err)),
                     err == ENOENT ? util::ErrorCode::NotFound : util::ErrorCode::None);
}

util::Error alreadyExists(const std::string& rel) {
  return util::Error("already exists: " + rel, util::ErrorCode::Exists);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

util::OrderedJson toJson(const FileEntry& e) {
  util::OrderedJson j = util::OrderedJson::object();
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["is_dir"] = e.IsDir;
  j["size"] = e.Size;
  return j;
}

std::string ensureExt(const std::string& name, const std::string& ext) {
  if (lower(name).ends_with(lower(ext))) return name;
  return name + ext;
}

std::string typedFileName(const std::string& name, const std::string& type) {
  if (type == "markdown") return ensureExt(name, ".md");
  if (type == "docx") return ensureExt(name, ".docx");
  if (type == "pptx") return ensureExt(name, ".pptx");
  if (type == "xlsx") return ensureExt(name, ".xlsx");
  if (files::fileExt(name).empty()) return name + ".txt";
  return name;
}

FileTreeService::FileTreeService(AppCore& c, std::shared_ptr<ProjectManager> pm) : core(c), paths(std::move(pm)) {}

void FileTreeService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("CreateFile", this, &FileTreeService::CreateFile));
  methods.push_back(bindMethod("CreateFolder", this, &FileTreeService::CreateFolder));
  methods.push_back(bindMethod("CreateTypedFile", this, &FileTreeService::CreateTypedFile));
  methods.push_back(bindMethod("DeleteFile", this, &FileTreeService::DeleteFile));
  methods.push_back(bindMethod("ListFiles", this, &FileTreeService::ListFiles));
  methods.push_back(bindMethod("MoveFile", this, &FileTreeService::MoveFile));
}

util::Result<std::optional<std::vector<FileEntry>>> FileTreeService::ListFiles(const std::string& folder) {
  ProjectPaths::Refusal why{};
  auto p = paths.resolve(folder, &why);
  if (!p) {
    if (why == ProjectPaths::Refusal::Invalid) return util::fail(p.error());
    return std::nullopt;
  }
  // Through the project walk: a link anywhere on the way (the last part too) is refused, and a
  // FIFO or a device at the path is no folder, never opened.
  auto folderFd = util::openProjectFolder(p->root, p->rel, false);
  if (!folderFd) {
    if (folderFd.error().is(util::ErrorCode::NotFound)) return std::nullopt;
    return util::fail(folderFd.error());
  }
  int fd = ::fcntl(folderFd->get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return util::fail(sysError("open", p->full, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return util::fail(sysError("fdopendir", p->full, e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<FileEntry> out;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return util::fail(sysError("readdir", p->full, errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // "\" separates in a page path, so a name holding one has no path of its own: "x\..\keep.txt"
    // would name keep.txt, and deleting or moving the entry shown would touch another. Such an
    // entry is not offered to the page.
    if (name.find('\\') != std::string::npos) continue;
    struct stat st;
    // The entry itself: a link is listed as the link it is, not as what it points to.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry e;
    e.Name = name;
    e.Path = p->rel == "." ? name : p->rel + "/" + name;
    e.IsDir = S_ISDIR(st.st_mode);
    e.Size = e.IsDir ? 0 : static_cast<int64_t>(st.st_size);
    out.push_back(std::move(e));
  }
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.Name < b.Name;
  });
  return out;
}

util::Status FileTreeService::CreateFile(const std::string& path) {
  ProjectPaths::Refusal why{};
  auto p = paths.resolve(path, &why);
  if (!p) {
    if (why == ProjectPaths::Refusal::Invalid) return util::fail(p.error());
    return util::ok();
  }
  auto parent = openParent(*p, true);
  if (!parent) return util::fail(parent.error());
  // Put in place only where nothing is: an existing file (or a link, even a dangling one) is never
  // opened, let alone emptied.
  util::ReplaceOptions opts;
  opts.mode = kEmptyFileMode;
  opts.masked = true;
  opts.noReplace = true;
  auto made = util::replaceFileAt(parent->get(), util::dirName(p->full), util::baseName(p->rel),
                                  [](util::WriteSink&) { return util::ok(); }, opts);
  if (!made && made.error().is(util::ErrorCode::Exists)) return util::fail(alreadyExists(p->rel));
  return made;
}

util::Status FileTreeService::CreateFolder(const std::string& path) {
  ProjectPaths::Refusal why{};
  auto p = paths.resolve(path, &why);
  if (!p) {
    if (why == ProjectPaths::Refusal::Invalid) return util::fail(p.error());
    return util::ok();
  }
  auto made = util::openProjectFolder(p->root, p->rel, true);
  if (!made) return util::fail(made.error());
  return util::ok();
}

util::Status FileTreeService::CreateTypedFile(const std::string& name, const std::string& type) {
  if (!paths.activeRoot()) return util::fail("no active project");
  auto p = paths.resolve(typedFileName(name, type));
  if (!p) return util::fail(p.error());
  auto parent = openParent(*p, true);
  if (!parent) return util::fail(parent.error());
  // Named through the open folder: a link swapped in above it cannot lead the write elsewhere.
  const std::string target = inFolder(*parent, util::baseName(p->rel));
  util::Status made = util::ok();
  if (type == "docx") {
    made = createMinimalDocx(target);
  } else if (type == "xlsx") {
    made = createMinimalXlsx(target);
  } else if (type == "pptx") {
    made = createMinimalPptx(target);
  } else {
    std::string content = type == "markdown" ? "# " + name + "\n\n" : "";
    made = util::createAtomically(target, content, kTextFileMode, /*masked=*/true);
  }
  if (!made && made.error().is(util::ErrorCode::Exists)) return util::fail(alreadyExists(p->rel));
  return made;
}

util::Status FileTreeService::DeleteFile(const std::string& path) {
  auto p = paths.resolve(path);
  if (!p) return util::fail(p.error());
  if (p->rel == "." || lower(p->rel) == kProjectMarkerDir) {
    return util::fail("cannot delete project root or .solvaren");
  }
  // Through the project walk: a link in the middle of the path is refused, one at the end goes
  // itself, and a folder goes with everything in it without following a link inside.
  auto parent = openParent(*p, false);
  if (!parent) return util::fail(parent.error());
  struct stat st;
  if (::fstatat(parent->get(), util::baseName(p->rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return util::fail(sysError("lstat", p->full, errno));
  return util::removeProjectEntry(p->root, p->rel);
}

util::Status FileTreeService::MoveFile(const std::string& source, const std::string& targetFolder) {
  if (!paths.activeRoot()) return util::fail("no active project");
  auto src = paths.resolve(source);
  if (!src) return util::fail(src.error());
  auto dst = paths.resolve(targetFolder);
  if (!dst) return util::fail(dst.error());
  std::string base = util::baseName(src->full);
  std::string dest = util::joinPath(dst->full, base);
  std::string destRel = dst->rel == "." ? base : dst->rel + "/" + base;
  if (dest == src->full) return util::ok();
  if (dest.starts_with(src->full + "/")) return util::fail("cannot move folder into itself");
  // Both ends opened through the project walk: a link in the middle of either path is refused,
  // and the rename names the entries through those open folders.
  auto from = openParent(*src, false);
  if (!from) return util::fail(util::wrap("move failed", from.error()));
  auto into = util::openProjectFolder(dst->root, dst->rel == "." ? "" : dst->rel, false);
  if (!into) return util::fail(util::wrap("move failed", into.error()));
  auto moved = util::renameNoReplace(inFolder(*from, base), inFolder(*into, base));
  if (!moved) {
    if (moved.error().is(util::ErrorCode::Exists)) return util::fail(alreadyExists(destRel));
    return util::fail(util::wrap("move failed", moved.error()));
  }
  util::logf("[desktop] moved {} → {}", source, util::joinPath(targetFolder, base));
  return util::ok();
}

}  // namespace solvaren::desktop
