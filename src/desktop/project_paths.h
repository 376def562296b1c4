// Paths the page names inside the active project. The page writes them relative to the project
// folder with "/" or "\" as separators; they are cleaned lexically (repeated separators
// collapsed, "." dropped, ".." resolved against the names before it) and refused when what is
// left begins with "..", so no page path leaves the project. A leading separator does not make
// a path absolute: "/etc/passwd" is etc/passwd inside the project. Links are not looked at by
// resolve; every method that touches the file system opens a resolved path through the project
// walk (openParent below, util/project_fs.h), which refuses a link anywhere between the project
// folder and the entry: a link in the middle of a path never leads a call outside.
// Lock: none; the active project is read from the project manager once per resolve.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/place.h"
#include "util/project_fs.h"

namespace solvaren::desktop {

class ProjectManager;

// The page's path cleaned, with "/" separators and "." for the project folder itself; none when
// the cleaned path begins with "..".
std::optional<std::string> cleanPagePath(std::string_view pagePath);

// One page path inside the active project.
struct ProjectPath {
  std::string root;  // the project folder
  std::string rel;   // cleanPagePath of the page's path
  std::string full;  // root joined with rel
};

// The folder that holds p's entry, opened through the project walk from p.root (created with its
// parents when create is set). Errors: "<path> is a symbolic link", "<path> is not a folder",
// "open <path>: <reason>" (NotFound when missing).
util::Result<util::DirFd> openParent(const ProjectPath& p, bool create);
// A path naming name inside the open folder (/proc/self/fd/<fd>/<name>), for the calls that take
// a path: what lies between the project folder and the folder is not looked up again.
std::string inFolder(const util::DirFd& folder, std::string_view name);

class ProjectPaths {
 public:
  enum class Refusal { NoProject, Traversal, Invalid };

  explicit ProjectPaths(std::shared_ptr<ProjectManager> pm) : pm(std::move(pm)) {}

  // The active project's folder; none when the active id is empty or names no listed project.
  std::optional<std::string> activeRoot() const;
  // Errors: "no active project", "path traversal not allowed", and "invalid path: NUL byte"
  // for a path the file system cannot name. why (when given) tells which.
  util::Result<ProjectPath> resolve(std::string_view pagePath, Refusal* why = nullptr) const;
  // The full path of resolve.
  util::Result<std::string> resolveFilePath(std::string_view pagePath) const;
  // The page's path judged as the place it leads to: resolved beneath the active project (a link
  // inside it followed, "lnk/.." the parent of lnk's target), refused when it leads out ("<path>
  // leads outside the project, to <place>", ErrorCode::Outside). root is the project folder's
  // real place and full the place (no link in either), for the readers a service runs under a
  // util::ConfinementScope of root, which then open exactly that place.
  util::Result<ProjectPath> place(std::string_view pagePath, util::FinalLink final = util::FinalLink::Follow) const;

 private:
  std::shared_ptr<ProjectManager> pm;
};

}  // namespace solvaren::desktop
