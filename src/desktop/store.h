// The window's own state in ~/.solvaren-desktop: the project list, the UI state, the user's
// profile and the lists of disabled skills and plugins, each a small JSON file read anew on
// every call. Every file is written atomically (a crash leaves the old or the new file, never an
// empty or partial one). Errors come back as the file system or the JSON reader gives them.
// Nothing stored is lost to a bad part: entries and members that cannot be read are skipped with
// a log line, and a file that does not read back whole is kept aside before it is replaced.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/project.h"
#include "desktop/store_files.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

// ui-state.json; every key is left out when its value is empty or false.
struct UIState {
  std::string ActiveProjectID;   // active_project_id
  std::string SelectedModel;     // selected_model
  bool ShowHiddenFiles = false;  // show_hidden_files
  std::string Language;          // language: "pt" or "en"
};

// user-info.json
struct UserInfo {
  std::string Name;          // name
  std::string Organization;  // organization
  std::string Role;          // role: "dev" unlocks the developer commands
};

util::OrderedJson toJson(const UIState& s);
util::OrderedJson toJson(const UserInfo& u);

inline constexpr const char* kProjectsFile = "projects.json";
inline constexpr const char* kUIStateFile = "ui-state.json";
inline constexpr const char* kUserInfoFile = "user-info.json";
inline constexpr const char* kDisabledSkillsFile = "disabled-skills.json";
inline constexpr const char* kDisabledPluginsFile = "disabled-plugins.json";
inline constexpr const char* kFavoriteTemplatesFile = "favorite-templates.json";

class Store {
 public:
  // Over ~/.solvaren-desktop; nothing is created until the first save.
  Store();
  // Over another folder (tests), optionally with another clock.
  explicit Store(std::string dir, std::shared_ptr<util::Clock> clock = util::Clock::real());

  const std::string& Dir() const { return dir; }
  // The clock by which the window's stored records are stamped (also the project list's).
  const std::shared_ptr<util::Clock>& clock() const { return clk; }
  std::string ProjectsBaseDir() const;  // <dir>/projects

  // A missing file gives no projects; another read error or invalid JSON is an error.
  util::Result<std::vector<Project>> Load();
  util::Status Save(const std::vector<Project>& projects);

  // A missing file or invalid JSON gives an empty value; another read error is an error.
  util::Result<UIState> LoadUIState();
  util::Status SaveUIState(const UIState& state);
  // Loads the UI state, lets change() alter it and saves it, all under the store's lock, so
  // concurrent changes of different fields are all kept. A failed load saves nothing.
  util::Status UpdateUIState(const std::function<void(UIState&)>& change);

  util::Result<UserInfo> LoadUserInfo();
  util::Status SaveUserInfo(const UserInfo& info);

  util::Result<std::vector<std::string>> LoadDisabledSkills();
  util::Status SaveDisabledSkills(const std::vector<std::string>& names);
  util::Result<std::vector<std::string>> LoadDisabledPlugins();
  util::Status SaveDisabledPlugins(const std::vector<std::string>& ids);
  // True unless the id is in the disabled-plugins list (an unreadable list counts as empty).
  bool IsPluginEnabled(const std::string& id);
  // The favourite presentation templates, as template keys in the order the user chose them.
  util::Result<std::vector<std::string>> LoadFavoriteTemplates();
  util::Status SaveFavoriteTemplates(const std::vector<std::string>& keys);

 private:
  std::string path(const char* file) const;
  util::Result<std::string> readLocked(const char* file);  // NotFound when missing
  // Keeps a present file that does not read back whole (see store_files.h), then writes.
  util::Status writeLocked(const char* file, const std::string& data, const DocumentCheck& check);
  util::Result<UIState> loadUIStateLocked();
  util::Result<std::vector<std::string>> loadListLocked(const char* file);
  util::Status saveListLocked(const char* file, const std::vector<std::string>& items);

  std::string dir;
  std::shared_ptr<util::Clock> clk;
  std::mutex mu;
};

// NewStore(): the store over the user's desktop folder.
std::shared_ptr<Store> NewStore();

}  // namespace solvaren::desktop
