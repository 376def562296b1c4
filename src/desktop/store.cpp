/*
 * Encodes the window's state as JSON and keeps it in small files in one folder. A load runs from
 * the file's text through parseJson to a lenient decoder, which fills in what it can and notes the
 * rest in a Skipped list. A save encodes the value, and writeLocked then runs the same decoder
 * over the present file before replacing it. One mutex covers the access to all these files; the
 * methods ending in Locked don't take it, so their callers must hold it. A project list that can't
 * be decoded fails its load, while the other files fall back to empty values.
 */
#include "desktop/store.h"

#include <fmt/format.h>

#include "desktop/json_fields.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::desktop {

// A state with only Language "pt" set encodes as {"language": "pt"}, and a default state as an
// empty object. A false flag and an absent one therefore look alike in the file.
util::OrderedJson toJson(const UIState& s) {
  util::OrderedJson j = util::OrderedJson::object();
  if (!s.ActiveProjectID.empty()) j["active_project_id"] = s.ActiveProjectID;
  if (!s.SelectedModel.empty()) j["selected_model"] = s.SelectedModel;
  if (s.ShowHiddenFiles) j["show_hidden_files"] = true;
  if (!s.Language.empty()) j["language"] = s.Language;
  return j;
}

// Unlike the UI state, all three keys are written even when empty, so a blank profile still has
// its full shape on disk.
util::OrderedJson toJson(const UserInfo& u) {
  util::OrderedJson j = util::OrderedJson::object();
  j["name"] = u.Name;
  j["organization"] = u.Organization;
  j["role"] = u.Role;
  return j;
}

namespace {

// One member of an object as stored: a member of the wrong kind is skipped and noted.
void member(util::Status st, const char* key, Skipped& skipped) {
  // The failure ends here as a note, so the decoder goes on to the next member instead of giving
  // up on the object.
  if (!st) skipped.push_back(fmt::format("member {}: {}", key, st.error().message));
}

// The known members of the UI state; a member of the wrong kind is skipped and noted.
util::Result<UIState> uiStateFromJson(const util::Json& j, Skipped& skipped) {
  UIState s;
  // A bare null counts as an empty state with nothing skipped, so the check before a save also
  // finds such a file whole and keeps no copy.
  if (j.is_null()) return s;
  // Any other kind is an error, not a skipped part: the loader then falls back to defaults, and
  // the next save first moves the file aside.
  if (!j.is_object()) return util::failf("cannot decode UI state: want object, got {}", j.type_name());
  // A new field needs a line here as well as in toJson; keys that are not read here are not noted
  // as skipped.
  member(readString(j, "active_project_id", s.ActiveProjectID), "active_project_id", skipped);
  member(readString(j, "selected_model", s.SelectedModel), "selected_model", skipped);
  member(readString(j, "language", s.Language), "language", skipped);
  member(readBool(j, "show_hidden_files", s.ShowHiddenFiles), "show_hidden_files", skipped);
  return s;
}

// Follows the same rules as the UI state's decoder: null gives an empty profile, any other
// non-object fails, and a bad role still leaves the name and organization usable.
util::Result<UserInfo> userInfoFromJson(const util::Json& j, Skipped& skipped) {
  UserInfo u;
  if (j.is_null()) return u;
  if (!j.is_object()) return util::failf("cannot decode user info: want object, got {}", j.type_name());
  member(readString(j, "name", u.Name), "name", skipped);
  member(readString(j, "organization", u.Organization), "organization", skipped);
  member(readString(j, "role", u.Role), "role", skipped);
  return u;
}

// Keeps the order and any duplicates. For ["a", 7, "b"] the result is "a", "b" with one note for
// index 1; the index is the place in the stored array, not in the result.
util::Result<std::vector<std::string>> stringsFromJson(const util::Json& j, Skipped& skipped) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return util::failf("cannot decode list: want array, got {}", j.type_name());
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_string()) {
      skipped.push_back(fmt::format("entry at index {}: want string, got {}", i, j[i].type_name()));
      continue;
    }
    out.push_back(j[i].get<std::string>());
  }
  return out;
}

// Adapts a lenient decoder into the check of a stored file before it is replaced.
template <typename Decode>
DocumentCheck checkWith(Decode decode) {
  // The decoder is captured by value because the returned function outlives this call. The decoded
  // value itself is dropped: only the error or the notes matter, and an empty list of notes means
  // the document is whole.
  return [decode](const util::Json& j) -> util::Result<Skipped> {
    Skipped skipped;
    auto v = decode(j, skipped);
    if (!v) return util::fail(v.error());
    return skipped;
  };
}

// Built once, on the first call, and then shared by reference. projectsFromJson takes its notes
// through a pointer, hence the lambda; the decoders below fit checkWith as they are.
const DocumentCheck& projectsCheck() {
  static const DocumentCheck c = checkWith([](const util::Json& j, Skipped& sk) { return projectsFromJson(j, &sk); });
  return c;
}
const DocumentCheck& uiStateCheck() {
  static const DocumentCheck c = checkWith(uiStateFromJson);
  return c;
}
const DocumentCheck& userInfoCheck() {
  static const DocumentCheck c = checkWith(userInfoFromJson);
  return c;
}
// One check serves all three list files, since each is an array of strings.
const DocumentCheck& listCheck() {
  static const DocumentCheck c = checkWith(stringsFromJson);
  return c;
}

void logUnreadable(const char* file, const util::Error& err) {
  util::logf("[desktop] {} cannot be read: {}", file, err.message);
}

}  // namespace

Store::Store() : dir(util::desktopStateDir()), clk(util::Clock::real()) {}
Store::Store(std::string d, std::shared_ptr<util::Clock> c) : dir(std::move(d)), clk(std::move(c)) {}

std::shared_ptr<Store> NewStore() { return std::make_shared<Store>(); }

std::string Store::ProjectsBaseDir() const { return util::joinPath(dir, "projects"); }

std::string Store::path(const char* file) const { return util::joinPath(dir, file); }

util::Result<std::string> Store::readLocked(const char* file) { return util::readFile(path(file)); }

util::Status Store::writeLocked(const char* file, const std::string& data, const DocumentCheck& check) {
  // Before the first save the folder may not exist, and the new file needs it.
  if (auto st = util::mkdirAll(dir, util::kDirMode); !st) return st;
  // What the present file holds and the new one would not is kept first.
  if (auto st = keepAsideIfNotWhole(path(file), check, *clk); !st) return st;
  // Reached only when the present file is missing, whole or already moved aside. If keeping it
  // failed, the method has returned and that file still stands.
  return util::atomicWrite(path(file), data, util::kFileMode);
}

util::Result<std::vector<Project>> Store::Load() {
  std::string data;
  {
    // The lock covers only the read; parsing and logging work on a private copy of the text, so
    // they don't hold up other calls.
    std::lock_guard lk(mu);
    auto r = readLocked(kProjectsFile);
    if (!r) {
      if (r.error().is(util::ErrorCode::NotFound)) return std::vector<Project>{};
      return util::fail(r.error());
    }
    data = std::move(*r);
  }
  auto j = util::parseJson(data);
  if (!j) {
    logUnreadable(kProjectsFile, j.error());
    return util::fail(j.error());
  }
  Skipped skipped;
  auto projects = projectsFromJson(*j, &skipped);
  // Logged here, then returned as the error at the end, so the caller can tell a broken list from
  // an empty one.
  if (!projects) logUnreadable(kProjectsFile, projects.error());
  logSkipped(kProjectsFile, skipped);
  return projects;
}

util::Status Store::Save(const std::vector<Project>& projects) {
  // Encoding needs no lock, so it is done before taking it.
  std::string data = util::dumpJsonIndented(toJson(projects));
  std::lock_guard lk(mu);
  return writeLocked(kProjectsFile, data, projectsCheck());
}

// Text that is not JSON and a document of the wrong kind both end as the default state; only a
// read error other than NotFound reaches the caller. UpdateUIState then applies its change to
// defaults, and writeLocked keeps the bad file aside before writing.
util::Result<UIState> Store::loadUIStateLocked() {
  auto r = readLocked(kUIStateFile);
  if (!r) {
    if (r.error().is(util::ErrorCode::NotFound)) return UIState{};
    return util::fail(r.error());
  }
  auto j = util::parseJson(*r);
  if (!j) {
    logUnreadable(kUIStateFile, j.error());
    return UIState{};
  }
  Skipped skipped;
  auto s = uiStateFromJson(*j, skipped);
  if (!s) {
    logUnreadable(kUIStateFile, s.error());
    return UIState{};
  }
  logSkipped(kUIStateFile, skipped);
  return s;
}

util::Result<UIState> Store::LoadUIState() {
  std::lock_guard lk(mu);
  return loadUIStateLocked();
}

util::Status Store::SaveUIState(const UIState& state) {
  std::string data = util::dumpJsonIndented(toJson(state));
  std::lock_guard lk(mu);
  return writeLocked(kUIStateFile, data, uiStateCheck());
}

util::Status Store::UpdateUIState(const std::function<void(UIState&)>& change) {
  // Held from the load to the write. The mutex is not recursive, so change() must not call back
  // into this store's loading or saving methods: it would deadlock.
  std::lock_guard lk(mu);
  auto s = loadUIStateLocked();
  if (!s) return util::fail(s.error());
  change(*s);
  return writeLocked(kUIStateFile, util::dumpJsonIndented(toJson(*s)), uiStateCheck());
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
  if (!j) {
    logUnreadable(kUserInfoFile, j.error());
    // A broken profile gives an empty one here, where Load would fail; the log line is its only
    // trace for the caller.
    return UserInfo{};
  }
  Skipped skipped;
  auto u = userInfoFromJson(*j, skipped);
  if (!u) {
    logUnreadable(kUserInfoFile, u.error());
    return UserInfo{};
  }
  logSkipped(kUserInfoFile, skipped);
  return u;
}

util::Status Store::SaveUserInfo(const UserInfo& info) {
  std::string data = util::dumpJsonIndented(toJson(info));
  std::lock_guard lk(mu);
  return writeLocked(kUserInfoFile, data, userInfoCheck());
}

// Shared by the three lists; the file name both picks the file and labels its log lines. As with
// the UI state, undecodable content gives an empty list and only a real read error fails.
util::Result<std::vector<std::string>> Store::loadListLocked(const char* file) {
  auto r = readLocked(file);
  if (!r) {
    if (r.error().is(util::ErrorCode::NotFound)) return std::vector<std::string>{};
    return util::fail(r.error());
  }
  auto j = util::parseJson(*r);
  if (!j) {
    logUnreadable(file, j.error());
    return std::vector<std::string>{};
  }
  Skipped skipped;
  auto l = stringsFromJson(*j, skipped);
  if (!l) {
    logUnreadable(file, l.error());
    return std::vector<std::string>{};
  }
  logSkipped(file, skipped);
  return l;
}

// Writes the items in the order given, duplicates included. An empty vector is stored as an empty
// array; the file is not removed.
util::Status Store::saveListLocked(const char* file, const std::vector<std::string>& items) {
  return writeLocked(file, util::dumpJsonIndented(util::OrderedJson(items)), listCheck());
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

util::Result<std::vector<std::string>> Store::LoadFavoriteTemplates() {
  std::lock_guard lk(mu);
  return loadListLocked(kFavoriteTemplatesFile);
}

util::Status Store::SaveFavoriteTemplates(const std::vector<std::string>& keys) {
  std::lock_guard lk(mu);
  return saveListLocked(kFavoriteTemplatesFile, keys);
}

bool Store::IsPluginEnabled(const std::string& id) {
  // No lock is taken here because LoadDisabledPlugins takes it; locking in both would deadlock.
  // The list is read from disk on each call.
  auto l = LoadDisabledPlugins();
  if (!l) return true;
  for (const auto& d : *l)
    if (d == id) return false;
  return true;
}

}  // namespace solvaren::desktop
