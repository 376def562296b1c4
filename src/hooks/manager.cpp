/*
 * Connects the program's events to the hook executor: each Run wrapper fills a context and passes
 * it to RunHooks, which checks the switches, runs the hooks and records the results. One shared
 * mutex guards the loader, executor and switches; hook runs hold it shared, while Reload and the
 * switches take it exclusively and so wait for running hooks. The history has its own mutex, since
 * several runs may finish at once. The listing functions format this state as text for the user.
 */
#include <fmt/format.h>

#include "hooks/hooks.h"
#include "util/files.h"

namespace solvaren::hooks {

namespace {

// Built by appending strings because the line character takes three bytes in UTF-8 and doesn't fit
// in a char.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 61; ++i) r += "─";
  return r + "\n";
}();

// Lengths are in bytes. Callers pass keep = max - 3 to leave room for the dots: with 20 and 17, a
// 25-byte name becomes 17 bytes plus "...", 20 in all.
std::string cut(const std::string& s, size_t max, size_t keep) {
  return s.size() > max ? s.substr(0, keep) + "..." : s;
}

}  // namespace

std::string GetUser() {
  for (const char* k : {"USER", "USERNAME"})
    if (const char* v = std::getenv(k); v && *v) return v;
  return "unknown";
}

Manager::Manager(std::string projectDir)
    : Manager(projectDir, util::homeDir().empty() ? std::string() : util::joinPath(util::homeDir(), ".solvaren")) {}

Manager::Manager(std::string projectDir, std::string globalDir)
    : projectDir_(std::move(projectDir)),
      globalDir_(std::move(globalDir)),
      background_(std::make_shared<util::TaskGroup>()),
      consent_(std::make_shared<Consent>()) {
  // The loader reads from disk during construction; problems found there don't stop it and are
  // available from GetErrors.
  loader_ = std::make_unique<Loader>(projectDir_, globalDir_);
  auto cfg = loader_->Load();
  executor_ = std::make_unique<Executor>(projectDir_, cfg, background_, consent_);
}

// Waits for the tasks of async hooks before the members are destroyed, so destruction can take as
// long as those hooks still run.
Manager::~Manager() { background_->joinAll(); }

// Files are read and the new pair is built before the lock is taken, so hooks can go on running
// meanwhile. Loader and executor are swapped together so that both refer to the same
// configuration. The task group and the consent object are passed on, which keeps earlier answers.
// Problems in the files don't change the returned status; they show in GetErrors.
util::Status Manager::Reload() {
  auto loader = std::make_unique<Loader>(projectDir_, globalDir_);
  auto cfg = loader->Load();
  auto executor = std::make_unique<Executor>(projectDir_, cfg, background_, consent_);
  std::unique_lock lk(mu_);
  loader_ = std::move(loader);
  executor_ = std::move(executor);
  return util::ok();
}

void Manager::SetConsent(ConsentFn ask) { consent_->setAsk(std::move(ask)); }

std::pair<std::vector<HookResult>, bool> Manager::RunHooks(const HookType& type, const HookContext& ctx) {
  // Held until the hooks have run, because Reload destroys the old executor when it swaps. For the
  // same reason nothing that runs on this thread in between may call Reload or a switch.
  std::shared_lock lk(mu_);
  // A switched-off event gives no results and true, and leaves no trace in the history.
  if (globalDisabled_) return {{}, true};
  if (auto it = disabled_.find(type); it != disabled_.end() && it->second) return {{}, true};
  auto [results, ok] = executor_->ExecuteAll(type, ctx);
  {
    // Taken once for the batch, so the results of one call stay next to each other even when other
    // events finish at the same time.
    std::lock_guard hl(historyMu_);
    for (const auto& r : results) {
      // Drops the oldest entry before adding, so the size doesn't pass kMaxHookHistory; entries
      // stay ordered from oldest to newest, which GetHistory relies on.
      if (history_.size() >= kMaxHookHistory) history_.erase(history_.begin());
      history_.push_back(HookEntry{r.Timestamp, type, r.Hook ? r.Hook->Name : "", r.Success, r.Duration, r.Error});
    }
  }
  return {results, ok};
}

// Fills what the wrappers share. The other fields keep their empty defaults, and ShouldRun reads
// an empty skill, agent or file as "filter doesn't apply".
HookContext Manager::newContext(const std::string& actionType) const {
  HookContext c;
  c.ActionType = actionType;
  c.ProjectDir = projectDir_;
  c.User = GetUser();
  return c;
}

// The pre wrappers return the flag from RunHooks along with the results; the post wrappers drop
// it, as the action is already over.
std::pair<std::vector<HookResult>, bool> Manager::RunPreCommand(const std::string& command) {
  auto c = newContext("command");
  c.Command = command;
  return RunHooks("pre_command", c);
}

std::vector<HookResult> Manager::RunPostCommand(const std::string& command, bool success, util::Duration d) {
  auto c = newContext("command");
  c.Command = command;
  c.Status = success ? "success" : "error";
  c.Duration = d;
  return RunHooks("post_command", c).first;
}

std::pair<std::vector<HookResult>, bool> Manager::RunPreSkill(const std::string& name) {
  auto c = newContext("skill");
  c.SkillName = name;
  return RunHooks("pre_skill", c);
}

std::vector<HookResult> Manager::RunPostSkill(const std::string& name, bool success, util::Duration d) {
  auto c = newContext("skill");
  c.SkillName = name;
  c.Status = success ? "success" : "error";
  c.Duration = d;
  return RunHooks("post_skill", c).first;
}

std::pair<std::vector<HookResult>, bool> Manager::RunPreAgent(const std::string& id, const std::string& agentType) {
  auto c = newContext("agent");
  c.AgentID = id;
  c.AgentType = agentType;
  return RunHooks("pre_agent", c);
}

std::vector<HookResult> Manager::RunPostAgent(const std::string& id, const std::string& agentType, bool success,
                                              util::Duration d) {
  auto c = newContext("agent");
  c.AgentID = id;
  c.AgentType = agentType;
  c.Status = success ? "success" : "error";
  c.Duration = d;
  return RunHooks("post_agent", c).first;
}

std::pair<std::vector<HookResult>, bool> Manager::RunPreToolUse(const std::string& tool, const util::Json& params) {
  auto c = newContext("tool");
  c.ToolName = tool;
  c.ToolParams = params;
  return RunHooks("pre_tool_use", c);
}

std::vector<HookResult> Manager::RunPostToolUse(const std::string& tool, const util::Json& params,
                                                const std::string& result, util::Duration d) {
  auto c = newContext("tool");
  c.ToolName = tool;
  c.ToolParams = params;
  c.ToolResult = result;
  c.Status = "success";
  c.Duration = d;
  return RunHooks("post_tool_use", c).first;
}

std::vector<HookResult> Manager::RunPostToolFailure(const std::string& tool, const util::Json& params,
                                                    const std::string& error, util::Duration d) {
  auto c = newContext("tool");
  c.ToolName = tool;
  c.ToolParams = params;
  c.ToolError = error;
  // The same text goes into the tool's own field and the general Error field, the one RunOnError
  // also fills.
  c.Error = error;
  c.Status = "error";
  c.Duration = d;
  return RunHooks("post_tool_failure", c).first;
}

std::vector<HookResult> Manager::RunStop(const std::string& status, util::Duration d) {
  auto c = newContext("stop");
  c.Status = status;
  c.Duration = d;
  return RunHooks("stop", c).first;
}

// Works on the caller's record when there is one, so its ActionType and other details reach the
// hooks and the changed fields remain visible to the caller. With a null ctx a local record is
// used and ActionType stays empty.
std::vector<HookResult> Manager::RunOnError(const std::string& error, HookContext* ctx) {
  HookContext local;
  HookContext& c = ctx ? *ctx : local;
  c.Status = "error";
  c.Error = error;
  c.ProjectDir = projectDir_;
  c.User = GetUser();
  return RunHooks("on_error", c).first;
}

std::vector<HookResult> Manager::RunSessionStart() {
  auto c = newContext("session");
  c.Status = "start";
  return RunHooks("on_session_start", c).first;
}

std::vector<HookResult> Manager::RunSessionEnd(util::Duration d) {
  auto c = newContext("session");
  c.Status = "end";
  c.Duration = d;
  return RunHooks("on_session_end", c).first;
}

// Lifts the switch of this type only; after DisableAll the type stays off until EnableAll.
void Manager::Enable(const HookType& type) {
  std::unique_lock lk(mu_);
  disabled_.erase(type);
}

void Manager::Disable(const HookType& type) {
  std::unique_lock lk(mu_);
  disabled_[type] = true;
}

void Manager::EnableAll() {
  std::unique_lock lk(mu_);
  globalDisabled_ = false;
  disabled_.clear();
}

// Leaves the switches of single types in place; EnableAll clears both kinds.
void Manager::DisableAll() {
  std::unique_lock lk(mu_);
  globalDisabled_ = true;
}

// Takes the lock itself, so it must not be called by a thread that already holds mu_.
bool Manager::IsEnabled(const HookType& type) const {
  std::shared_lock lk(mu_);
  if (globalDisabled_) return false;
  auto it = disabled_.find(type);
  return !(it != disabled_.end() && it->second);
}

// Runs the type's hooks whatever the switches say and adds nothing to the history.
std::vector<HookResult> Manager::TestHook(const HookType& type) const {
  std::shared_lock lk(mu_);
  std::vector<HookResult> out;
  for (const auto& h : loader_->GetHooks(type)) out.push_back(executor_->TestHook(h));
  return out;
}

std::vector<HookEntry> Manager::GetHistory(int n) const {
  std::lock_guard hl(historyMu_);
  // Copies in reverse, so the newest entry comes first and the cut below keeps the latest: with
  // five entries and n = 2, the fifth and fourth remain. Zero or a negative n returns all; testing
  // n > 0 first keeps a negative value from turning into a huge size_t.
  std::vector<HookEntry> out(history_.rbegin(), history_.rend());
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

std::string Manager::FormatList() const {
  ConfigPtr cfg;
  {
    // Only the pointer is copied under the lock. It keeps the configuration alive if a Reload
    // follows, and the lock has to be released before the loop, where IsEnabled takes it again.
    std::shared_lock lk(mu_);
    cfg = loader_->GetConfig();
  }
  std::string out = "\nHooks Configurados:\n" + kRule;
  bool any = false;
  for (const auto& type : AllHookTypes()) {
    auto it = cfg->Hooks.find(type);
    if (it == cfg->Hooks.end() || it->second.empty()) continue;
    any = true;
    std::string labels;
    for (const auto& h : it->second) {
      std::string label = !h->Name.empty() ? h->Name : !h->Script.empty() ? h->Script : "inline";
      if (h->CanAbort) label += " [abort]";
      if (h->Async) label += " [async]";
      labels += (labels.empty() ? "" : ", ") + label;
    }
    // The width 18 fits the longest event name, user_prompt_submit, so the columns line up.
    out += fmt::format("  {:<18} │ {} hook(s) │ {}{}\n", type, it->second.size(), labels,
                       IsEnabled(type) ? "" : " [DESABILITADO]");
  }
  if (!any) out += "  Nenhum hook configurado.\n  Crie .solvaren/hooks.yaml ou scripts em .solvaren/hooks/\n";
  out += kRule;
  if (cfg->Config.InheritGlobal) {
    size_t global = 0;
    for (const auto& [t, list] : cfg->Hooks)
      for (const auto& h : list) global += h->Source == "global";
    if (global > 0) out += fmt::format("  Global: {} hook(s) herdados de ~/.solvaren/hooks/\n", global);
  }
  return out;
}

std::string Manager::FormatHistory(int n) const {
  std::string out = "\nÚltimas Execuções de Hooks:\n" + kRule;
  auto entries = GetHistory(n);
  for (const auto& e : entries) {
    std::string label = cut(e.HookName.empty() ? e.HookType : e.HookName, 20, 17);
    // Placeholder results carry a zero timestamp, shown as midnight rather than as the clock's
    // epoch in local time.
    std::string when = e.Timestamp == util::WallTime{} ? "00:00:00" : util::formatLocal(e.Timestamp, "%H:%M:%S");
    out += fmt::format("  {}  {:<15} {:<20} {} {:.2f}s\n", when, e.HookType, label, e.Success ? "✓" : "✗",
                       std::chrono::duration<double>(e.Duration).count());
    if (!e.Error.empty()) out += "      └─ " + cut(e.Error, 50, 47) + "\n";
  }
  if (entries.empty()) out += "  Nenhuma execução registrada.\n";
  out += kRule;
  return out;
}

// Returns a copy, so the list stays valid after a Reload replaces the loader.
std::vector<std::string> Manager::GetErrors() const {
  std::shared_lock lk(mu_);
  return loader_->GetErrors();
}

std::vector<std::string> Manager::Validate() const {
  std::shared_lock lk(mu_);
  return loader_->ValidateHooks();
}

}  // namespace solvaren::hooks
