// The Manager: the one object through which the rest of the system uses subagents. It builds and
// wires the registry, the spawner (with its own loader), a definition loader of its own, the
// lifecycle manager, the orchestrator of execution plans (with a messenger of its own), the
// messenger and the delegator; runs a subagent synchronously for the engine's Task tool
// (ExecuteInline: spawn under the limits, run the native-tool loop with a configuration or the
// text-protocol loop without one, record the result, charge the tokens) or in the background
// under the lifecycle (ExecuteAsync), renders the reports, and passes other requests on to the
// part that serves them.
//
// The manager has no lock for its work: each part has its own (spawner before registry before
// instance). `mu` guards only the project folder and the manager's own loader, which a project
// switch replaces. Several ExecuteInline calls may run at once, each on its caller's task. Held
// by shared ownership (NewManager): background work (supervisors, workers, plan runs) holds it
// and so keeps it alive until that work ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "subagents/delegator.h"
#include "subagents/executor.h"
#include "subagents/fast_executor.h"
#include "subagents/lifecycle.h"
#include "subagents/loader.h"
#include "subagents/messenger.h"
#include "subagents/orchestrator.h"
#include "subagents/registry.h"
#include "subagents/spawner.h"
#include "subagents/subagent.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::config {
struct Config;
}
namespace solvaren::llm {
class Client;
}
namespace solvaren::tools {
class Registry;
}

namespace solvaren::subagents {

// What an inline run hands back: the result (absent when the spawn was refused) and the run's
// error (absent on success). A failed run carries both.
struct InlineOutcome {
  std::optional<SubagentResult> result;
  std::optional<util::Error> error;
  bool ok() const { return !error.has_value(); }
};

// What ExecuteAsync hands back: the instance's id and the channel that delivers its one result
// and is then closed.
struct AsyncRun {
  std::string id;
  util::ChannelPtr<SubagentResult> results;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager.
  Manager(std::string projectDir, std::optional<SpawnerLimits> limits, std::shared_ptr<llm::Client> client,
          std::shared_ptr<tools::Registry> toolRegistry, std::shared_ptr<EventReporter> reporter,
          std::shared_ptr<const config::Config> cfg, ClearCall clear, FitHistory fit = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Spawns the type for the task, marks it running, runs it to its end under ctx (the native
  // loop with a configuration), records it as "completed" or "error" and charges its tokens.
  // A refused spawn: no result and "spawn failed: %w". The time limit and cancellation come
  // from ctx alone; a run they end is recorded as "error".
  InlineOutcome ExecuteInline(const util::Context& ctx, const std::string& type, const std::string& task);
  // A native-tool loop over the manager's folder, client, configuration, registry, reporter and
  // clearing step.
  FastExecutor NewFastExec() const;
  // A text-protocol loop over the manager's folder, client, registry, reporter and clearing step.
  Executor NewExecutor() const;
  // Spawns the type for the task and starts it under the lifecycle with the text-protocol loop,
  // whatever the configuration; "spawn failed: %w", "start failed: %w". The channel delivers one
  // result and is closed; the tokens are charged once.
  util::Result<AsyncRun> ExecuteAsync(const std::string& type, const std::string& task);

  // The active instance (full id, then short id) started under the lifecycle with `worker`;
  // "subagent não encontrado: %s".
  util::Status Start(const std::string& id, WorkerFunc worker);
  util::Status Pause(const std::string& id);
  util::Status Resume(const std::string& id);
  util::Status Cancel(const std::string& id);
  util::Status Kill(const std::string& id);
  util::Result<SubagentStatusInfo> GetStatus(const std::string& id) const;

  PlanPtr CreatePlan(const std::string& task);
  util::Status ExecutePlan(const util::Context& ctx, const std::string& planID);
  // The delegator's AutoDelegate.
  util::Result<DelegationOutcome> Delegate(const util::Context& ctx, const std::string& task);
  // The messenger's Send, without data.
  Message SendMessage(const std::string& from, const std::string& to, const MessageType& type,
                      const std::string& content);

  std::shared_ptr<LifecycleManager> Lifecycle() const { return lifecycle; }
  std::shared_ptr<class Orchestrator> Orchestrator() const { return orchestrator; }
  std::shared_ptr<class Messenger> Messenger() const { return messenger; }
  std::shared_ptr<class Delegator> Delegator() const { return delegator; }

  // Reports as ready-made Portuguese text.
  std::string FormatList() const;
  std::string FormatStatus(const std::string& id) const;
  std::string FormatMetrics() const;
  std::string FormatCost() const;

  // The spawner's Spawn with the task and the options applied in order.
  util::Result<SubagentPtr> Spawn(const std::string& type, const std::string& task,
                                  const std::vector<SpawnOption>& options = {});
  // The active instance by full id, else by short id; nullptr when none.
  SubagentPtr Get(const std::string& id) const;
  std::vector<SubagentPtr> List() const;
  // The definitions of the manager's loader, in no fixed order.
  std::vector<SubagentPtr> ListTypes() const;
  // The timeout in seconds of the type's definition as loaded when the manager was built (or
  // switched project); 0 when there is none.
  int64_t GetTypeTimeout(const std::string& type) const;
  RegistryStats Stats() const;
  Spawner::BudgetStatus CostStatus() const;
  util::Result<std::vector<SubagentPtr>> Compete(const std::string& task, const std::vector<std::string>& models);
  // The manager's loader's CreateSubagent.
  util::Status Create(const std::string& name, const std::string& description, const std::string& mode);
  std::shared_ptr<Spawner> GetSpawner() const { return spawner; }
  std::shared_ptr<Registry> GetRegistry() const { return registry; }

  // Every active subagent cancelled, then the history saved (a save error is ignored).
  void Shutdown();

  // Makes `projectDir` the folder children work in: its definitions and its history from now on.
  // Active subagents, the concurrency limit and the token budget carry over. Nothing happens
  // when it is already the folder.
  void SetProjectDir(const std::string& projectDir);
  std::string ProjectDir() const;

 private:
  const std::shared_ptr<Registry> registry;
  const std::shared_ptr<Spawner> spawner;
  const std::shared_ptr<LifecycleManager> lifecycle;
  const std::shared_ptr<class Messenger> messenger;
  // Set once by NewManager, before the manager is handed out; read only afterwards.
  std::shared_ptr<class Orchestrator> orchestrator;
  std::shared_ptr<class Delegator> delegator;
  friend std::shared_ptr<Manager> NewManager(std::string, std::optional<SpawnerLimits>, std::shared_ptr<llm::Client>,
                                             std::shared_ptr<tools::Registry>, std::shared_ptr<EventReporter>,
                                             std::shared_ptr<const config::Config>, ClearCall, FitHistory);
  mutable std::mutex mu;  // projectDir and loader
  std::shared_ptr<Loader> loader;
  std::string projectDir;
  const std::shared_ptr<llm::Client> client;
  const std::shared_ptr<const config::Config> cfg;
  const std::shared_ptr<tools::Registry> toolRegistry;
  const std::shared_ptr<EventReporter> events;
  const ClearCall clear;
  const FitHistory fit;
};

// Builds a manager: registry, spawner, lifecycle, messenger, the manager's loader filled, the
// project's history read (an error is ignored), then the orchestrator (with a messenger of its
// own) and the delegator with its default rules. Absent limits: 5 subagents and 256000 tokens; an absent reporter drops
// every report; a configuration selects the native-tool loop for inline runs (without
// one they use the text-protocol loop). `clear` is the
// parent's clearing step for the children's tool calls; without one every call is refused.
// `fit` keeps each child's requests within the model's context (both loops call it before
// every request).
std::shared_ptr<Manager> NewManager(std::string projectDir, std::optional<SpawnerLimits> limits,
                                    std::shared_ptr<llm::Client> client, std::shared_ptr<tools::Registry> toolRegistry,
                                    std::shared_ptr<EventReporter> reporter,
                                    std::shared_ptr<const config::Config> cfg = nullptr, ClearCall clear = {},
                                    FitHistory fit = {});

}  // namespace solvaren::subagents
