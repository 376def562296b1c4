// The spawner turns a definition into an instance for one task: it admits the spawn under a
// concurrency limit and a token budget, reloads the definitions (so edited files take effect at
// the next spawn), copies the definition into a new instance with a fresh id from the system's
// random source, validates it, checks nesting depth and dependencies, and registers it as
// "pending" or "waiting". It starts nothing. It also keeps the token budget account (admission
// control: a spawn is refused once the tokens already charged reach the budget) and estimates
// costs.
//
// Locking: `mu` is held for the whole of Spawn (reload and registration included) and for every
// budget or loader operation; it is taken before the registry's lock, never after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "subagents/loader.h"
#include "subagents/registry.h"
#include "util/json.h"

namespace solvaren::subagents {

struct SpawnerLimits {
  int64_t MaxConcurrent = 5;
  int64_t TokenBudget = 256000;  // 0 or less: no budget
};

struct SpawnOptions {
  std::string Task;
  std::map<std::string, util::Json> Arguments;  // carried, used by nothing
  std::vector<std::string> DependsOn;           // full or short ids of active subagents
  std::string ParentID;
  int64_t Depth = 0;
  std::string Model;  // replaces the definition's model when not empty
};
using SpawnOption = std::function<void(SpawnOptions&)>;

struct CostEstimate {
  int64_t TokensEstimate = 0;
  double CostEstimate = 0;  // US dollars
  std::string ModelTier;
};

// US dollars per token: economy 0.0000005, premium 0.00001, anything else 0.000003.
double costPerToken(const std::string& tier);

class Spawner {
 public:
  // Absent limits: 5 subagents and 256000 tokens.
  Spawner(std::string projectDir, std::shared_ptr<Registry> registry, std::optional<SpawnerLimits> limits);

  util::Result<SubagentPtr> Spawn(const std::string& type, const SpawnOptions& options);
  // One instance per task; a failure rolls back the instances this call made.
  util::Result<std::vector<SubagentPtr>> SpawnMultiple(const std::string& type, const std::vector<std::string>& tasks);
  // One implementer per model (at least two), rolled back as SpawnMultiple.
  util::Result<std::vector<SubagentPtr>> SpawnCompetition(const std::string& task,
                                                          const std::vector<std::string>& models);
  util::Result<SubagentPtr> SpawnWithDependency(const std::string& type, const std::string& task,
                                                const std::string& dependency);
  util::Result<SubagentPtr> SpawnChild(const Subagent& parent, const std::string& type, const std::string& task);

  CostEstimate EstimateCost(const std::string& type);
  void UpdateBudget(int64_t tokens);
  struct BudgetStatus {
    int64_t used = 0;
    int64_t limit = 0;
    double percent = 0;
  };
  BudgetStatus GetBudgetStatus() const;
  void ResetBudget();
  // The concurrency and budget checks alone: (true, "") or (false, reason).
  std::pair<bool, std::string> CanSpawn() const;
  std::vector<std::string> ListAvailableTypes();

  // Another project folder: definitions are read from there from the next use on; the budget
  // and the limits stay.
  void SetProjectDir(std::string projectDir);

 private:
  void rollback(const std::vector<SubagentPtr>& made);
  std::string newID(const std::string& type, util::Error* err) const;

  std::shared_ptr<Registry> registry;
  Loader loader;
  std::string projectDir;
  const int64_t maxConcurrent;
  const int64_t budgetLimit;
  int64_t budgetUsed = 0;
  mutable std::mutex mu;
};

}  // namespace solvaren::subagents
