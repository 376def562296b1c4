/*
 * Picks a subagent for a task by scanning a rule table, or hands a larger task to the
 * orchestrator. AutoDelegate scores the task first: a low score goes through Delegate, where
 * ShouldDelegate copies the winning rule and DelegateWithRule spawns the agent and appends a
 * record; a high score goes through DelegateComplex, which consults no rule and writes no record.
 * The table is empty until loadDefaultRules or AddRule fills it, and until then Delegate fails.
 * Methods here that need `mu` lock it themselves, so none of them may be called while the caller
 * already holds it.
 */
#include "subagents/delegator.h"

#include <algorithm>

#include <fmt/format.h>

#include "subagents/manager.h"
#include "subagents/text_format.h"
#include "util/background.h"
#include "util/strings.h"

namespace solvaren::subagents {

namespace {

// Looked up as fragments, so an entry also counts inside a longer word, and overlapping entries
// count separately: "e também" in a task scores for itself and for "também".
const char* const kComplexityWords[] = {"multiple", "vários",      "todos",      "all",       "refactor",
                                        "redesign", "migrate",     "and",        "e também",  "também",
                                        "integration", "integração", "architecture", "arquitetura"};

std::string separator() { return util::repeat("─", 57) + "\n"; }

// lowerTask must already be lower-case. Keywords are compared as stored, so one with a capital
// never matches, while an empty one matches every task. One hit is enough; a rule with neither
// keywords nor patterns matches nothing.
bool ruleMatches(const DelegationRule& rule, const std::string& lowerTask) {
  for (const auto& k : rule.Keywords)
    if (lowerTask.find(k) != std::string::npos) return true;
  for (const auto& p : rule.Patterns)
    if (matchesPattern(p, lowerTask)) return true;
  return false;
}

}  // namespace

bool matchesPattern(const std::string& patternIn, const std::string& taskIn) {
  const std::string pattern = util::toLower(patternIn);
  const std::string task = util::toLower(taskIn);
  if (pattern == "*") return true;
  // Tested before the one-sided forms, which would otherwise take the second asterisk as literal
  // text. "**" leaves an empty middle and so matches every task.
  if (pattern.size() >= 2 && pattern.front() == '*' && pattern.back() == '*')
    return task.find(pattern.substr(1, pattern.size() - 2)) != std::string::npos;
  if (!pattern.empty() && pattern.front() == '*') return task.ends_with(pattern.substr(1));
  if (!pattern.empty() && pattern.back() == '*') return task.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == task;
}

int assessComplexity(const std::string& task) {
  const std::string lower = util::toLower(task);
  // Each word counts once however often it occurs: "refactor multiple modules" gives 1 + 2 = 3.
  int score = 1;
  for (const char* w : kComplexityWords)
    if (lower.find(w) != std::string::npos) ++score;
  return std::min(score, 5);
}

Delegator::Delegator(std::weak_ptr<Manager> manager_, std::shared_ptr<Orchestrator> orchestrator_)
    : manager(std::move(manager_)), orchestrator(std::move(orchestrator_)) {}

void Delegator::loadDefaultRules() {
  auto rule = [](const char* id, const char* name, const char* description, const char* type, int priority,
                 std::vector<std::string> keywords) {
    DelegationRule r;
    r.ID = id;
    r.Name = name;
    r.Description = description;
    r.AgentType = type;
    r.Priority = priority;
    r.Keywords = std::move(keywords);
    r.Enabled = true;
    return r;
  };
  // Shared keywords are settled by priority, then by position: "review this merge" matches
  // analyze-code (1) and code-review (3), and analyze-code wins; "add unit tests" matches two
  // rules of priority 2, and implement-feature wins because it stands first.
  std::vector<DelegationRule> defaults = {
      rule("analyze-code", "Análise de Código", "Delega análise de código para analyzer", "analyzer", 1,
           {"analis", "analyz", "review", "audit", "check", "inspect"}),
      rule("implement-feature", "Implementação de Feature", "Delega implementação para implementer", "implementer", 2,
           {"implement", "criar", "create", "add", "build", "develop", "feature"}),
      rule("write-tests", "Escrita de Testes", "Delega criação de testes para tester", "tester", 2,
           {"test", "teste", "coverage", "unit", "integra"}),
      rule("refactor", "Refatoração", "Delega refatoração para refactorer", "refactorer", 3,
           {"refactor", "refator", "cleanup", "clean", "optim", "improve", "melhorar"}),
      rule("documentation", "Documentação", "Delega documentação para documenter", "documenter", 4,
           {"document", "doc", "readme", "comment", "explain"}),
      rule("code-review", "Code Review", "Delega review para reviewer", "reviewer", 3,
           {"review", "revisar", "pr", "pull request", "merge"}),
  };
  std::unique_lock lk(mu);
  // Replaces the whole table, so rules added earlier and changed Enabled flags are lost.
  rules = std::move(defaults);
}

std::optional<DelegationRule> Delegator::ShouldDelegate(const std::string& task) const {
  std::shared_lock lk(mu);
  if (!enabled) return std::nullopt;
  const std::string lower = util::toLower(task);
  const DelegationRule* best = nullptr;
  for (const auto& r : rules) {
    if (!r.Enabled || !ruleMatches(r, lower)) continue;
    // Strictly smaller, so among equal priorities the earliest rule stays chosen.
    if (!best || r.Priority < best->Priority) best = &r;
  }
  if (!best) return std::nullopt;
  // Returned as a copy, because `best` points into `rules` and holds only while the lock does.
  return *best;
}

// ShouldDelegate has released the lock by the time the agent is spawned. Disabled delegation and
// an unmatched task give the same error.
util::Result<SubagentPtr> Delegator::Delegate(const util::Context& ctx, const std::string& task) {
  auto rule = ShouldDelegate(task);
  if (!rule) return util::fail("nenhuma regra de delegação corresponde à tarefa");
  return DelegateWithRule(ctx, task, *rule);
}

util::Result<SubagentPtr> Delegator::DelegateWithRule(const util::Context&, const std::string& task,
                                                      const DelegationRule& rule) {
  DelegationRecord rec;
  rec.ID = fmt::format("del-{}", util::uniqueUnixNanos());
  rec.Task = task;
  rec.RuleMatched = rule.ID;
  rec.AgentType = rule.AgentType;
  rec.Timestamp = now();
  // Holding the shared pointer keeps the manager alive through Spawn; if it is already gone, the
  // attempt still ends as a "failed" record.
  auto m = manager.lock();
  util::Result<SubagentPtr> spawned =
      m ? m->Spawn(rule.AgentType, task) : util::Result<SubagentPtr>(util::fail("subagent manager not available"));
  if (!spawned) {
    rec.Status = "failed";
    addRecord(std::move(rec));
    return util::fail(spawned.error());
  }
  rec.SubagentID = (*spawned)->ID;
  // Success stays false here: "spawned" says that the agent exists, not how its work ended.
  rec.Status = "spawned";
  addRecord(std::move(rec));
  return spawned;
}

util::Result<PlanPtr> Delegator::DelegateComplex(const util::Context& ctx, const std::string& task) {
  return orchestrator->Delegate(ctx, task);
}

util::Result<DelegationOutcome> Delegator::AutoDelegate(const util::Context& ctx, const std::string& task) {
  DelegationOutcome out;
  // Below 3 means at most one complexity word. On success only one field of the outcome is filled.
  if (assessComplexity(task) < 3) {
    auto s = Delegate(ctx, task);
    if (!s) return util::fail(s.error());
    out.subagent = *s;
    return out;
  }
  auto plan = DelegateComplex(ctx, task);
  if (!plan) return util::fail(plan.error());
  out.plan = *plan;
  return out;
}

void Delegator::AddRule(DelegationRule rule) {
  std::unique_lock lk(mu);
  // Appended last, so it loses ties of priority. IDs are not compared: with duplicates, GetRule,
  // RemoveRule and setEnabled act on the first.
  rules.push_back(std::move(rule));
}

bool Delegator::RemoveRule(const std::string& id) {
  std::unique_lock lk(mu);
  auto it = std::find_if(rules.begin(), rules.end(), [&](const DelegationRule& r) { return r.ID == id; });
  if (it == rules.end()) return false;
  rules.erase(it);
  return true;
}

std::optional<DelegationRule> Delegator::GetRule(const std::string& id) const {
  std::shared_lock lk(mu);
  for (const auto& r : rules)
    if (r.ID == id) return r;
  return std::nullopt;
}

std::vector<DelegationRule> Delegator::ListRules() const {
  std::shared_lock lk(mu);
  return rules;
}

bool Delegator::setEnabled(const std::string& id, bool on) {
  std::unique_lock lk(mu);
  for (auto& r : rules) {
    if (r.ID == id) {
      r.Enabled = on;
      return true;
    }
  }
  return false;
}
bool Delegator::EnableRule(const std::string& id) { return setEnabled(id, true); }
bool Delegator::DisableRule(const std::string& id) { return setEnabled(id, false); }

void Delegator::Enable() {
  std::unique_lock lk(mu);
  enabled = true;
}
void Delegator::Disable() {
  std::unique_lock lk(mu);
  enabled = false;
}
bool Delegator::IsEnabled() const {
  std::shared_lock lk(mu);
  return enabled;
}

void Delegator::addRecord(DelegationRecord r) {
  std::unique_lock lk(mu);
  // Drops the oldest records from the front to leave room for one: at 1000 entries, 1000 - 1000 +
  // 1 = 1 is erased before the push.
  if (history.size() >= kMaxHistory) history.erase(history.begin(), history.begin() + (history.size() - kMaxHistory + 1));
  history.push_back(std::move(r));
}

std::vector<DelegationRecord> Delegator::GetHistory(int n) const {
  std::shared_lock lk(mu);
  size_t take = history.size();
  // n is tested for sign before the cast, since a negative int would become a huge size_t.
  if (n > 0 && static_cast<size_t>(n) < take) take = static_cast<size_t>(n);
  std::vector<DelegationRecord> out(history.rbegin(), history.rbegin() + static_cast<std::ptrdiff_t>(take));
  return out;
}

std::map<std::string, int64_t> Delegator::Stats() const {
  std::shared_lock lk(mu);
  int64_t enabledRules = 0, successful = 0, failed = 0;
  for (const auto& r : rules)
    if (r.Enabled) ++enabledRules;
  for (const auto& h : history) {
    // A record that is spawned but not marked successful falls in neither count, so the two may
    // add up to less than total_delegations.
    if (h.Success) ++successful;
    else if (h.Status == "failed") ++failed;
  }
  return {{"total_rules", static_cast<int64_t>(rules.size())},
          {"enabled_rules", enabledRules},
          {"total_delegations", static_cast<int64_t>(history.size())},
          {"successful", successful},
          {"failed", failed}};
}

std::string Delegator::FormatRules() const {
  std::shared_lock lk(mu);
  std::string out = "\nRegras de Delegação Automática:\n" + separator();
  int enabledRules = 0;
  for (const auto& r : rules) {
    if (r.Enabled) ++enabledRules;
    out += fmt::format("  {} {} → {} │ {}\n", r.Enabled ? "✓" : "○", padRight(r.Name, 20), padRight(r.AgentType, 12),
                       cutWithDots(util::join(r.Keywords, ", "), 30, 27));
  }
  if (rules.empty()) out += "  Nenhuma regra configurada.\n";
  out += separator();
  out += fmt::format("  {} regras ({} ativas) │ {} delegações\n", rules.size(), enabledRules, history.size());
  return out;
}

std::string Delegator::FormatHistory(int n) const {
  std::string out = "\nHistórico de Delegações:\n" + separator();
  // GetHistory locks for itself and returns copies, so the formatting runs without `mu`.
  const auto records = GetHistory(n);
  for (const auto& r : records) {
    const char* mark = r.Success ? "✓" : (r.Status == "failed" ? "✗" : "○");
    out += fmt::format("  {} {} │ {} │ {}\n", timeOfDay(r.Timestamp), mark, padRight(r.AgentType, 12),
                       cutWithDots(r.Task, 30, 27));
  }
  if (records.empty()) out += "  Nenhuma delegação registrada.\n";
  out += separator();
  return out;
}

}  // namespace solvaren::subagents
