// Execution plans: a task turned into a short chain of steps, each carried out by one subagent
// of a fixed type (analysis, implementation, tests, refactoring, review, documentation) chosen
// from the words of the task. Execute runs a plan step by step in the calling thread, each step
// as one subagent started through the lifecycle with the text-protocol loop as its worker, and
// keeps the step results. Plans live in memory as long as their orchestrator.
//
// Locking: `mu` (reader-writer) guards the plan table and the active plan; each plan's own lock
// guards its status, times, error, results, whether an Execute runs it, and its steps' status and
// subagent id; a plan's lock is taken under `mu`, never the other way round. Cancel calls
// into the lifecycle while holding `mu`. The orchestrator refers to its manager without owning it
// (the manager owns the orchestrator); Delegate's background run holds the manager.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "subagents/messenger.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::subagents {

class Manager;

using PlanStatus = std::string;  // "pending", "running", "completed", "failed", "cancelled"
using StepStatus = std::string;  // "", "waiting", "running", "completed", "failed", "skipped"

struct PlanStep {
  std::string ID;  // "step-%d"
  std::string Name;
  std::string Description;
  std::string AgentType;
  std::string Task;
  std::vector<std::string> DependsOn;
  int Priority = 0;
  bool Parallel = false;  // carried; steps always run one after another
  int Timeout = 0;        // carried; the subagent's own time-out applies
  bool Optional = false;
  std::string SubagentID;
  StepStatus Status;
};

struct StepResult {
  std::string StepID;
  std::string SubagentID;
  bool Success = false;
  std::string Output;
  std::string Error;
  util::Duration Duration{0};
  int64_t TokensUsed = 0;
  util::WallTime CompletedAt{};
};

class ExecutionPlan {
 public:
  std::string ID;  // "plan-%d"
  std::string Task;

  // Copies, read under the plan's lock.
  std::vector<PlanStep> Steps() const;
  PlanStatus Status() const;
  std::string Error() const;
  util::WallTime StartedAt() const;
  util::WallTime CompletedAt() const;
  std::map<std::string, StepResult> Results() const;

 private:
  friend class Orchestrator;
  mutable std::shared_mutex mu;
  std::vector<PlanStep> steps;
  PlanStatus status;
  util::WallTime startedAt{};
  util::WallTime completedAt{};
  std::string error;
  std::map<std::string, StepResult> results;
  bool executing = false;  // an Execute is under way (whatever the status says meanwhile)
};

using PlanPtr = std::shared_ptr<ExecutionPlan>;

class Orchestrator {
 public:
  Orchestrator(std::weak_ptr<Manager> manager, std::shared_ptr<Messenger> messenger);

  // A new "pending" plan for the task, registered under its id; never fails.
  PlanPtr CreatePlan(const std::string& task);
  // "plano não encontrado: %s"; "não é possível modificar plano em execução" unless pending.
  util::Status AddStep(const std::string& planID, PlanStep step);
  // Runs the plan to its end in this thread; the plan's error when it fails. A plan that an
  // earlier Execute still runs is left to it: "plano já está em execução: %s". A run again
  // leaves finished steps as they are; a plan stopped by a failed required step fails again at
  // once with the error it has.
  util::Status Execute(const util::Context& ctx, const std::string& planID);
  // CreatePlan, then Execute in the background (result dropped); the plan at once.
  PlanPtr Delegate(const util::Context& ctx, const std::string& task);
  // Marks the plan "cancelled" and cancels its running steps' subagents.
  util::Status Cancel(const std::string& planID);
  PlanPtr GetPlan(const std::string& planID) const;
  PlanPtr GetActivePlan() const;
  std::vector<PlanPtr> ListPlans() const;
  static std::string FormatPlan(const ExecutionPlan& plan);

 private:
  // The step's outcome: none on success, else the error of the step.
  util::Status executeStep(const util::Context& ctx, const std::shared_ptr<Manager>& manager, ExecutionPlan& plan,
                           size_t stepIndex);

  std::weak_ptr<Manager> manager;
  std::shared_ptr<Messenger> messenger;  // the orchestrator's own; no operation uses it
  mutable std::shared_mutex mu;
  std::map<std::string, PlanPtr> plans;
  PlanPtr active;
};

}  // namespace solvaren::subagents
