// Delegation rules: decides from the words of a task which kind of subagent should take it. An
// ordered table of rules (keywords, wildcard patterns, an agent type, a priority, smaller wins)
// picks the best match; a task scored as complex becomes an execution plan instead. The
// delegator keeps an in-memory history of at most 1000 delegations and renders the rules and
// the history as Portuguese text.
//
// Locking: `mu` (reader-writer) guards the rule table, the history and the enabled flag;
// spawning and plan creation run without it. The delegator refers to its manager without owning
// it (the manager owns the delegator).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "subagents/orchestrator.h"
#include "subagents/subagent.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::subagents {

class Manager;

struct DelegationRule {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<std::string> Patterns;
  std::vector<std::string> Keywords;  // lower-case fragments
  std::string AgentType;
  int Priority = 0;
  std::map<std::string, std::string> Conditions;  // carried, consulted by nothing
  bool Enabled = true;
};

struct DelegationRecord {
  std::string ID;  // "del-%d"
  std::string Task;
  std::string RuleMatched;
  std::string AgentType;
  std::string SubagentID;
  std::string Status;  // "spawned" or "failed"
  util::WallTime Timestamp{};
  util::Duration Duration{0};
  bool Success = false;
};

// What AutoDelegate made: a subagent or a plan.
struct DelegationOutcome {
  SubagentPtr subagent;
  PlanPtr plan;
};

// `pattern` against `task`, both lower-cased: "*" all, "*x*" contains, "*x" ends with, "x*"
// begins with, anything else equal.
bool matchesPattern(const std::string& pattern, const std::string& task);
// 1 plus one for each complexity word found, at most 5.
int assessComplexity(const std::string& task);

class Delegator {
 public:
  Delegator(std::weak_ptr<Manager> manager, std::shared_ptr<Orchestrator> orchestrator);

  void loadDefaultRules();
  std::optional<DelegationRule> ShouldDelegate(const std::string& task) const;
  // "nenhuma regra de delegação corresponde à tarefa" without a matching rule.
  util::Result<SubagentPtr> Delegate(const util::Context& ctx, const std::string& task);
  util::Result<SubagentPtr> DelegateWithRule(const util::Context& ctx, const std::string& task,
                                             const DelegationRule& rule);
  util::Result<PlanPtr> DelegateComplex(const util::Context& ctx, const std::string& task);
  util::Result<DelegationOutcome> AutoDelegate(const util::Context& ctx, const std::string& task);

  void AddRule(DelegationRule rule);
  bool RemoveRule(const std::string& id);
  std::optional<DelegationRule> GetRule(const std::string& id) const;
  std::vector<DelegationRule> ListRules() const;
  bool EnableRule(const std::string& id);
  bool DisableRule(const std::string& id);
  void Enable();
  void Disable();
  bool IsEnabled() const;
  // The last n records, newest first; all when n <= 0 or larger than the history.
  std::vector<DelegationRecord> GetHistory(int n) const;
  std::map<std::string, int64_t> Stats() const;
  std::string FormatRules() const;
  std::string FormatHistory(int n) const;

  static constexpr size_t kMaxHistory = 1000;

 private:
  void addRecord(DelegationRecord r);
  bool setEnabled(const std::string& id, bool on);

  std::weak_ptr<Manager> manager;
  std::shared_ptr<Orchestrator> orchestrator;
  mutable std::shared_mutex mu;
  std::vector<DelegationRule> rules;
  std::vector<DelegationRecord> history;
  bool enabled = true;
};

}  // namespace solvaren::subagents
