/*
 * Turns a task text into a plan of dependent steps and gives each step to a subagent. CreatePlan
 * picks the steps by keywords, Execute runs the open ones one at a time in priority order, and
 * executeStep spawns a subagent, polls until it is no longer active, and copies its recorded
 * result into the plan, where it decides whether dependent steps may run. Delegate does this on a
 * background task and returns the plan at once. The orchestrator's lock guards the plan table,
 * each plan's lock its state; where both are held, the orchestrator's comes first.
 */
#include "subagents/orchestrator.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "subagents/manager.h"
#include "subagents/text_format.h"
#include "util/background.h"
#include "util/strings.h"
#include "util/log.h"

namespace solvaren::subagents {

namespace {

// The wait between two looks at a running subagent, so a step's end is noticed up to about this
// much late.
constexpr auto kStepPoll = std::chrono::milliseconds(100);

// Matches parts of words, so "doc" also hits "docker". The text must already be in lower case, as
// must the words.
bool containsAny(const std::string& lower, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return lower.find(w) != std::string::npos; });
}

// A closed step is not run again, so executing a plan a second time goes on with the steps that
// are still open.
bool closedStep(const StepStatus& s) { return s == "completed" || s == "failed" || s == "skipped"; }

util::Error planNotFound(const std::string& id) { return util::Error(fmt::format("plano não encontrado: {}", id)); }

const char* stepMark(const StepStatus& s) {
  if (s == "completed") return "✓";
  if (s == "failed") return "✗";
  if (s == "running") return "►";
  if (s == "skipped") return "⊘";
  if (s == "waiting") return "◐";
  return "○";
}

}  // namespace

// The getters return copies made under the plan's lock, so a caller can go through them while a
// run changes the plan. Two calls in a row may show two different moments.
std::vector<PlanStep> ExecutionPlan::Steps() const {
  std::shared_lock lk(mu);
  return steps;
}
PlanStatus ExecutionPlan::Status() const {
  std::shared_lock lk(mu);
  return status;
}
std::string ExecutionPlan::Error() const {
  std::shared_lock lk(mu);
  return error;
}
util::WallTime ExecutionPlan::StartedAt() const {
  std::shared_lock lk(mu);
  return startedAt;
}
util::WallTime ExecutionPlan::CompletedAt() const {
  std::shared_lock lk(mu);
  return completedAt;
}
std::map<std::string, StepResult> ExecutionPlan::Results() const {
  std::shared_lock lk(mu);
  return results;
}

// The manager is held weakly because it leads back to this orchestrator; a shared pointer here
// would keep both alive for good.
Orchestrator::Orchestrator(std::weak_ptr<Manager> manager_, std::shared_ptr<Messenger> messenger_)
    : manager(std::move(manager_)), messenger(std::move(messenger_)) {}

// The words in the task decide the steps: "Criar API com doc" gives Análise, Implementação,
// Testes, Review and Documentação as step-1 to step-5, while "Refatorar o parser" gives Análise,
// Refatoração and Review. Analysis and review are in each plan made here.
PlanPtr Orchestrator::CreatePlan(const std::string& task) {
  auto plan = std::make_shared<ExecutionPlan>();
  plan->ID = fmt::format("plan-{}", util::uniqueUnixNanos());
  plan->Task = task;
  plan->status = "pending";

  const std::string lower = util::toLower(task);
  auto add = [&](const char* name, const char* description, const char* type, std::string stepTask, int priority,
                 bool optional, bool parallel) {
    PlanStep s;
    s.ID = fmt::format("step-{}", plan->steps.size() + 1);
    s.Name = name;
    s.Description = description;
    s.AgentType = type;
    s.Task = std::move(stepTask);
    s.Priority = priority;
    s.Optional = optional;
    s.Parallel = parallel;
    // Each step depends on the one added before it, so the plan is a chain and the order of the
    // add calls matters.
    if (!plan->steps.empty()) s.DependsOn = {plan->steps.back().ID};
    plan->steps.push_back(std::move(s));
  };
  add("Análise", "Analisar o contexto e requisitos", "analyzer", "Analise o contexto para: " + task, 1, false, false);
  if (containsAny(lower, {"implement", "criar", "adicionar", "desenvolver", "build", "feature"})) {
    add("Implementação", "Implementar as mudanças necessárias", "implementer", task, 1, false, false);
    add("Testes", "Criar e executar testes", "tester", "Criar testes para: " + task, 2, false, false);
  }
  if (containsAny(lower, {"refator", "refactor", "melhorar", "otimizar", "cleanup"}))
    add("Refatoração", "Refatorar e melhorar o código", "refactorer", task, 2, false, false);
  add("Review", "Revisar as mudanças realizadas", "reviewer", "Revisar as mudanças para: " + task, 2, true, false);
  if (containsAny(lower, {"document", "doc", "readme"}))
    add("Documentação", "Atualizar documentação", "documenter", "Documentar: " + task, 3, true, true);

  // Until this point no other thread can reach the plan, which is why its steps were filled in
  // without its lock.
  std::unique_lock lk(mu);
  plans[plan->ID] = plan;
  return plan;
}

util::Status Orchestrator::AddStep(const std::string& planID, PlanStep step) {
  std::unique_lock lk(mu);
  auto it = plans.find(planID);
  if (it == plans.end()) return util::fail(planNotFound(planID));
  std::unique_lock plk(it->second->mu);
  // Execute fixes its list of step indices when it sets "running", so a step added later would not
  // be run.
  if (it->second->status != "pending") return util::fail("não é possível modificar plano em execução");
  it->second->steps.push_back(std::move(step));
  return util::ok();
}

// Runs the plan on the calling thread and returns when it has completed, failed or been cancelled.
// The caller must hold neither the orchestrator's lock nor the plan's.
util::Status Orchestrator::Execute(const util::Context& ctx, const std::string& planID) {
  PlanPtr plan;
  {
    std::unique_lock lk(mu);
    auto it = plans.find(planID);
    if (it == plans.end()) return util::fail(planNotFound(planID));
    plan = it->second;
    // Two runs of one plan would each spawn its open steps and overwrite each other's results.
    std::unique_lock plk(plan->mu);
    if (plan->executing) return util::fail(fmt::format("plano já está em execução: {}", planID));
    // A required step that failed stays failed, so the plan cannot get further: it keeps the
    // reason it ended with rather than taking a deadlock's.
    const bool requiredFailed = std::any_of(plan->steps.begin(), plan->steps.end(), [](const PlanStep& s) {
      return !s.Optional && s.Status == "failed";
    });
    if (requiredFailed && !plan->error.empty()) return util::fail(plan->error);
    plan->executing = true;
    // Not reset when the run ends, so GetActivePlan goes on returning the plan started last.
    active = plan;
  }
  // Clears `executing` on each way out. It is declared outside the loop, so a lock taken in an
  // inner block is released before this destructor locks the plan again, and after `plan`, which
  // therefore outlives it.
  struct EndOfRun {
    ExecutionPlan& plan;
    ~EndOfRun() {
      std::unique_lock plk(plan.mu);
      plan.executing = false;
    }
  } endOfRun{*plan};
  // Held for the whole run, so the manager cannot go away between steps. If it is already gone,
  // each step that is due fails with the message below.
  std::shared_ptr<Manager> m = manager.lock();
  std::vector<size_t> order;
  {
    std::unique_lock plk(plan->mu);
    plan->status = "running";
    plan->startedAt = now();
    order.resize(plan->steps.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts indices rather than steps, so the plan keeps its own order for display. Lower numbers
    // go first and equal ones keep their order: priorities 2, 1, 2 give the indices 1, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return plan->steps[a].Priority < plan->steps[b].Priority; });
  }

  // Takes the plan's lock itself, so it must be called without it; the mutex is not recursive.
  auto failPlan = [&](std::string text) {
    std::unique_lock plk(plan->mu);
    plan->status = "failed";
    plan->error = text;
    return util::fail(std::move(text));
  };

  // Each round goes over the open steps once. If A (priority 1) depends on B (priority 2), round
  // one marks A as waiting and runs B, round two runs A, and round three finds nothing open and
  // completes the plan.
  for (;;) {
    if (ctx.done()) {
      std::unique_lock plk(plan->mu);
      plan->status = "cancelled";
      return util::fail(ctx.err().value_or(util::Error("context canceled", util::ErrorCode::Canceled)));
    }
    bool anyOpen = false;
    bool ranAny = false;
    for (size_t idx : order) {
      PlanStep step;
      bool met = true;
      {
        std::shared_lock plk(plan->mu);
        // Copied so that the rest of the round can use the step without holding the lock while a
        // subagent works.
        step = plan->steps[idx];
        if (closedStep(step.Status)) continue;
        for (const auto& dep : step.DependsOn) {
          auto r = plan->results.find(dep);
          // A dependency is met only by a recorded successful result. One that has not run, was
          // skipped after failing, or names an unknown id holds the step back.
          if (r == plan->results.end() || !r->second.Success) met = false;
        }
      }
      anyOpen = true;
      if (!met) {
        std::unique_lock plk(plan->mu);
        plan->steps[idx].Status = "waiting";
        continue;
      }
      ranAny = true;
      util::Status run = m ? executeStep(ctx, m, *plan, idx) : util::Status(util::fail("subagent manager not available"));
      if (run) continue;
      if (!step.Optional) return failPlan(fmt::format("step {} falhou: {}", step.Name, run.error().message));
      std::unique_lock plk(plan->mu);
      // Replaces the "failed" that executeStep set, so an optional step does not count as a failed
      // required one. A result it recorded stays in the plan with its error.
      plan->steps[idx].Status = "skipped";
    }
    if (!anyOpen) {
      std::unique_lock plk(plan->mu);
      plan->status = "completed";
      plan->completedAt = now();
      return util::ok();
    }
    // Steps are open but none could start, so another round would find the same state; without
    // this check the loop would spin forever.
    if (!ranAny) return failPlan("dependency deadlock: no steps can execute");
  }
}

// Expects the plan to be unlocked and `idx` to be valid. The lock is taken only for short updates,
// so the plan can be read or cancelled while the subagent works.
util::Status Orchestrator::executeStep(const util::Context& ctx, const std::shared_ptr<Manager>& m,
                                       ExecutionPlan& plan, size_t idx) {
  std::string type, task, stepID;
  {
    std::unique_lock plk(plan.mu);
    plan.steps[idx].Status = "running";
    type = plan.steps[idx].AgentType;
    task = plan.steps[idx].Task;
    stepID = plan.steps[idx].ID;
  }
  auto spawned = m->Spawn(type, task);
  if (!spawned) {
    std::unique_lock plk(plan.mu);
    plan.steps[idx].Status = "failed";
    return util::fail(spawned.error());
  }
  const std::string subID = (*spawned)->ID;
  {
    std::unique_lock plk(plan.mu);
    // Recorded before the start, so that Cancel can find the subagent as soon as it runs.
    plan.steps[idx].SubagentID = subID;
  }
  std::weak_ptr<Manager> weak = m;
  // The work captures the manager weakly so that a subagent's run does not by itself keep the
  // manager alive.
  util::Status started = m->Start(subID, [weak](const util::Context& c, Subagent& s) -> util::Status {
    auto owner = weak.lock();
    if (!owner) return util::fail("subagent manager not available");
    return owner->NewExecutor().Execute(c, s);
  });
  const util::WallTime begin = now();
  if (!started) {
    std::unique_lock plk(plan.mu);
    plan.steps[idx].Status = "failed";
    return util::fail(started.error());
  }

  // The step ends once the lifecycle has recorded its subagent's run (the instance leaves the
  // active table then, whatever ended it), so its result is in the registry's results.
  for (;;) {
    // On cancellation the step stays "running" without a result. That is not a closed status, so a
    // later Execute would spawn a new subagent for it.
    if (!util::sleepFor(ctx, kStepPoll)) {
      return util::fail(ctx.err().value_or(util::Error("context canceled", util::ErrorCode::Canceled)));
    }
    if (!m->Get(subID)) break;
  }

  StepResult r;
  r.StepID = stepID;
  r.SubagentID = subID;
  // Measured up to the poll that noticed the end: work of 230 ms is seen at the third look, as
  // about 300 ms.
  r.Duration = std::chrono::duration_cast<util::Duration>(now() - begin);
  r.CompletedAt = now();
  if (auto rec = m->GetRegistry()->GetResult(subID)) {
    r.Success = rec->Status == kStatusCompleted;
    r.TokensUsed = rec->TokensUsed;
    r.Output = rec->Output;
    r.Error = rec->Error;
  }
  // Copied out first because `r` is moved into the plan below.
  const bool success = r.Success;
  const std::string err = r.Error;
  {
    std::unique_lock plk(plan.mu);
    // Result and status change under one lock, so a reader cannot see a closed step whose result
    // is still absent.
    plan.results[stepID] = std::move(r);
    plan.steps[idx].Status = success ? "completed" : "failed";
  }
  // The step's result joins the project's run history at once (a plan run outlives the command
  // that started it, and the process may end before the run does); a failed write is logged, as
  // at a manager's shut-down, and the step's own outcome stands.
  if (auto saved = m->GetRegistry()->Save(); !saved)
    util::logf("[subagents] the run history could not be saved: {}", saved.error().message);
  if (success) return util::ok();
  // Execute puts the step's name in front, so a required step ends the plan with a text like "step
  // Testes falhou: step falhou: ...".
  return util::fail(fmt::format("step falhou: {}", err));
}

// Returns without waiting; progress and outcome are read from the returned plan. If the manager is
// gone, the plan comes back still "pending" and no run is started.
PlanPtr Orchestrator::Delegate(const util::Context& ctx, const std::string& task) {
  PlanPtr plan = CreatePlan(task);
  // The run holds the manager, and through it this orchestrator, until it ends; it also ends when
  // the process shuts its background work down.
  std::shared_ptr<Manager> owner = manager.lock();
  if (!owner) return plan;
  auto [runCtx, cancel] = util::Context::withCancel(ctx);
  const std::string id = plan->ID;
  util::goBackground([owner, runCtx, cancel, id] {
    // Ties the run to the process's background context as well as to the caller's: when either
    // ends, runCtx is cancelled and Execute stops.
    util::OnDoneGuard stopAtExit(util::backgroundContext(), cancel);
    util::ignoreResult(owner->Orchestrator()->Execute(runCtx, id),
                       "a background run's outcome is kept in its plan and its steps' results; nobody waits for it");
    cancel();
  });
  return plan;
}

// Marks the plan, then cancels the subagents of its running steps. Their ids are gathered first so
// that the plan's lock is free while the manager is called.
util::Status Orchestrator::Cancel(const std::string& planID) {
  std::unique_lock lk(mu);
  auto it = plans.find(planID);
  if (it == plans.end()) return util::fail(planNotFound(planID));
  std::vector<std::string> running;
  {
    std::unique_lock plk(it->second->mu);
    it->second->status = "cancelled";
    for (const auto& s : it->second->steps)
      if (!s.SubagentID.empty() && s.Status == "running") running.push_back(s.SubagentID);
  }
  if (auto m = manager.lock())
    for (const auto& id : running)
      util::ignoreResult(m->Cancel(id), "a child that ended meanwhile needs no cancelling");
  return util::ok();
}

// Gives the live plan, not a snapshot, or null for an unknown id; read its changing state through
// its locked getters.
PlanPtr Orchestrator::GetPlan(const std::string& planID) const {
  std::shared_lock lk(mu);
  auto it = plans.find(planID);
  return it == plans.end() ? nullptr : it->second;
}

void Orchestrator::Adopt(PlanPtr plan) {
  if (!plan) return;
  std::unique_lock lk(mu);
  // std::move is only a cast here, so the id is still read from a valid pointer before the
  // assignment takes it over. A plan with the same id is replaced.
  plans[plan->ID] = std::move(plan);
}

PlanPtr Orchestrator::GetActivePlan() const {
  std::shared_lock lk(mu);
  return active;
}

std::vector<PlanPtr> Orchestrator::ListPlans() const {
  std::shared_lock lk(mu);
  std::vector<PlanPtr> out;
  for (const auto& [id, p] : plans) out.push_back(p);
  return out;
}

std::string Orchestrator::FormatPlan(const ExecutionPlan& plan) {
  // Held until the text is finished, so it shows one moment of the plan. The fields are read
  // directly because the getters would lock the same mutex again on this thread.
  std::shared_lock lk(plan.mu);
  const std::string eq = util::repeat("═", 59);
  std::string out;
  out += "\n╔" + eq + "╗\n";
  // Label, padded value and closing space add up to the 59 columns of the frame: 9 + 49 + 1 here,
  // 10 + 48 + 1 for the status. A changed label needs a changed width.
  out += "║  PLANO: " + padRight(plan.ID, 49) + " ║\n";
  out += "╠" + eq + "╣\n";
  out += "║  Status: " + padRight(plan.status, 48) + " ║\n";
  out += "║  Tarefa: " + padRight(cutWithDots(plan.Task, 48, 45), 48) + " ║\n";
  if (plan.startedAt != util::WallTime{}) out += "║  Iniciado: " + padRight(timeOfDay(plan.startedAt), 46) + " ║\n";
  // Execute sets this time only when a plan completes, so a failed or cancelled run adds no
  // duration line.
  if (plan.completedAt != util::WallTime{})
    out += "║  Duração: " +
           padRight(wholeSeconds(std::chrono::duration_cast<util::Duration>(plan.completedAt - plan.startedAt)), 47) +
           " ║\n";
  out += "╠" + eq + "╣\n";
  out += "║  STEPS:" + std::string(52, ' ') + "║\n";
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const PlanStep& s = plan.steps[i];
    std::string deps;
    if (!s.DependsOn.empty()) deps = " (após: " + util::join(s.DependsOn, ",") + ")";
    // Step rows have no right border, because the dependency list, such as " (após:
    // step-1,step-2)", can have any length.
    out += fmt::format("║  {} {}. {} │ {} │ {}{}\n", stepMark(s.Status), i + 1, padRight(s.Name, 10),
                       padRight(s.AgentType, 12), cutWithDots(s.Description, 15, 12), deps);
  }
  if (!plan.error.empty()) {
    out += "╠" + eq + "╣\n";
    out += "║  Erro: " + padRight(cutWithDots(plan.error, 50, 47), 50) + " ║\n";
  }
  out += "╚" + eq + "╝\n";
  return out;
}

}  // namespace solvaren::subagents
