// ProjectManager: the window's list of projects and the id of the active one, kept in the
// desktop store (projects.json and ui-state.json). Projects made in the window live in
// <desktop folder>/projects/<slug>. Times are read from the store's clock. One lock serialises
// every operation; it is never held while the engine or a window service is called.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/project.h"
#include "desktop/store.h"
#include "util/error.h"

namespace solvaren::desktop {

// The folder inside a project that marks it as the engine's workspace.
inline constexpr const char* kProjectMarkerDir = ".solvaren";

// The window's slug rule: trimmed, lower-cased, every run of characters other than ASCII a-z
// and 0-9 replaced by one "-", hyphens trimmed from both ends ("My Project!" → "my-project").
std::string slugify(const std::string& name);
// True when path/.solvaren is a folder.
bool hasSolvarenDir(const std::string& path);

class ProjectManager {
 public:
  explicit ProjectManager(std::shared_ptr<Store> store);

  // The list in the order projects were added, every has_workspace refreshed from the disk.
  std::vector<Project> List();
  // A new folder under the projects folder and its project, made active by nobody.
  // "invalid project name" for a name without slug or one naming a path. When the list cannot be
  // saved, nothing of the project stays: it is not listed and the folder made for it is removed.
  util::Result<Project> Create(const std::string& name);
  // Takes back a project Create made, for a creation that failed further on: out of the list
  // (saved) and its folder removed with whatever was written into it since. The first failure
  // is returned; what could be undone is undone.
  util::Status Withdraw(const Project& p);
  // A project over an existing folder ("path does not exist: %s", "path is not a directory: %s").
  // When the list cannot be saved the project is not listed.
  util::Result<Project> AddExisting(const std::string& name, const std::string& path);
  // "project not found: %s"
  util::Result<Project> Get(const std::string& id);
  // Removes the project from the list (its folder stays on disk; the active id is kept). When
  // the list cannot be saved the project stays listed.
  util::Status Delete(const std::string& id);
  // Makes id active (even an unknown one): its last_opened_at stamped, the list saved and the UI
  // state's active id saved. Only once both are saved does it become active here; when either
  // fails nothing changes here and the error is returned (the next start opens what it opened).
  util::Status SetActive(const std::string& id);
  // Puts back the active id a switch that did not go through had replaced: saved as SetActive
  // saves it, and active here even when that save fails (logged: the next start opens the
  // other one).
  void ReturnTo(const std::string& id);
  std::optional<Project> GetActive();
  std::string GetActiveID();

 private:
  std::shared_ptr<Store> store;
  std::mutex mu;
  std::vector<Project> projects;
  std::string activeID;
};

// NewProjectManager(store): loads the list (a load error leaves it empty) and restores the
// active id from the UI state when it names a listed project.
std::shared_ptr<ProjectManager> NewProjectManager(std::shared_ptr<Store> store);

}  // namespace solvaren::desktop
