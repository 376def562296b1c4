#include "subagents/registry.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "util/file_lock.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/project_fs.h"
#include "util/log.h"

namespace solvaren::subagents {

namespace {

constexpr const char* kHistoryFile = "subagents_history.json";
// A history holds whole outputs; one past this is not read (nor replaced by a save).
constexpr size_t kMaxHistoryBytes = size_t{256} << 20;
// How long a save waits for another writer of the same history.
constexpr auto kHistoryLockWait = std::chrono::seconds(10);

// The history file as the program's folder and the path below it, which is walked without
// following any link (util/project_fs.h).
struct HistoryPlace {
  std::string root;  // <home>/.solvaren
  std::string rel;   // projects/<project folder name>/subagents_history.json
  std::string path() const { return util::joinPath(root, rel); }
};

std::optional<HistoryPlace> historyPlace(const std::string& projectDir) {
  const std::string home = util::homeDir();
  if (home.empty()) return std::nullopt;
  // The cleaned folder's last name; a root or an empty folder names no project.
  const std::string base = util::baseName(util::cleanPath(projectDir.empty() ? "." : util::absPath(projectDir)));
  if (base.empty() || base == "/" || base == "." || base == "..") return std::nullopt;
  return HistoryPlace{util::joinPath(home, ".solvaren"), util::joinPath("projects", base, kHistoryFile)};
}

// The history file's text; none when there is no file. Anything else there (a link, whatever it
// leads to; a FIFO; a folder), a file this user may not read and one past the bound are errors:
// what such an entry holds is never read, and a save never replaces it.
util::Result<std::optional<std::string>> readHistory(const HistoryPlace& place) {
  auto text = util::readProjectFile(place.root, place.rel, kMaxHistoryBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().is(util::ErrorCode::NotFound)) return std::optional<std::string>();
  return util::fail(text.error());
}

// The results a history text holds, added to `into` (replacing those with the same id). A text
// that is not a JSON object adds nothing (JSON null is no error); a member that is not a result
// is left out and the first one named, the others still added.
util::Status parseHistory(const std::string& text, std::map<std::string, SubagentResult>& into) {
  auto doc = util::parseJson(text);
  if (!doc) return util::fail(doc.error());
  if (doc->is_null()) return util::ok();
  if (!doc->is_object()) return util::fail("subagents history: not a JSON object");
  std::string bad;
  for (const auto& [id, value] : doc->items()) {
    auto r = subagentResultFromJson(value);
    if (!r) {
      if (bad.empty()) bad = id;
      continue;
    }
    into[id] = std::move(*r);
  }
  if (!bad.empty()) return util::failf("subagents history: entry {} is not a result", util::quote(bad));
  return util::ok();
}

SubagentResult resultOf(const Subagent& s) {
  SubagentResult r;
  r.ID = s.ID;
  r.Type = s.Type;
  r.Task = s.Task;
  r.Status = s.GetStatus();
  r.Output = s.Output();
  r.Error = s.Error();
  r.FilesChanged = s.FilesChanged();
  r.TokensUsed = s.TokensUsed();
  r.Duration = s.Duration();
  r.CompletedAt = now();
  return r;
}

bool dependsOn(const Subagent& s, const std::string& id) {
  return std::find(s.DependsOn.begin(), s.DependsOn.end(), id) != s.DependsOn.end();
}

}  // namespace

util::OrderedJson toJson(const SubagentResult& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = r.ID;
  j["type"] = r.Type;
  j["task"] = r.Task;
  j["status"] = r.Status;
  j["output"] = r.Output;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.FilesChanged.empty()) j["files_changed"] = nullptr;
  else j["files_changed"] = r.FilesChanged;
  j["tokens_used"] = r.TokensUsed;
  j["duration"] = static_cast<int64_t>(r.Duration.count());
  j["completed_at"] = util::rfc3339Nano(r.CompletedAt);
  return j;
}

util::Result<SubagentResult> subagentResultFromJson(const util::Json& j) {
  if (!j.is_object()) return util::fail("not an object");
  SubagentResult r;
  r.ID = util::jsonStringOr(j, "id", "");
  r.Type = util::jsonStringOr(j, "type", "");
  r.Task = util::jsonStringOr(j, "task", "");
  r.Status = util::jsonStringOr(j, "status", "");
  r.Output = util::jsonStringOr(j, "output", "");
  r.Error = util::jsonStringOr(j, "error", "");
  if (auto it = j.find("files_changed"); it != j.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string()) r.FilesChanged.push_back(f.get<std::string>());
  r.TokensUsed = util::jsonInt(j, "tokens_used").value_or(0);
  r.Duration = util::Duration(util::jsonInt(j, "duration").value_or(0));
  if (auto t = util::jsonString(j, "completed_at")) {
    util::WallTime parsed{};
    if (util::parseRfc3339(*t, parsed)) r.CompletedAt = parsed;
  }
  return r;
}

Registry::Registry(std::string projectDir) : projectDir_(std::move(projectDir)) {}

util::Status Registry::Register(SubagentPtr instance) {
  if (!instance || instance->ID.empty()) return util::fail("subagent ID é obrigatório");
  std::unique_lock lk(mu);
  if (Active.contains(instance->ID)) return util::failf("subagent {} já existe", instance->ID);
  Active[instance->ID] = std::move(instance);
  return util::ok();
}

SubagentPtr Registry::Get(const std::string& id) const {
  std::shared_lock lk(mu);
  auto it = Active.find(id);
  return it == Active.end() ? nullptr : it->second;
}

SubagentPtr Registry::GetByShortID(const std::string& text) const {
  if (text.empty()) return nullptr;
  std::shared_lock lk(mu);
  SubagentPtr found;
  for (const auto& [id, s] : Active) {
    if (!id.starts_with(text) && !id.ends_with(text)) continue;
    if (found) return nullptr;
    found = s;
  }
  return found;
}

std::vector<SubagentPtr> Registry::List() const {
  std::shared_lock lk(mu);
  std::vector<SubagentPtr> out;
  for (const auto& [id, s] : Active) out.push_back(s);
  return out;
}

std::vector<SubagentPtr> Registry::ListByStatus(const SubagentStatus& status) const {
  std::shared_lock lk(mu);
  std::vector<SubagentPtr> out;
  for (const auto& [id, s] : Active)
    if (s->GetStatus() == status) out.push_back(s);
  return out;
}

util::Status Registry::Update(SubagentPtr instance) {
  if (!instance) return util::fail("subagent ID é obrigatório");
  std::unique_lock lk(mu);
  auto it = Active.find(instance->ID);
  if (it == Active.end()) return util::failf("subagent {} não encontrado", instance->ID);
  it->second = std::move(instance);
  return util::ok();
}

util::Status Registry::Remove(const std::string& id) {
  std::unique_lock lk(mu);
  if (Active.erase(id) == 0) return util::failf("subagent {} não encontrado", id);
  return util::ok();
}

void Registry::Complete(const Subagent& instance) {
  std::unique_lock lk(mu);
  Completed[instance.ID] = resultOf(instance);
  Active.erase(instance.ID);
}

std::optional<SubagentResult> Registry::GetResult(const std::string& id) const {
  std::shared_lock lk(mu);
  auto it = Completed.find(id);
  if (it == Completed.end()) return std::nullopt;
  return it->second;
}

std::vector<SubagentResult> Registry::ListResults(int limit) const {
  std::shared_lock lk(mu);
  std::vector<SubagentResult> out;
  for (const auto& [id, r] : Completed) {
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
    out.push_back(r);
  }
  return out;
}

std::pair<int64_t, int64_t> Registry::Count() const {
  std::shared_lock lk(mu);
  return {static_cast<int64_t>(Active.size()), static_cast<int64_t>(Completed.size())};
}

std::map<std::string, int64_t> Registry::CountByStatus() const {
  std::shared_lock lk(mu);
  std::map<std::string, int64_t> out;
  for (const auto& [id, s] : Active) ++out[s->GetStatus()];
  return out;
}

int64_t Registry::TotalTokensUsed() const {
  std::shared_lock lk(mu);
  int64_t total = 0;
  for (const auto& [id, s] : Active) total += s->TokensUsed();
  for (const auto& [id, r] : Completed) total += r.TokensUsed;
  return total;
}

void Registry::CancelAll() {
  std::unique_lock lk(mu);
  for (const auto& [id, s] : Active) {
    s->Cancel();
    s->SetStatus(kStatusCancelled);
  }
}

void Registry::Cleanup(util::Duration age) {
  const util::WallTime cutoff = now() - std::chrono::duration_cast<util::WallClock::duration>(age);
  std::unique_lock lk(mu);
  std::erase_if(Completed, [&](const auto& kv) { return kv.second.CompletedAt < cutoff; });
}

std::vector<SubagentPtr> Registry::GetWaitingFor(const std::string& id) const {
  std::shared_lock lk(mu);
  std::vector<SubagentPtr> out;
  for (const auto& [sid, s] : Active)
    if (dependsOn(*s, id)) out.push_back(s);
  return out;
}

void Registry::NotifyComplete(const std::string& id) {
  std::unique_lock lk(mu);
  for (const auto& [sid, s] : Active) {
    if (!dependsOn(*s, id)) continue;
    std::erase(s->DependsOn, id);
    if (s->DependsOn.empty() && s->GetStatus() == kStatusWaiting) s->SetStatus(kStatusPending);
  }
}

std::vector<std::string> Registry::DependsOf(const std::string& id) const {
  std::shared_lock lk(mu);
  auto it = Active.find(id);
  return it == Active.end() ? std::vector<std::string>{} : it->second->DependsOn;
}

void Registry::ReleaseWaiter(const std::string& id) {
  std::unique_lock lk(mu);
  auto it = Active.find(id);
  if (it == Active.end()) return;
  it->second->DependsOn.clear();
  if (it->second->GetStatus() == kStatusWaiting) it->second->SetStatus(kStatusPending);
}

RegistryStats Registry::Stats() const {
  std::shared_lock lk(mu);
  RegistryStats st;
  st.ActiveCount = static_cast<int64_t>(Active.size());
  st.CompletedCount = static_cast<int64_t>(Completed.size());
  for (const auto& [id, s] : Active) {
    const int64_t tokens = s->TokensUsed();
    ++st.ByStatus[s->GetStatus()];
    st.TotalTokens += tokens;
    auto& t = st.ByType[s->Type];
    ++t.Count;
    t.Tokens += tokens;
  }
  for (const auto& [id, r] : Completed) {
    st.TotalTokens += r.TokensUsed;
    if (r.Status == kStatusCompleted) ++st.SuccessCount;
    else if (r.Status == kStatusError) ++st.ErrorCount;
    else if (r.Status == kStatusCancelled) ++st.CancelledCount;
    auto& t = st.ByType[r.Type];
    ++t.Count;
    t.Tokens += r.TokensUsed;
    if (r.Status == kStatusCompleted) ++t.Success;
    else ++t.Errors;
  }
  return st;
}

std::string Registry::historyPathFor(const std::string& projectDir) {
  const auto place = historyPlace(projectDir);
  return place ? place->path() : "";
}

std::string Registry::historyPath() const {
  std::shared_lock lk(mu);
  return historyPathFor(projectDir_);
}

util::Status Registry::Save() const {
  std::shared_lock lk(mu);
  const auto place = historyPlace(projectDir_);
  if (!place) return util::ok();
  if (auto st = util::mkdirAll(place->root, util::kDirMode); !st) return st;
  if (auto folder = util::openProjectFolder(place->root, util::dirName(place->rel), true); !folder)
    return util::fail(folder.error());
  // Other registries of the project write the same file (another console, the plan run of another
  // command): under the lock every writer takes, the results the file holds by now are kept beside
  // this registry's own, which stand for an id both hold.
  auto lock = util::FileLock::acquire(place->root, place->rel + ".lock", util::FileLock::Mode::Exclusive, kHistoryLockWait);
  if (!lock) return util::fail(lock.error());
  auto onDisk = readHistory(*place);
  if (!onDisk) return util::fail(onDisk.error());
  std::map<std::string, SubagentResult> merged;
  if (*onDisk)
    util::ignoreResult(parseHistory(**onDisk, merged), "a text that is no history has nothing to keep");
  for (const auto& [id, r] : Completed) merged[id] = r;
  util::OrderedJson doc = util::OrderedJson::object();
  for (const auto& [id, r] : merged) doc[id] = toJson(r);  // the table keeps ids in order
  return util::writeProjectFile(place->root, place->rel, util::dumpJsonIndented(doc), util::kFileMode);
}

util::Status Registry::loadLocked(const std::string& projectDir) {
  const auto place = historyPlace(projectDir);
  if (!place) return util::ok();
  auto text = readHistory(*place);
  if (!text) return util::fail(text.error());
  if (!*text) return util::ok();
  // The good entries are kept; the first bad one is named.
  return parseHistory(**text, Completed);
}

util::Status Registry::Load() {
  std::unique_lock lk(mu);
  return loadLocked(projectDir_);
}

void Registry::SetProjectDir(std::string projectDir) {
  std::unique_lock lk(mu);
  if (projectDir == projectDir_) return;
  projectDir_ = std::move(projectDir);
  Completed.clear();
  if (auto loaded = loadLocked(projectDir_); !loaded)  // as at construction
    util::logf("[subagents] the run history could not be read: {}", loaded.error().message);
}

std::string Registry::projectDir() const {
  std::shared_lock lk(mu);
  return projectDir_;
}

}  // namespace solvaren::subagents
