#include "desktop/store.h"

#include "desktop/json_fields.h"
#include "util/files.h"

namespace solvaren::desktop {

util::OrderedJson toJson(const UIState& s) {
  util::OrderedJson j = util::OrderedJson::object();
  if (!s.ActiveProjectID.empty()) j["active_project_id"] = s.ActiveProjectID;
  if (!s.SelectedModel.empty()) j["selected_model"] = s.SelectedModel;
  if (s.ShowHiddenFiles) j["show_hidden_files"] = true;
  if (!s.Language.empty()) j["language"] = s.Language;
  return j;
}

util::OrderedJson toJson(const UserInfo& u) {
  util::OrderedJson j = util::OrderedJson::object();
  j["name"] = u.Name;
  j["organization"] = u.Organization;
  j["role"] = u.Role;
  return j;
}

namespace {

// Reads the known keys of an object; a key of another kind is a decoding error, as for any
// malformed document.
util::Result<UIState> uiStateFromJson(const util::Json& j) {
  UIState s;
  if (j.is_null()) return s;
  if (!j.is_object()) return util::failf("cannot decode UI state: want object, got {}", j.type_name());
  for (auto st : {readString(j, "active_project_id", s.ActiveProjectID),
                  readString(j, "selected_model", s.SelectedModel), readString(j, "language", s.Language),
                  readBool(j, "show_hidden_files", s.ShowHiddenFiles)})
    if (!st) return util::fail(st.error());
  return s;
}

util::Result<UserInfo> userInfoFromJson(const util::Json& j) {
  UserInfo u;
  if (j.is_null()) return u;
  if (!j.is_object()) return util::failf("cannot decode user info: want object, got {}", j.type_name());
  for (auto st : {readString(j, "name", u.Name), readString(j, "organization", u.Organization),
                  readString(j, "role", u.Role)})
    if (!st) return util::fail(st.error());
  return u;
}

util::Result<std::vector<std::string>> stringsFromJson(const util::Json& j) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return util::failf("cannot decode list: want array, got {}", j.type_name());
  for (const auto& e : j) {
    if (!e.is_string()) return util::failf("cannot decode list item: want string, got {}", e.type_name());
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Store::Store() : dir(util::desktopStateDir()) {}
Store::Store(std::string d) : dir(std::move(d)) {}

std::shared_ptr<Store> NewStore() { return std::make_shared<Store>(); }

std::string Store::ProjectsBaseDir() const { return util::joinPath(dir, "projects"); }

std::string Store::path(const char* file) const { return util::joinPath(dir, file); }

util::Result<std::string> Store::readLocked(const char* file) { return util::readFile(path(file)); }

util::Status Store::writeLocked(const char* file, const std::string& data) {
  if (auto st = util::mkdirAll(dir, util::kDirMode); !st) return st;
  return util::atomicWrite(path(file), data, util::kFileMode);
}

util::Result<std::vector<Project>> Store::Load() {
  std::string data;
  {
    std::lock_guard lk(mu);
    auto r = readLocked(kProjectsFile);
    if (!r) {
      if (r.error().is(util::ErrorCode::NotFound)) return std::vector<Project>{};
      return util::fail(r.error());
    }
    data = std::move(*r);
  }
  auto j = util::parseJson(data);
  if (!j) return util::fail(j.error());
  return projectsFromJson(*j);
}

util::Status Store::Save(const std::vector<Project>& projects) {
  std::string data = util::dumpJsonIndented(toJson(projects));
  std::lock_guard lk(mu);
  return writeLocked(kProjectsFile, data);
}

util::Result<UIState> Store::loadUIStateLocked() {
  auto r = readLocked(kUIStateFile);
  if (!r) {
    if (r.error().is(util::ErrorCode::NotFound)) return UIState{};
    return util::fail(r.error());
  }
  auto j = util::parseJson(*r);
  if (!j) return UIState{};
  auto s = uiStateFromJson(*j);
  if (!s) return UIState{};
  return s;
}

util::Result<UIState> Store::LoadUIState() {
  std::lock_guard lk(mu);
  return loadUIStateLocked();
}

util::Status Store::SaveUIState(const UIState& state) {
  std::string data = util::dumpJsonIndented(toJson(state));
  std::lock_guard lk(mu);
  return writeLocked(kUIStateFile, data);
}

util::Status Store::UpdateUIState(const std::function<void(UIState&)>& change) {
  std::lock_guard lk(mu);
  auto s = loadUIStateLocked();
  if (!s) return util::fail(s.error());
  change(*s);
  return writeLocked(kUIStateFile, util::dumpJsonIndented(toJson(*s)));
}

util::Result<UserInfo> Store::LoadUserInfo() {
  std::string data;
  {
    std::lock_guard lk(mu);
    auto r = readLocked(kUserInfoFile);
    if (!r) {
      if (r.error().is(util::ErrorCode::NotFound)) return UserInfo{};
      return util::fail(r.error());
    }
    data = std::move(*r);
  }
  auto j = util::parseJson(data);
  if (!j) return UserInfo{};
  auto u = userInfoFromJson(*j);
  if (!u) return UserInfo{};
  return u;
}

util::Status Store::SaveUserInfo(const UserInfo& info) {
  std::string data = util::dumpJsonIndented(toJson(info));
  std::lock_guard lk(mu);
  return writeLocked(kUserInfoFile, data);
}

util::Result<std::vector<std::string>> Store::loadListLocked(const char* file) {
  auto r = readLocked(file);
  if (!r) {
    if (r.error().is(util::ErrorCode::NotFound)) return std::vector<std::string>{};
    return util::fail(r.error());
  }
  auto j = util::parseJson(*r);
  if (!j) return std::vector<std::string>{};
  auto l = stringsFromJson(*j);
  if (!l) return std::vector<std::string>{};
  return l;
}

util::Status Store::saveListLocked(const char* file, const std::vector<std::string>& items) {
  return writeLocked(file, util::dumpJsonIndented(util::OrderedJson(items)));
}

util::Result<std::vector<std::string>> Store::LoadDisabledSkills() {
  std::lock_guard lk(mu);
  return loadListLocked(kDisabledSkillsFile);
}

util::Status Store::SaveDisabledSkills(const std::vector<std::string>& names) {
  std::lock_guard lk(mu);
  return saveListLocked(kDisabledSkillsFile, names);
}

util::Result<std::vector<std::string>> Store::LoadDisabledPlugins() {
  std::lock_guard lk(mu);
  return loadListLocked(kDisabledPluginsFile);
}

util::Status Store::SaveDisabledPlugins(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu);
  return saveListLocked(kDisabledPluginsFile, ids);
}

bool Store::IsPluginEnabled(const std::string& id) {
  auto l = LoadDisabledPlugins();
  if (!l) return true;
  for (const auto& d : *l)
    if (d == id) return false;
  return true;
}

}  // namespace solvaren::desktop
