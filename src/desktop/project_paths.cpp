/*
 * Maps a path sent by the page to a location in the active project. cleanPagePath works on the
 * text alone, resolve joins its result to the project's folder, and place goes on to follow links
 * on the disk. openParent and inFolder serve callers that work through an open folder instead of a
 * full path.
 */
#include "desktop/project_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/project_manager.h"
#include "util/files.h"
#include "util/place.h"

namespace solvaren::desktop {

std::optional<std::string> cleanPagePath(std::string_view pagePath) {
  std::string p(pagePath);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Cleaned as a rooted path when it starts with a separator, so "/../x" stays inside as "x";
  // the root is then dropped and the rest is taken relative to the project.
  std::string cleaned = util::cleanPath(p);
  // "/" consists of separators only and becomes ".", the project folder; "/a/../b" is cleaned to
  // "/b" and becomes "b".
  size_t lead = cleaned.find_first_not_of('/');
  cleaned = lead == std::string::npos ? "." : cleaned.substr(lead);
  if (cleaned.starts_with("..")) return std::nullopt;
  return cleaned;
}

std::optional<std::string> ProjectPaths::activeRoot() const {
  if (!pm) return std::nullopt;
  auto active = pm->GetActive();
  if (!active) return std::nullopt;
  return active->Path;
}

util::Result<ProjectPath> ProjectPaths::resolve(std::string_view pagePath, Refusal* why) const {
  auto refuse = [&](Refusal r, const char* text) {
    if (why) *why = r;
    return util::fail(text);
  };
  auto root = activeRoot();
  if (!root) return refuse(Refusal::NoProject, "no active project");
  // System calls stop at the first NUL, so the path opened would be shorter than the one checked.
  if (pagePath.find('\0') != std::string_view::npos) return refuse(Refusal::Invalid, "invalid path: NUL byte");
  auto rel = cleanPagePath(pagePath);
  if (!rel) return refuse(Refusal::Traversal, "path traversal not allowed");
  ProjectPath out;
  out.root = *root;
  out.rel = *rel;
  out.full = *rel == "." ? util::cleanPath(*root) : util::joinPath(*root, *rel);
  return out;
}

util::Result<util::DirFd> openParent(const ProjectPath& p, bool create) {
  // For "a/b.txt" the parent is "a"; for "b.txt" it is ".", which the project walk is given as an
  // empty path.
  std::string parent = util::dirName(p.rel);
  return util::openProjectFolder(p.root, parent == "." ? "" : parent, create);
}

std::string inFolder(const util::DirFd& folder, std::string_view name) {
  // The path leads through the descriptor, so folder must stay open for as long as the path is
  // used.
  return fmt::format("/proc/self/fd/{}/{}", folder.get(), name);
}

util::Result<ProjectPath> ProjectPaths::place(std::string_view pagePath, util::FinalLink final) const {
  auto p = resolve(pagePath);
  if (!p) return util::fail(p.error());
  // The root's own links are followed first, so that the prefix cut off below is the real one.
  auto root = util::resolvePlace(p->root, "/", util::FinalLink::Follow);
  if (!root) return util::fail(root.error());
  auto where = util::resolveBeneath(*root, p->rel, final);
  if (!where) return util::fail(where.error());
  ProjectPath out;
  out.root = *root;
  out.full = *where;
  // The extra 1 skips the separator: root "/srv/demo" has 9 characters, so "/srv/demo/a" is cut at
  // 10 and gives "a". The root "/" is itself the separator, so there only 1 is dropped.
  out.rel = out.full == out.root ? "." : out.full.substr(out.root == "/" ? 1 : out.root.size() + 1);
  return out;
}

util::Result<std::string> ProjectPaths::resolveFilePath(std::string_view pagePath) const {
  auto p = resolve(pagePath);
  if (!p) return util::fail(p.error());
  return p->full;
}

}  // namespace solvaren::desktop
