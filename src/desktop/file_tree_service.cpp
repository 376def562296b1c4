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

// Removes name in the folder dirfd and, when it is a folder, everything inside it. Nothing is
// followed: a link met anywhere is removed as a link, and a folder is opened only as the folder
// it is (O_NOFOLLOW), so an entry swapped for a link meanwhile cannot lead the removal outside.
util::Status removeTreeAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return util::ok();
  int err = errno;
  if (err == ENOENT) return util::ok();
  if (err != EISDIR && err != EPERM) return util::fail(sysError("unlinkat", shown, err));
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return util::fail(sysError("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return util::fail(sysError("fdopendir", shown, e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  util::Status first = util::ok();
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0 && first) first = util::fail(sysError("readdir", shown, errno));
      break;
    }
    std::string child = ent->d_name;
    if (child == "." || child == "..") continue;
    // Removing while reading is safe for readdir; the folder is read to its end once.
    if (auto s = removeTreeAt(::dirfd(d), child, shown + "/" + child); !s && first) first = s;
  }
  guard.reset();
  if (!first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return util::fail(sysError("unlinkat", shown, errno));
  }
  return util::ok();
}

util::Status removeTree(const std::string& full) {
  std::string dir = util::dirName(full);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return util::fail(sysError("open", dir, errno));
  auto s = removeTreeAt(dfd, util::baseName(full), full);
  ::close(dfd);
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
  // O_DIRECTORY: a FIFO or a device at the path is refused, never opened.
  int fd = ::open(p->full.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return util::fail(sysError("open", p->full, errno));
  }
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
  if (auto s = util::mkdirAll(util::dirName(p->full), util::kDirMode); !s) return s;
  // Exclusive: an existing file (or a link, even a dangling one) is never opened, let alone emptied.
  int fd = ::open(p->full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, kEmptyFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return util::fail(alreadyExists(p->rel));
    return util::fail(sysError("open", p->full, errno));
  }
  ::close(fd);
  return util::ok();
}

util::Status FileTreeService::CreateFolder(const std::string& path) {
  ProjectPaths::Refusal why{};
  auto p = paths.resolve(path, &why);
  if (!p) {
    if (why == ProjectPaths::Refusal::Invalid) return util::fail(p.error());
    return util::ok();
  }
  return util::mkdirAll(p->full, util::kDirMode);
}

util::Status FileTreeService::CreateTypedFile(const std::string& name, const std::string& type) {
  if (!paths.activeRoot()) return util::fail("no active project");
  auto p = paths.resolve(typedFileName(name, type));
  if (!p) return util::fail(p.error());
  if (auto s = util::mkdirAll(util::dirName(p->full), util::kDirMode); !s) return s;
  util::Status made = util::ok();
  if (type == "docx") {
    made = createMinimalDocx(p->full);
  } else if (type == "xlsx") {
    made = createMinimalXlsx(p->full);
  } else if (type == "pptx") {
    made = createMinimalPptx(p->full);
  } else {
    std::string content = type == "markdown" ? "# " + name + "\n\n" : "";
    made = util::createAtomically(p->full, content, kTextFileMode, /*masked=*/true);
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
  struct stat st;
  if (::lstat(p->full.c_str(), &st) != 0) return util::fail(sysError("lstat", p->full, errno));
  if (S_ISDIR(st.st_mode)) return removeTree(p->full);
  if (::unlink(p->full.c_str()) != 0) return util::fail(sysError("remove", p->full, errno));
  return util::ok();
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
  auto moved = util::renameNoReplace(src->full, dest);
  if (!moved) {
    if (moved.error().is(util::ErrorCode::Exists)) return util::fail(alreadyExists(destRel));
    return util::fail(util::wrap("move failed", moved.error()));
  }
  util::logf("[desktop] moved {} → {}", source, util::joinPath(targetFolder, base));
  return util::ok();
}

}  // namespace solvaren::desktop
