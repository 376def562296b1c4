/*
 * Ties the subagent parts together and runs subagents through them. Both ways of running begin
 * with Spawn: ExecuteInline then works on the caller's thread and does the recording and charging
 * itself, while ExecuteAsync hands a worker to the lifecycle and delivers the result through a
 * channel. Most other methods pass straight to one part. The folder and the loader are the state
 * that a project switch replaces, so they are read and written under mu, which is taken before any
 * lock inside the parts.
 */
#include "subagents/manager.h"

#include <fmt/format.h>

#include "llm/client.h"
#include "tools/registry.h"
#include "util/log.h"

namespace solvaren::subagents {

namespace {

// The table is filled before the pointer is handed over, so no reader meets a half-loaded loader.
std::shared_ptr<Loader> loadedLoader(const std::string& projectDir) {
  auto l = std::make_shared<Loader>(projectDir);
  l->LoadAll();
  return l;
}

}  // namespace

// Members are initialised in the header's order, not this list's. registry must precede spawner
// and lifecycle, which receive it, and loader must precede projectDir, whose initialiser moves
// projectDir_ away; declared after it, loader would read a moved-from string.
Manager::Manager(std::string projectDir_, std::optional<SpawnerLimits> limits, std::shared_ptr<llm::Client> client_,
                 std::shared_ptr<tools::Registry> toolRegistry_, std::shared_ptr<EventReporter> reporter,
                 std::shared_ptr<const config::Config> cfg_, ClearCall clear_, FitHistory fit_)
    : registry(std::make_shared<Registry>(projectDir_)),
      spawner(std::make_shared<Spawner>(projectDir_, registry, limits)),
      lifecycle(std::make_shared<LifecycleManager>(registry, spawner)),
      messenger(std::make_shared<subagents::Messenger>()),
      loader(loadedLoader(projectDir_)),
      projectDir(std::move(projectDir_)),
      client(std::move(client_)),
      cfg(std::move(cfg_)),
      toolRegistry(std::move(toolRegistry_)),
      events(orNullReporter(std::move(reporter))),
      clear(std::move(clear_)),
      fit(std::move(fit_)) {
  // A missing history leaves the results empty; a damaged one is said in the log.
  if (auto loaded = registry->Load(); !loaded)
    util::logf("[subagents] the run history could not be read: {}", loaded.error().message);
}

std::shared_ptr<Manager> NewManager(std::string projectDir, std::optional<SpawnerLimits> limits,
                                    std::shared_ptr<llm::Client> client, std::shared_ptr<tools::Registry> toolRegistry,
                                    std::shared_ptr<EventReporter> reporter, std::shared_ptr<const config::Config> cfg,
                                    ClearCall clear, FitHistory fit) {
  // Construction has two stages because the orchestrator and the delegator take a shared pointer
  // to the manager, which exists only once make_shared has returned. The orchestrator comes first,
  // as the delegator receives it.
  auto m = std::make_shared<Manager>(std::move(projectDir), limits, std::move(client), std::move(toolRegistry),
                                     std::move(reporter), std::move(cfg), std::move(clear), std::move(fit));
  // The orchestrator's messenger is its own: its messages never reach Messenger().
  m->orchestrator = std::make_shared<subagents::Orchestrator>(m, std::make_shared<subagents::Messenger>());
  m->delegator = std::make_shared<subagents::Delegator>(m, m->orchestrator);
  m->delegator->loadDefaultRules();
  return m;
}

// ProjectDir() locks mu, which is not recursive, so neither factory may be called with mu held.
// The folder is read at this moment; a later switch affects executors built afterwards.
Executor Manager::NewExecutor() const { return Executor(ProjectDir(), client, toolRegistry, events, clear, fit); }

FastExecutor Manager::NewFastExec() const {
  return FastExecutor(ProjectDir(), client, cfg, toolRegistry, events, clear, fit);
}

// Bypasses the lifecycle, so the status changes, the registry entry and the token charge that it
// would handle are done here.
InlineOutcome Manager::ExecuteInline(const util::Context& ctx, const std::string& type, const std::string& task) {
  InlineOutcome out;
  auto spawned = Spawn(type, task);
  if (!spawned) {
    out.error = util::wrap("spawn failed", spawned.error());
    return out;
  }
  // The reference stays valid to the end because spawned holds a share of the instance, even after
  // the registry has completed it.
  Subagent& s = **spawned;
  s.SetStatus(kStatusRunning);
  // Set before the run, since the duration below is measured from it.
  s.SetStartedAt(now());

  util::Status run = cfg ? NewFastExec().Execute(ctx, s) : NewExecutor().Execute(ctx, s);

  SubagentResult r;
  r.ID = s.ID;
  r.Type = s.Type;
  r.Task = s.Task;
  // Read whether or not the run succeeded, so a failed run still reports its output, changed files
  // and tokens so far.
  r.Output = s.Output();
  r.FilesChanged = s.FilesChanged();
  r.TokensUsed = s.TokensUsed();
  // One reading of the clock serves both fields, so CompletedAt minus Duration gives the start
  // time.
  const util::WallTime end = now();
  r.Duration = std::chrono::duration_cast<util::Duration>(end - s.StartedAt());
  r.CompletedAt = end;
  if (!run) {
    s.SetStatus(kStatusError);
    s.SetError(run.error().message);
    r.Status = kStatusError;
    r.Error = run.error().message;
    out.error = run.error();
  } else {
    s.SetStatus(kStatusCompleted);
    r.Status = kStatusCompleted;
  }
  // Comes after the status and error are set, so the registry receives the instance in its final
  // state.
  registry->Complete(s);
  // Charged on failure as well, because the tokens were spent either way.
  spawner->UpdateBudget(s.TokensUsed());
  out.result = std::move(r);
  return out;
}

util::Result<AsyncRun> Manager::ExecuteAsync(const std::string& type, const std::string& task) {
  auto spawned = Spawn(type, task);
  if (!spawned) return util::fail(util::wrap("spawn failed", spawned.error()));
  SubagentPtr instance = *spawned;
  auto results = util::Channel<SubagentResult>::make(1);
  // Holding self keeps the manager alive until the worker is done, and task is copied because the
  // caller's reference may be gone by then.
  WorkerFunc run = [self = shared_from_this(), results, task](const util::Context& ctx,
                                                               Subagent& s) -> util::Status {
    util::Status r = self->NewExecutor().Execute(ctx, s);
    // A successful run is charged by the lifecycle's completion step.
    if (!r) self->spawner->UpdateBudget(s.TokensUsed());
    SubagentResult out;
    out.ID = s.ID;
    out.Type = s.Type;
    out.Task = task;
    out.Output = s.Output();
    out.FilesChanged = s.FilesChanged();
    out.TokensUsed = s.TokensUsed();
    const util::WallTime end = now();
    out.Duration = std::chrono::duration_cast<util::Duration>(end - s.StartedAt());
    out.CompletedAt = end;
    out.Status = r ? kStatusCompleted : kStatusError;
    if (!r) out.Error = r.error().message;
    // Sent before the worker returns, so a receiver can hold a successful result before the
    // lifecycle has completed the run and charged its tokens.
    util::ignoreResult(results->trySend(std::move(out)), "the channel is made with room for this one result");
    results->close();
    return r;
  };
  if (auto started = lifecycle->Start(instance, std::move(run)); !started)
    return util::fail(util::wrap("start failed", started.error()));
  return AsyncRun{instance->ID, results};
}

util::Status Manager::Start(const std::string& id, WorkerFunc worker) {
  // Resolves full and short ids here, because the lifecycle's Start takes an instance. Pause,
  // Resume, Cancel and Kill pass the id on as given.
  SubagentPtr s = Get(id);
  if (!s) return util::fail(fmt::format("subagent não encontrado: {}", id));
  return lifecycle->Start(s, std::move(worker));
}
util::Status Manager::Pause(const std::string& id) { return lifecycle->Pause(id); }
util::Status Manager::Resume(const std::string& id) { return lifecycle->Resume(id); }
util::Status Manager::Cancel(const std::string& id) { return lifecycle->Cancel(id); }
util::Status Manager::Kill(const std::string& id) { return lifecycle->Kill(id); }
util::Result<SubagentStatusInfo> Manager::GetStatus(const std::string& id) const { return lifecycle->GetStatus(id); }

PlanPtr Manager::CreatePlan(const std::string& task) { return orchestrator->CreatePlan(task); }
util::Status Manager::ExecutePlan(const util::Context& ctx, const std::string& planID) {
  return orchestrator->Execute(ctx, planID);
}
util::Result<DelegationOutcome> Manager::Delegate(const util::Context& ctx, const std::string& task) {
  return delegator->AutoDelegate(ctx, task);
}
Message Manager::SendMessage(const std::string& from, const std::string& to, const MessageType& type,
                             const std::string& content) {
  return messenger->Send(from, to, type, content);
}

util::Result<SubagentPtr> Manager::Spawn(const std::string& type, const std::string& task,
                                         const std::vector<SpawnOption>& options) {
  SpawnOptions o;
  // Set before the options run, so an option that writes Task replaces this one. Empty options are
  // skipped.
  o.Task = task;
  for (const auto& apply : options)
    if (apply) apply(o);
  return spawner->Spawn(type, o);
}

SubagentPtr Manager::Get(const std::string& id) const {
  // The full id is tried first, so it wins if the same text is also another instance's short id.
  if (auto s = registry->Get(id)) return s;
  return registry->GetByShortID(id);
}

std::vector<SubagentPtr> Manager::List() const { return registry->List(); }

std::vector<SubagentPtr> Manager::ListTypes() const {
  std::lock_guard lk(mu);
  // The lock keeps SetProjectDir from replacing the loader during the call. The returned records
  // are shared and outlive a later switch.
  return loader->List();
}

int64_t Manager::GetTypeTimeout(const std::string& type) const {
  std::lock_guard lk(mu);
  SubagentPtr def = loader->Get(type);
  // 0 stands for an unknown type. A type just written by Create is unknown here too, since
  // creating does not reload the table.
  return def ? def->Timeout : 0;
}

RegistryStats Manager::Stats() const { return registry->Stats(); }

Spawner::BudgetStatus Manager::CostStatus() const { return spawner->GetBudgetStatus(); }

util::Result<std::vector<SubagentPtr>> Manager::Compete(const std::string& task,
                                                        const std::vector<std::string>& models) {
  return spawner->SpawnCompetition(task, models);
}

util::Status Manager::Create(const std::string& name, const std::string& description, const std::string& mode) {
  // Held through the disk writes, so a project switch cannot replace the loader midway. Creating
  // the same name twice passes the table check again and is refused because the folder exists.
  std::lock_guard lk(mu);
  return loader->CreateSubagent(name, description, mode);
}

void Manager::Shutdown() {
  // Cancelling comes first, so the history is saved after the active runs have been told to stop.
  registry->CancelAll();
  if (auto saved = registry->Save(); !saved)
    util::logf("[subagents] the run history could not be saved: {}", saved.error().message);
}

void Manager::SetProjectDir(const std::string& dir) {
  // Held throughout, so two switches never leave the parts in different folders; the parts'
  // own locks come after it.
  std::lock_guard lk(mu);
  // Compares text, so "/a" and "/a/" count as different folders. An equal one returns without
  // rereading its definitions.
  if (dir == projectDir) return;
  projectDir = dir;
  // A new loader rather than another LoadAll on the old one, which would keep the previous
  // project's types in the table.
  loader = loadedLoader(dir);
  spawner->SetProjectDir(dir);
  registry->SetProjectDir(dir);
}

std::string Manager::ProjectDir() const {
  // Returns a copy made under the lock; a reference could be read while a switch rewrites the
  // string.
  std::lock_guard lk(mu);
  return projectDir;
}

}  // namespace solvaren::subagents
