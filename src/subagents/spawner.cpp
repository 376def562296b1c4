/*
 * Turns type definitions into registered subagent instances, within a limit on active instances
 * and a token budget. The batch, competition, dependency and child variants only prepare options
 * and go through Spawn, which checks the limits, copies the definition, fills it in, validates it
 * and registers it as pending or waiting; running it is left to others. The spawner's lock covers
 * the budget, the loader and the project folder, and is taken before the registry's lock. Token
 * use is known only as far as UpdateBudget is told of it.
 */
#include "subagents/spawner.h"

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/gofmt.h"

namespace solvaren::subagents {

namespace {

// Applies only when the constructor gets no limits; limits that are passed replace both values
// together.
constexpr SpawnerLimits kDefaultLimits{5, 256000};
// Four random bytes give eight hex digits, of which six are kept, as in "implementer-3fa9c1".
// Should an id repeat among active instances, Register refuses it.
constexpr size_t kIdHexDigits = 6;

}  // namespace

// An unknown or empty tier gets the last, middle rate. A million tokens cost 0.5, 10 or 3 in the
// order of the returns.
double costPerToken(const std::string& tier) {
  if (tier == kTierEconomy) return 0.0000005;
  if (tier == kTierPremium) return 0.00001;
  return 0.000003;
}

// The loader has to be initialised before the parameter is moved into projectDir. Members are
// initialised in their declaration order, not in the order of this list, so reordering them in the
// class could hand the loader an emptied string.
Spawner::Spawner(std::string projectDir_, std::shared_ptr<Registry> registry_, std::optional<SpawnerLimits> limits)
    : registry(std::move(registry_)),
      loader(projectDir_),
      projectDir(std::move(projectDir_)),
      maxConcurrent(limits.value_or(kDefaultLimits).MaxConcurrent),
      budgetLimit(limits.value_or(kDefaultLimits).TokenBudget) {}

// An empty return means failure, with the reason in *err.
std::string Spawner::newID(const std::string& type, util::Error* err) const {
  auto bytes = util::randomBytes(4);
  if (!bytes) {
    *err = util::wrap("subagent id", bytes.error());
    return "";
  }
  return type + "-" + util::hexEncode(*bytes).substr(0, kIdHexDigits);
}

// The lock is held from the limit checks to Register, so two threads can't both take the last free
// place. Waiting and pending instances count as active too. A failure at any step leaves nothing
// in the registry.
util::Result<SubagentPtr> Spawner::Spawn(const std::string& type, const SpawnOptions& options) {
  std::lock_guard lk(mu);
  if (registry->Count().first >= maxConcurrent) return util::failf("limite de {} subagents atingido", maxConcurrent);
  // A limit of zero or less means no budget. Only tokens already reported count, so 255999 of
  // 256000 still lets a spawn through.
  if (budgetLimit > 0 && budgetUsed >= budgetLimit)
    return util::failf("budget de tokens excedido ({}/{})", budgetUsed, budgetLimit);
  loader.LoadAll();
  SubagentPtr def = loader.Get(type);
  if (!def) return util::failf("tipo de subagent não encontrado: {}", type);

  util::Error idErr;
  std::string id = newID(def->Type, &idErr);
  if (id.empty()) return util::fail(idErr);
  // The loader's definition serves later spawns as well, so the id, task and other settings go
  // into a copy.
  SubagentPtr s = copyDefinition(*def);
  s->ID = std::move(id);
  s->Task = options.Task;
  s->SetStartedAt(now());
  s->Depth = options.Depth;
  s->ParentID = options.ParentID;
  if (!options.Model.empty()) s->Model = options.Model;
  s->InitChannels();
  // Comes after the overrides and before Validate, so that the check sees the values to be
  // registered.
  s->ApplyDefaults();

  if (auto problems = s->Validate(); !problems.empty())
    return util::fail("subagent inválido: " + util::formatList(problems));
  // A depth equal to the maximum is accepted: with a maximum of 2, depth 2 passes and 3 fails.
  if (s->MaxDepth < s->Depth) return util::failf("profundidade máxima excedida ({} > {})", s->Depth, s->MaxDepth);
  if (!options.DependsOn.empty()) {
    // Only active instances can be found, so a completed dependency is an error, as is a short id
    // that matches several.
    for (const auto& dep : options.DependsOn) {
      SubagentPtr found = registry->Get(dep);
      if (!found) found = registry->GetByShortID(dep);
      if (!found) return util::failf("dependência não encontrada: {}", dep);
      // The full id is stored because NotifyComplete compares whole ids when it releases waiters.
      s->DependsOn.push_back(found->ID);
    }
    s->SetStatus(kStatusWaiting);
  } else {
    s->SetStatus(kStatusPending);
  }
  if (auto st = registry->Register(s); !st) return util::fail(st.error());
  return s;
}

// The instances are removed rather than completed, so they leave no result behind.
void Spawner::rollback(const std::vector<SubagentPtr>& made) {
  for (const auto& s : made) {
    s->Cancel();
    util::ignoreResult(registry->Remove(s->ID), "rolling back: one that is gone already needs no removing");
  }
}

// All or nothing: with a limit of 5 and 3 already active, the third task fails and the two
// instances just made are withdrawn. The lock is taken per Spawn, so other spawns may come in
// between.
util::Result<std::vector<SubagentPtr>> Spawner::SpawnMultiple(const std::string& type,
                                                              const std::vector<std::string>& tasks) {
  std::vector<SubagentPtr> made;
  for (const auto& task : tasks) {
    SpawnOptions o;
    o.Task = task;
    auto s = Spawn(type, o);
    if (!s) {
      rollback(made);
      return util::fail(s.error());
    }
    made.push_back(*s);
  }
  return made;
}

util::Result<std::vector<SubagentPtr>> Spawner::SpawnCompetition(const std::string& task,
                                                                 const std::vector<std::string>& models) {
  if (models.size() < 2) return util::fail("competição requer pelo menos 2 modelos");
  std::vector<SubagentPtr> made;
  for (const auto& model : models) {
    SpawnOptions o;
    o.Task = task;
    o.Model = model;
    auto s = Spawn("implementer", o);
    if (!s) {
      rollback(made);
      return util::fail(s.error());
    }
    made.push_back(*s);
  }
  return made;
}

util::Result<SubagentPtr> Spawner::SpawnWithDependency(const std::string& type, const std::string& task,
                                                       const std::string& dependency) {
  SpawnOptions o;
  o.Task = task;
  o.DependsOn = {dependency};
  return Spawn(type, o);
}

// The parent's permission is checked here; Spawn then checks the new depth against the maximum of
// the child's own type.
util::Result<SubagentPtr> Spawner::SpawnChild(const Subagent& parent, const std::string& type,
                                              const std::string& task) {
  if (!parent.CanSpawnChild())
    return util::failf("subagent não pode criar filhos (depth={}, max={})", parent.Depth, parent.MaxDepth);
  SpawnOptions o;
  o.Task = task;
  o.ParentID = parent.ID;
  o.Depth = parent.Depth + 1;
  return Spawn(type, o);
}

// Prices the definition's whole token allowance, so 100000 tokens at the middle rate give 0.3. An
// unknown type gives an empty estimate, not an error.
CostEstimate Spawner::EstimateCost(const std::string& type) {
  std::lock_guard lk(mu);
  loader.LoadAll();
  SubagentPtr def = loader.Get(type);
  if (!def) return {};
  return CostEstimate{def->MaxTokens, static_cast<double>(def->MaxTokens) * costPerToken(def->ModelTier),
                      def->ModelTier};
}

// Going over the limit is not refused here; it blocks the next Spawn.
void Spawner::UpdateBudget(int64_t tokens) {
  std::lock_guard lk(mu);
  budgetUsed += tokens;
}

Spawner::BudgetStatus Spawner::GetBudgetStatus() const {
  std::lock_guard lk(mu);
  BudgetStatus b{budgetUsed, budgetLimit, 0};
  if (budgetLimit > 0) b.percent = static_cast<double>(budgetUsed) / static_cast<double>(budgetLimit) * 100;
  return b;
}

void Spawner::ResetBudget() {
  std::lock_guard lk(mu);
  budgetUsed = 0;
}

// Makes the same checks as Spawn, but the lock is released on return, so the answer may be
// outdated by the time Spawn checks again.
std::pair<bool, std::string> Spawner::CanSpawn() const {
  std::lock_guard lk(mu);
  if (registry->Count().first >= maxConcurrent)
    return {false, fmt::format("limite de concorrência ({})", maxConcurrent)};
  if (budgetLimit > 0 && budgetUsed >= budgetLimit) return {false, "budget excedido"};
  return {true, ""};
}

std::vector<std::string> Spawner::ListAvailableTypes() {
  std::lock_guard lk(mu);
  loader.LoadAll();
  std::vector<std::string> out;
  for (const auto& s : loader.List()) out.push_back(s->Type);
  return out;
}

// A new loader replaces the old one and its definitions; the budget and the registry stay as they
// are.
void Spawner::SetProjectDir(std::string dir) {
  std::lock_guard lk(mu);
  if (dir == projectDir) return;
  projectDir = std::move(dir);
  loader = Loader(projectDir);
}

}  // namespace solvaren::subagents
