#include "subagents/manager.h"

#include "llm/client.h"
#include "tools/registry.h"

namespace solvaren::subagents {

namespace {

std::shared_ptr<Loader> loadedLoader(const std::string& projectDir) {
  auto l = std::make_shared<Loader>(projectDir);
  l->LoadAll();
  return l;
}

}  // namespace

Manager::Manager(std::string projectDir_, std::optional<SpawnerLimits> limits, std::shared_ptr<llm::Client> client_,
                 std::shared_ptr<tools::Registry> toolRegistry_, std::shared_ptr<EventReporter> reporter,
                 std::shared_ptr<const config::Config> cfg_, ClearCall clear_)
    : registry(std::make_shared<Registry>(projectDir_)),
      spawner(std::make_shared<Spawner>(projectDir_, registry, limits)),
      loader(loadedLoader(projectDir_)),
      projectDir(std::move(projectDir_)),
      client(std::move(client_)),
      cfg(std::move(cfg_)),
      toolRegistry(std::move(toolRegistry_)),
      events(orNullReporter(std::move(reporter))),
      clear(std::move(clear_)) {
  (void)registry->Load();  // a missing or damaged history leaves the results empty or partial
}

std::shared_ptr<Manager> NewManager(std::string projectDir, std::optional<SpawnerLimits> limits,
                                    std::shared_ptr<llm::Client> client, std::shared_ptr<tools::Registry> toolRegistry,
                                    std::shared_ptr<EventReporter> reporter, std::shared_ptr<const config::Config> cfg,
                                    ClearCall clear) {
  return std::make_shared<Manager>(std::move(projectDir), limits, std::move(client), std::move(toolRegistry),
                                   std::move(reporter), std::move(cfg), std::move(clear));
}

FastExecutor Manager::NewFastExec() const {
  return FastExecutor(ProjectDir(), client, cfg, toolRegistry, events, clear);
}

InlineOutcome Manager::ExecuteInline(const util::Context& ctx, const std::string& type, const std::string& task) {
  InlineOutcome out;
  auto spawned = Spawn(type, task);
  if (!spawned) {
    out.error = util::wrap("spawn failed", spawned.error());
    return out;
  }
  Subagent& s = **spawned;
  s.SetStatus(kStatusRunning);
  s.SetStartedAt(now());

  util::Status run = cfg ? NewFastExec().Execute(ctx, s)
                         : util::Status(util::fail("the text-protocol subagent loop is not available in this build"));

  SubagentResult r;
  r.ID = s.ID;
  r.Type = s.Type;
  r.Task = s.Task;
  r.Output = s.Output();
  r.FilesChanged = s.FilesChanged();
  r.TokensUsed = s.TokensUsed();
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
  registry->Complete(s);
  spawner->UpdateBudget(s.TokensUsed());
  out.result = std::move(r);
  return out;
}

util::Result<SubagentPtr> Manager::Spawn(const std::string& type, const std::string& task,
                                         const std::vector<SpawnOption>& options) {
  SpawnOptions o;
  o.Task = task;
  for (const auto& apply : options)
    if (apply) apply(o);
  return spawner->Spawn(type, o);
}

SubagentPtr Manager::Get(const std::string& id) const {
  if (auto s = registry->Get(id)) return s;
  return registry->GetByShortID(id);
}

std::vector<SubagentPtr> Manager::List() const { return registry->List(); }

std::vector<SubagentPtr> Manager::ListTypes() const {
  std::lock_guard lk(mu);
  return loader->List();
}

int64_t Manager::GetTypeTimeout(const std::string& type) const {
  std::lock_guard lk(mu);
  SubagentPtr def = loader->Get(type);
  return def ? def->Timeout : 0;
}

RegistryStats Manager::Stats() const { return registry->Stats(); }

Spawner::BudgetStatus Manager::CostStatus() const { return spawner->GetBudgetStatus(); }

util::Result<std::vector<SubagentPtr>> Manager::Compete(const std::string& task,
                                                        const std::vector<std::string>& models) {
  return spawner->SpawnCompetition(task, models);
}

util::Status Manager::Create(const std::string& name, const std::string& description, const std::string& mode) {
  std::lock_guard lk(mu);
  return loader->CreateSubagent(name, description, mode);
}

void Manager::Shutdown() {
  registry->CancelAll();
  (void)registry->Save();
}

void Manager::SetProjectDir(const std::string& dir) {
  // Held throughout, so two switches never leave the parts in different folders; the parts'
  // own locks come after it.
  std::lock_guard lk(mu);
  if (dir == projectDir) return;
  projectDir = dir;
  loader = loadedLoader(dir);
  spawner->SetProjectDir(dir);
  registry->SetProjectDir(dir);
}

std::string Manager::ProjectDir() const {
  std::lock_guard lk(mu);
  return projectDir;
}

}  // namespace solvaren::subagents
