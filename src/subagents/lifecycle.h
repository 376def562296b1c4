// The lifecycle manager: runs a registered subagent in the background under a supervisor, lets
// others pause, resume, cancel or kill it, releases subagents that wait for others, and reads a
// status record of any subagent, live or finished. It does not know how a subagent works: the
// caller of Start passes the worker.
//
// Start returns at once. Each started subagent has two background tasks (util/background.h):
// the supervisor, the only reader of the pause, resume and result slots, and the worker. Both
// hold this manager, its registry and spawner, and the instance by shared ownership. The
// supervisor waits for the first of: a pause request, the cancel signal, the time-out and the
// worker's result; while paused, for the first of the time-out, the cancel signal and a resume
// request. A result that arrives during a pause waits until Resume.
//
// Locking: none of its own. Status, progress and actions go through the instance's lock, results
// through the registry's. Pause, Resume, Cancel, Kill, GetStatus, CheckDependencies and
// ShutdownAll never wait for a supervisor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "subagents/registry.h"
#include "subagents/spawner.h"
#include "subagents/subagent.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::subagents {

// Does the subagent's work under the given context; no error means the task is done. Writes the
// output, tokens and files into the instance itself.
using WorkerFunc = std::function<util::Status(const util::Context& ctx, Subagent& instance)>;

struct SubagentStatusInfo {
  std::string ID;
  std::string Type;
  std::string Mode;
  std::string Status;
  int64_t Progress = 0;
  std::string Task;
  std::string Output;
  std::string Error;
  util::WallTime StartedAt{};
  util::Duration Duration{0};
  int64_t TokensUsed = 0;
  std::vector<std::string> FilesChanged;
  std::vector<SubagentAction> Actions;
  std::vector<std::string> DependsOn;
  bool IsCompleted = false;
};

class LifecycleManager : public std::enable_shared_from_this<LifecycleManager> {
 public:
  LifecycleManager(std::shared_ptr<Registry> registry, std::shared_ptr<Spawner> spawner);

  using OnComplete = std::function<void(Subagent&)>;
  using OnError = std::function<void(Subagent&, const util::Error&)>;
  using OnProgress = std::function<void(Subagent&, int)>;
  // Replaces all three; onProgress is kept and never called.
  void SetCallbacks(OnComplete onComplete, OnError onError, OnProgress onProgress);

  // Needs the status "pending" ("subagent aguardando dependências" for "waiting", else
  // "subagent não está pendente (status=%s)"); sets "spawning", starts the supervisor and
  // returns. The run's context ends after the instance's Timeout seconds (none when 0 or less)
  // or when the process shuts its background work down.
  util::Status Start(const SubagentPtr& instance, WorkerFunc worker);
  // "subagent não encontrado: %s"; "subagent não está rodando" / "subagent não está pausado".
  util::Status Pause(const std::string& id);
  util::Status Resume(const std::string& id);
  // "subagent não encontrado: %s"; "subagent já finalizado" for a final status. Closes the
  // cancel signal, sets "cancelled" and records the result.
  util::Status Cancel(const std::string& id);
  // Whatever the status: cancel signal closed, "cancelled", removed without a result.
  util::Status Kill(const std::string& id);
  // Start for every active "pending" instance; errors ignored.
  void StartPending(const WorkerFunc& worker);
  // Releases waiters whose dependencies all completed; fails (with "dependência %s falhou") a
  // waiter one of whose dependencies was recorded with another status.
  void CheckDependencies();
  // Drops results completed more than 24 hours ago.
  void Cleanup();
  // Every active instance cancelled; they stay active.
  void ShutdownAll();
  // An active instance (full or short id) or a recorded result (exact id);
  // "subagent não encontrado: %s" otherwise.
  util::Result<SubagentStatusInfo> GetStatus(const std::string& id) const;

 private:
  SubagentPtr find(const std::string& id) const;
  // The supervisor's wait; the error the run ended with, none on success.
  util::Status executeWithLifecycle(const util::Context& ctx, const SubagentPtr& instance, WorkerFunc worker);
  void handleComplete(Subagent& instance);
  void handleError(Subagent& instance, const util::Error& err);

  const std::shared_ptr<Registry> registry;
  const std::shared_ptr<Spawner> spawner;
  mutable std::mutex callbacksMu;  // guards the three callbacks only
  OnComplete onComplete;
  OnError onError;
  OnProgress onProgress;
};

}  // namespace solvaren::subagents
