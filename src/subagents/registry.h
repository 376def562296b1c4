// The subagent registry: the active instances (registered, not yet completed) and the results of
// completed ones, lookups by full or short id, release of instances waiting for others,
// statistics, and the per-project history file of completed results
// (~/.solvaren/projects/<project folder name>/subagents_history.json, merged with what other
// writers put there since and written atomically).
//
// Locking: `mu` (reader-writer) guards both tables and the project folder. Operations that read
// or change an instance's status take the instance's lock while holding `mu`, never the other
// way round; the spawner's lock, when held, comes before `mu`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "subagents/subagent.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::subagents {

// The record of a finished run.
struct SubagentResult {
  std::string ID;                         // id
  std::string Type;                       // type
  std::string Task;                       // task, whole
  std::string Status;                     // status
  std::string Output;                     // output, whole
  std::string Error;                      // error: left out of JSON when empty
  std::vector<std::string> FilesChanged;  // files_changed: JSON null when empty
  int64_t TokensUsed = 0;                 // tokens_used
  util::Duration Duration{0};             // duration, in nanoseconds
  util::WallTime CompletedAt{};           // completed_at, RFC 3339 in local time
};

util::OrderedJson toJson(const SubagentResult& r);
// Lenient: missing keys and values of another kind count as absent; an error only when the
// value is not an object.
util::Result<SubagentResult> subagentResultFromJson(const util::Json& j);

struct TypeStats {
  int64_t Count = 0;
  int64_t Success = 0;
  int64_t Errors = 0;
  int64_t Tokens = 0;
};

struct RegistryStats {
  int64_t ActiveCount = 0;
  int64_t CompletedCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  int64_t CancelledCount = 0;
  int64_t TotalTokens = 0;
  std::map<std::string, int64_t> ByStatus;  // active instances only
  std::map<std::string, TypeStats> ByType;
};

class Registry {
 public:
  explicit Registry(std::string projectDir);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "subagent ID é obrigatório"; "subagent %s já existe" for an active id.
  util::Status Register(SubagentPtr instance);
  // The active instance with exactly this id, or nullptr.
  SubagentPtr Get(const std::string& id) const;
  // The one active instance whose id begins or ends with `text`. None for an empty text, and
  // none when several match: a short id that does not say which is not an answer.
  SubagentPtr GetByShortID(const std::string& text) const;
  std::vector<SubagentPtr> List() const;
  std::vector<SubagentPtr> ListByStatus(const SubagentStatus& status) const;
  // "subagent %s não encontrado" when no active instance has the id.
  util::Status Update(SubagentPtr instance);
  util::Status Remove(const std::string& id);
  // Records a result built from the instance (replacing one with the same id) and drops it from
  // the active table, whether or not it was active.
  void Complete(const Subagent& instance);
  std::optional<SubagentResult> GetResult(const std::string& id) const;
  // All results (in id order); at most `limit` when 0 < limit < their number.
  std::vector<SubagentResult> ListResults(int limit) const;
  // (active, results)
  std::pair<int64_t, int64_t> Count() const;
  std::map<std::string, int64_t> CountByStatus() const;
  int64_t TotalTokensUsed() const;
  // Every active instance: its cancel signal closed and its status "cancelled"; it stays active.
  void CancelAll();
  // Drops the results completed more than `age` ago.
  void Cleanup(util::Duration age);
  std::vector<SubagentPtr> GetWaitingFor(const std::string& id) const;
  // Removes `id` from every waiter's dependencies; a waiter left with none goes from "waiting"
  // to "pending".
  void NotifyComplete(const std::string& id);
  RegistryStats Stats() const;
  // A copy of the dependencies of the active instance `id` (empty when there is none), read
  // under the registry's lock.
  std::vector<std::string> DependsOf(const std::string& id) const;
  // The active instance `id`: its dependencies cleared and, when it is "waiting", "pending".
  void ReleaseWaiter(const std::string& id);

  // The history file: written from the results merged with those the file holds by then (others
  // of the project write it too; under a lock file beside it, the held result standing for an id
  // both have), atomically, 0644 (nothing without a home folder or a project folder name); read
  // into the results, keeping those already held (a missing file is no error; a parse error
  // keeps what was read before it). Both walk below ~/.solvaren without following a link: a
  // link, a FIFO or a folder at the file's place, or a file that cannot be read, is an error,
  // and a save leaves it as it is.
  util::Status Save() const;
  util::Status Load();
  // The history file's path; "" when it cannot be formed.
  std::string historyPath() const;

  // Another project folder: its history replaces the results held; active instances stay.
  void SetProjectDir(std::string projectDir);
  std::string projectDir() const;

 private:
  static std::string historyPathFor(const std::string& projectDir);
  util::Status loadLocked(const std::string& projectDir);

  mutable std::shared_mutex mu;
  std::map<std::string, SubagentPtr> Active;
  std::map<std::string, SubagentResult> Completed;
  std::string projectDir_;
};

}  // namespace solvaren::subagents
