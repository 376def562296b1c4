/*
 * Holds the project list and the active id in memory and writes changes through to the store.
 * Create, AddExisting, Withdraw and Delete edit the list in place and undo that edit when the save
 * fails, while SetActive prepares a copy and swaps it in at the end. The public methods take mu
 * themselves and a std::mutex is not recursive, so none of them may be called with it held.
 * Records are handed out as copies, so a caller's change to one never reaches the list.
 */
#include "desktop/project_manager.h"

#include <sys/stat.h>

#include <algorithm>

#include "desktop/uuid.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/project_fs.h"
#include "util/strings.h"

namespace solvaren::desktop {

namespace {

// Anything at all at the path, a dangling link included.
bool anythingAt(const std::string& path) {
  // lstat examines the link itself; stat would follow it and report a dangling one as missing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A project folder Create made for a project that is not listed after all: nothing of it
// stays. (Create made it: nothing was at its path before.)
void removeMadeFolder(const std::string& dir) {
  if (auto st = util::removeTree(dir); !st) util::logf("[desktop] {}", st.error().message);
}

}  // namespace

// A hyphen is only noted when a character is dropped and written when the next kept one arrives,
// so a run gives one hyphen and a run at either end gives none. "A & B!" becomes "a-b": the three
// characters in the middle set the flag once, and the final "!" leaves it pending. A name with no
// ASCII letter or digit gives an empty slug, which Create refuses.
std::string slugify(const std::string& name) {
  std::string lower = util::toLower(util::trimSpace(name));
  std::string out;
  bool pendingHyphen = false;
  for (unsigned char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      pendingHyphen = true;
      continue;
    }
    if (pendingHyphen && !out.empty()) out += '-';
    pendingHyphen = false;
    out += static_cast<char>(c);
  }
  return out;
}

bool hasSolvarenDir(const std::string& path) { return util::isDir(util::joinPath(path, kProjectMarkerDir)); }

ProjectManager::ProjectManager(std::shared_ptr<Store> s) : store(std::move(s)) {
  if (auto loaded = store->Load()) projects = std::move(*loaded);
  // Needs the list loaded above: a saved id is taken over only when a listed project carries it.
  if (auto ui = store->LoadUIState(); ui && !ui->ActiveProjectID.empty()) {
    for (const auto& p : projects)
      if (p.ID == ui->ActiveProjectID) activeID = p.ID;
  }
  // The saved flag may be out of date, so the folder on disk decides.
  for (auto& p : projects) p.HasWorkspace = hasSolvarenDir(p.Path);
}

std::shared_ptr<ProjectManager> NewProjectManager(std::shared_ptr<Store> store) {
  return std::make_shared<ProjectManager>(std::move(store));
}

std::vector<Project> ProjectManager::List() {
  std::lock_guard lk(mu);
  // This writes to the shared records, so the lock is needed even for a listing.
  for (auto& p : projects) p.HasWorkspace = hasSolvarenDir(p.Path);
  return projects;
}

util::Result<Project> ProjectManager::Create(const std::string& name) {
  // The name is shown, the slug names the folder. A name that spells a path is refused outright
  // rather than quietly turned into some other folder's name.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return util::fail("invalid project name");
  std::string slug = slugify(name);
  if (slug.empty()) return util::fail("invalid project name");

  // Held from the look at the folder to the save, so two calls with the same name cannot both find
  // the slug free.
  std::lock_guard lk(mu);
  const std::string base = store->ProjectsBaseDir();
  std::string dir = util::joinPath(base, slug);
  if (anythingAt(dir)) {
    // The plain slug is taken, so the first eight characters of a fresh UUID are appended, as in
    // "demo-1a2b3c4d". Only the folder gets the suffix; the name shown stays as typed.
    auto suffix = newUUID();
    if (!suffix) return util::fail(util::wrap("failed to create project directory", suffix.error()));
    dir = util::joinPath(base, slug + "-" + suffix->substr(0, 8));
  }
  // The slug alphabet cannot leave the projects folder; keep it that way whatever changes.
  if (util::dirName(dir) != util::cleanPath(base)) return util::fail("invalid project name");
  // Drawn before the folder is made, so a failure here leaves nothing on disk to remove.
  auto id = newUUID();
  if (!id) return util::fail(id.error());
  if (auto st = util::mkdirAll(dir, util::kDirMode); !st)
    return util::fail(util::wrap("failed to create project directory", st.error()));

  Project p;
  p.ID = *id;
  p.Name = name;
  p.Path = dir;
  p.CreatedAt = util::unixSeconds(store->clock()->now());
  p.HasWorkspace = false;
  projects.push_back(p);
  if (auto st = store->Save(projects); !st) {
    // The lock is still held, so the last entry is the one pushed above.
    projects.pop_back();
    removeMadeFolder(dir);
    return util::fail(st.error());
  }
  return p;
}

// Works by id, and a project that is no longer listed is no error: its folder is still removed.
// The removal runs after the lock is released, so deleting a large tree does not hold up the other
// methods.
util::Status ProjectManager::Withdraw(const Project& made) {
  util::Status first = util::ok();
  {
    std::lock_guard lk(mu);
    auto it = std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.ID == made.ID; });
    if (it != projects.end()) {
      Project kept = *it;
      // erase returns the position of the element that followed, so inserting there restores the
      // order: with B erased from A, B, C it points at C, and B goes back in before it. Delete
      // relies on the same.
      auto at = projects.erase(it);
      if (auto st = store->Save(projects); !st) {
        projects.insert(at, std::move(kept));  // still listed on disk: listed here too
        first = st;
      }
    }
  }
  // A status is true while it holds no error, so a failed removal is returned only when the save
  // did not fail before it.
  if (auto st = util::removeTree(made.Path); !st && first) first = st;
  return first;
}

util::Result<Project> ProjectManager::AddExisting(const std::string& name, const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder is accepted, and the path is stored as given rather
  // than resolved.
  if (::stat(path.c_str(), &st) != 0) return util::failf("path does not exist: {}", path);
  if (!S_ISDIR(st.st_mode)) return util::failf("path is not a directory: {}", path);
  auto id = newUUID();
  if (!id) return util::fail(id.error());

  std::lock_guard lk(mu);
  Project p;
  p.ID = *id;
  p.Name = name;
  p.Path = path;
  p.CreatedAt = util::unixSeconds(store->clock()->now());
  p.HasWorkspace = hasSolvarenDir(path);
  projects.push_back(p);
  if (auto s = store->Save(projects); !s) {
    projects.pop_back();
    return util::fail(s.error());
  }
  return p;
}

util::Result<Project> ProjectManager::Get(const std::string& id) {
  std::lock_guard lk(mu);
  for (const auto& p : projects)
    if (p.ID == id) return p;
  return util::failf("project not found: {}", id);
}

util::Status ProjectManager::Delete(const std::string& id) {
  std::lock_guard lk(mu);
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    if (it->ID != id) continue;
    Project kept = *it;
    auto at = projects.erase(it);
    if (auto st = store->Save(projects); !st) {
      projects.insert(at, std::move(kept));
      return st;
    }
    return util::ok();
  }
  return util::failf("project not found: {}", id);
}

util::Status ProjectManager::SetActive(const std::string& id) {
  std::lock_guard lk(mu);
  // Memory stays untouched until both writes have succeeded. An id that matches no project stamps
  // nothing but is still saved as the active one.
  std::vector<Project> next = projects;
  for (auto& p : next) {
    if (p.ID != id) continue;
    p.LastOpenedAt = util::unixSeconds(store->clock()->now());
    break;
  }
  if (auto st = store->Save(next); !st) return st;
  if (auto st = store->UpdateUIState([&](UIState& s) { s.ActiveProjectID = id; }); !st) return st;
  projects = std::move(next);
  activeID = id;
  return util::ok();
}

void ProjectManager::ReturnTo(const std::string& id) {
  // SetActive takes mu itself, so the lock below may be taken only after it has returned. The id
  // may be empty, when no project was active before.
  if (auto st = SetActive(id); !st) {
    util::logf("[desktop] the active project could not be saved back: {}", st.error().message);
    std::lock_guard lk(mu);
    activeID = id;
  }
}

std::optional<Project> ProjectManager::GetActive() {
  std::lock_guard lk(mu);
  if (activeID.empty()) return std::nullopt;
  // Delete keeps activeID, so it can name a project that is gone; the answer is then none,
  // although GetActiveID still returns the id.
  for (const auto& p : projects)
    if (p.ID == activeID) return p;
  return std::nullopt;
}

std::string ProjectManager::GetActiveID() {
  std::lock_guard lk(mu);
  return activeID;
}

}  // namespace solvaren::desktop
