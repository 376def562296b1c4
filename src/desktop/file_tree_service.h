// FileTreeService: the page methods of the project's file tree: listing one folder, creating
// files (empty, typed, or a minimal office document) and folders, deleting and moving entries.
// Every path is the page's, resolved inside the active project (project_paths.h). Listing
// answers quietly without a project or for a path that leaves it (an empty listing); the others,
// the creates among them, fail with the reason: nothing made is never answered as made. Nothing
// of the user's is replaced: creating or moving onto an existing name fails with "already
// exists: <path>".
// Deleting a link removes the link, never what it points to. Every method opens its paths
// through the project walk (project_paths.h): a link anywhere in the middle of a path is
// refused ("<path> is a symbolic link"), so no call lists, creates, deletes or moves outside the
// project; a listing refuses a link at the last part as well.
// Lock: none; it keeps no state, and each call reads the active project once. Two calls on the
// same paths meet only in the file system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/project_paths.h"
#include "desktop/service.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

class ProjectManager;

struct FileEntry {
  std::string Name;   // name
  std::string Path;   // path: relative to the project folder, "/" separators
  bool IsDir = false; // is_dir
  int64_t Size = 0;   // size: bytes as the file system reports them, 0 for folders
};

util::OrderedJson toJson(const FileEntry& e);

// name with ext appended unless its lower-case form already ends with ext.
std::string ensureExt(const std::string& name, const std::string& ext);
// The file name CreateTypedFile writes for a name and a page type ("markdown", "docx", "xlsx",
// "pptx"; anything else is a text file, ".txt" added when the name has no extension).
std::string typedFileName(const std::string& name, const std::string& type);

class FileTreeService : public Service {
 public:
  FileTreeService(AppCore& core, std::shared_ptr<ProjectManager> pm);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  // The folder's entries, folders first, each group by name in byte order; none (null for the
  // page) when empty, without a project, for a refused path or a folder that does not exist.
  util::Result<std::optional<std::vector<FileEntry>>> ListFiles(const std::string& folder);
  // An empty file (missing parent folders made): "no active project", "path traversal not
  // allowed", "already exists: <path>".
  util::Status CreateFile(const std::string& path);
  // The folder with its missing parents; an existing folder is no error. "no active project",
  // "path traversal not allowed".
  util::Status CreateFolder(const std::string& path);
  // "no active project", "path traversal not allowed", "already exists: <path>".
  util::Status CreateTypedFile(const std::string& name, const std::string& type);
  // "cannot delete project root or .solvaren" for the project folder and its .solvaren (in any
  // letter case); a folder goes with everything inside it.
  util::Status DeleteFile(const std::string& path);
  // Moves the entry into the target folder under its own name: "cannot move folder into itself",
  // "already exists: <path>", "move failed: <reason>"; moving onto itself does nothing.
  util::Status MoveFile(const std::string& source, const std::string& targetFolder);

 private:
  AppCore& core;
  ProjectPaths paths;
};

}  // namespace solvaren::desktop
