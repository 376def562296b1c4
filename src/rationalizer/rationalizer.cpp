// The engine object: construction, wiring of its collaborators, the workspace switch, clearing,
// the model switch and the plain accessors.
#include "rationalizer/rationalizer.h"

#include <cstdio>

#include <fmt/format.h>

#include "config/version.h"
#include "firewall/firewall.h"
#include "llm/client.h"
#include "memory/memory.h"
#include "memory/smart_context.h"
#include "rationalizer/context/context_pressure.h"
#include "rationalizer/context/pair_repair.h"
#include "rationalizer/context/pruning.h"
#include "rationalizer/plans.h"
#include "rationalizer/runner/checklist.h"
#include "rationalizer/workspace_firewall.h"
#include "tools/registry.h"
#include "util/log.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

namespace {

// Guards the hook, which one thread may replace while another is applying a verbosity.
std::mutex verbosityHookMu;
std::function<void(int)>& verbosityHook() {
  static std::function<void(int)> hook;
  return hook;
}

// Built from the clock's time since its epoch: 1.5 seconds gives session-1500000000. Two engines
// created at the same clock value would share an id.
std::string newSessionID(const util::Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  return fmt::format("session-{}", ns);
}

}  // namespace

void setTerminalVerbosityHook(std::function<void(int)> hook) {
  std::lock_guard lk(verbosityHookMu);
  verbosityHook() = std::move(hook);
}

void applyTerminalVerbosity(int n) {
  std::function<void(int)> hook;
  {
    std::lock_guard lk(verbosityHookMu);
    // Copied under the lock and called outside it, so a hook that installs another hook does not
    // deadlock on the non-recursive mutex.
    hook = verbosityHook();
  }
  if (hook) hook(n);
}

// ---- Construction and wiring ----

std::shared_ptr<Rationalizer> Rationalizer::New(std::shared_ptr<config::Config> cfg,
                                                std::shared_ptr<util::Clock> clock) {
  // Shared ownership is required, because AsEngine calls shared_from_this, which throws for an
  // object no shared_ptr owns.
  return std::make_shared<Rationalizer>(std::move(cfg), std::move(clock));
}

// The members are initialised in their declared order, which matters here: session_, runner_,
// sessionID and level all read from services_, so it has to stay declared first.
Rationalizer::Rationalizer(std::shared_ptr<config::Config> cfg, std::shared_ptr<util::Clock> clock)
    : services_(std::move(cfg), std::move(clock)),
      session_(services_.clock()),
      runner_(services_, session_),
      sessionID(newSessionID(services_.clock())),
      level(services_.config().Rationalizer.DefaultLevel) {
  // Holds the bare pointer because shared_from_this does not work inside a constructor, and an
  // owning pointer stored in a member would keep the engine alive for good.
  services_.setSubagentFactory([this] { return newSubagentManager(); });
}

// Debates are cancelled, while message workers are only waited for and run to their own end.
// Joining in the destructor's body matters, since the tasks use members that are destroyed right
// after it.
Rationalizer::~Rationalizer() {
  // A debate never outlives its engine.
  stopDebates();
  std::vector<Worker> ws;
  {
    std::lock_guard lk(workersMu);
    // The list is taken out under the lock and joined without it, so a task that needs workersMu
    // can still finish.
    ws.swap(workers);
  }
  for (auto& w : ws)
    if (w.thread.joinable()) w.thread.join();
}

util::Status Rationalizer::InitForTUI() {
  if (services_.client()) return util::ok();
  loadSessionState();
  if (auto st = wireClient(); !st) return st;
  if (auto st = wireMemory(); !st) return st;
  wireSmartContext();
  wireRegistry();
  // Comes last because it hands the workspace path to the registry wired just above.
  wireWorkspace();
  return util::ok();
}

util::Status Rationalizer::wireClient() {
  auto c = llm::NewClient(services_.llmConfig());
  if (!c) return util::fail(util::wrap("creating LLM client", c.error()));
  services_.setClient(*c);
  return util::ok();
}

util::Status Rationalizer::wireMemory() {
  // A memory attached before the wiring is kept.
  if (services_.memory()) return util::ok();
  auto m = memory::New(services_.config().Memory);
  if (!m) return util::fail(util::wrap("creating memory system", m.error()));
  services_.setMemory(std::shared_ptr<memory::Memory>(std::move(*m)));
  return util::ok();
}

void Rationalizer::wireSmartContext() {
  if (services_.smartContext()) return;
  std::shared_ptr<memory::SmartContextManager> sc = memory::NewSmartContextManager("");
  // Reads the client at call time, so a later model switch is honoured.
  sc->SetSummarizeFunc([this](const std::string& text, int) -> util::Result<std::string> {
    auto cl = services_.client();
    if (!cl) return util::fail("LLM client not initialized");
    // Uses the background context, so cancelling a run does not reach this request.
    return cl->Summarize(util::Context::background(), text);
  });
  services_.setSmartContext(std::move(sc));
}

void Rationalizer::wireRegistry() {
  if (services_.registry()) return;
  std::shared_ptr<tools::Registry> reg = tools::NewRegistry();
  const auto& cloud = services_.config().Cloud;
  // Both values are needed; with either one empty the registry is still installed, just without
  // the cloud and search settings.
  if (!cloud.Endpoint.empty() && !cloud.APIKey.empty()) {
    reg->SetCloudConfig(cloud.Endpoint, cloud.APIKey);
    reg->SetSearchService(cloud.Endpoint, cloud.APIKey);
  }
  services_.setRegistry(std::move(reg));
}

void Rationalizer::wireWorkspace() {
  if (!services_.workspace()) {
    // A folder that cannot be opened is no error here: the engine goes on without a workspace.
    if (auto ws = workspace::New("")) {
      std::shared_ptr<workspace::Workspace> w = *ws;
      services_.setWorkspace(w);
      if (w->Exists()) {
        std::printf("[Workspace: %s]\n", w->Path.c_str());
        std::fflush(stdout);
      }
    }
  }
  // Runs for a workspace opened just above as well as for one attached earlier, so the registry
  // learns its root either way.
  if (auto ws = services_.workspace()) {
    if (auto reg = services_.registry()) reg->SetWorkspaceRoot(ws->Path);
    loadWorkspaceFirewallRules();
  }
}

void Rationalizer::loadWorkspaceFirewallRules() {
  auto fw = services_.firewall();
  auto ws = services_.workspace();
  if (!fw || !ws) return;
  for (const auto& line : applyWorkspaceToFirewall(*fw, *ws)) std::fputs(line.c_str(), stdout);
  // Copied after the workspace's rules have been applied, so the registry gets the value now in
  // force.
  if (auto reg = services_.registry()) reg->SetStrictWorkspace(fw->StrictWorkspace());
  std::fflush(stdout);
}

void Rationalizer::SetObserver(std::shared_ptr<agent::Observer> observer) {
  services_.events().SetExternalObserver(std::move(observer));
}

std::shared_ptr<agent::EventBus> Rationalizer::Events() { return services_.eventBus(); }
std::shared_ptr<agent::EventBus> Rationalizer::GetEventBus() { return services_.eventBus(); }
std::shared_ptr<agent::Engine> Rationalizer::AsEngine() { return shared_from_this(); }

// The session id and workspace root are copied when the run is made, while autonomy is a callback,
// so a change takes effect in the middle of a run. The callback holds the bare engine pointer, so
// the run must not be used after the engine is gone.
agent::ToolRun Rationalizer::toolRun(const util::Context& ctx, const TextChannel& ch) {
  agent::ToolRun run;
  run.ctx = ctx;
  run.channel = ch;
  run.autonomy = [this] { return savedAutonomy.load(); };
  run.sessionID = sessionID;
  run.workspaceRoot = services_.workspacePath();
  return run;
}

// ---- Workspace switch, clearing, model switch ----

void Rationalizer::stopRuns() { stopAll(workers); }
void Rationalizer::stopDebates() { stopAll(debates); }

// Works in three passes: take the list out under the lock, cancel every task, then join them.
// Cancelling all before the first join lets the tasks wind down side by side, so the wait is about
// that of the slowest and not the sum. No lock is held while joining.
void Rationalizer::stopAll(std::vector<Worker>& list) {
  std::vector<Worker> ws;
  {
    std::lock_guard lk(workersMu);
    ws.swap(list);
  }
  for (auto& w : ws)
    if (w.cancel) w.cancel();
  const auto self = std::this_thread::get_id();
  std::vector<Worker> keep;
  for (auto& w : ws) {
    // A run cannot wait for itself; it ends on its own once cancelled.
    if (w.thread.get_id() == self) keep.push_back(std::move(w));
    else if (w.thread.joinable()) w.thread.join();
  }
  // The caller's own entry goes back because destroying its jthread here would make the thread
  // join itself. It is appended, not assigned, as other tasks may have been added while the lock
  // was free.
  if (!keep.empty()) {
    std::lock_guard lk(workersMu);
    for (auto& w : keep) list.push_back(std::move(w));
  }
}

util::Status Rationalizer::SwitchWorkspace(const std::string& path) {
  std::lock_guard runs(runsMu);
  // Opening reads the project files: done before anything is changed.
  auto opened = workspace::New(path);
  if (!opened) return util::fail(util::wrap("switching workspace", opened.error()));
  std::shared_ptr<workspace::Workspace> ws = *opened;
  // What the running answer still writes (its partial text, its error line) belongs to the
  // conversation it started in, which is dropped below.
  stopRuns();
  // A debate rewrites a message of the conversation it started in, which is dropped below.
  stopDebates();
  // From here on no other task of the old project is running, so the new workspace and the emptied
  // conversation cannot be mixed with its late writes.
  services_.setWorkspace(ws);
  session_.clearConversation();
  if (auto reg = services_.registry()) reg->SetWorkspaceRoot(ws->Path);
  // Reads the workspace from services_, so it has to follow setWorkspace.
  loadWorkspaceFirewallRules();
  return util::ok();
}

void Rationalizer::Clear() {
  session_.clear();
  // Events still queued belong to the conversation just dropped, so they are thrown away with it.
  services_.events().Drain();
}

void Rationalizer::SetModel(const std::string& model) {
  services_.setModelName(model);
  // A client that cannot be made leaves the previous one in use.
  if (auto c = llm::NewClient(services_.llmConfig())) services_.setClient(*c);
  session_.setToolDepth(0);
  // The provider style block depends on the model, so the system message already in the
  // conversation has to be rewritten.
  rebuildSystemPrompt();
}

// The first number is the session's token count, the second the limit it is measured against.
std::pair<int64_t, int64_t> Rationalizer::GetContextStats() {
  return {session_.tokens(), services_.contextLimits().limit};
}
std::string Rationalizer::GetConversationSnapshot() { return session_.snapshotJson(); }

// The RunHistory lives for this call only, while the compactor and its working state come from
// compaction_ and carry over to the next call. Limits are read afresh each time, so a model switch
// is taken into account.
TidyReport Rationalizer::fitContext(const util::Context& ctx) {
  const llm::ContextLimits limits = services_.contextLimits();
  RunHistory history(session_, compaction_.obtain(services_.client(), limits.compaction), compaction_.work(),
                     ContextBudget{limits.limit, 0});
  return history.beforeRequest(ctx, 0, session_.recentFiles(kRecoveryMaxPaths));
}

// Set up like fitContext, but goes straight to the retry compaction and skips the usual tidy-up
// steps.
RetryCompaction Rationalizer::compactContext(const util::Context& ctx) {
  const llm::ContextLimits limits = services_.contextLimits();
  RunHistory history(session_, compaction_.obtain(services_.client(), limits.compaction), compaction_.work(),
                     ContextBudget{limits.limit, 0});
  return history.compactForRetry(ctx, 0, session_.recentFiles(kRecoveryMaxPaths));
}

// Returns a callback that edits the child's conversation in place. It reads the limits at each
// call and holds the bare engine pointer, so it must not be called after the engine is gone.
subagents::FitHistory Rationalizer::childContextFit() {
  return [this](std::vector<types::Message>& conversation, int64_t toolDefsTokens) {
    const llm::ContextLimits limits = services_.contextLimits();
    const ContextBudget budget{limits.limit, toolDefsTokens};
    // Old tool results are cleared first, as in the turn loop; no summary is asked for a child.
    // A child's conversation is short (a few iterations, all among the newest messages pruning
    // keeps), so clearToLimit does most of the work.
    const Compactor clearing(nullptr, limits.compaction);
    // Tool definitions count too: with a threshold of 1000, 900 tokens of messages and 200 of
    // definitions make 1100 and trigger the clearing.
    if (calculateMessagesTokens(conversation) + toolDefsTokens > clearing.microAt())
      clearing.MicroCompact(conversation, kMicroCompactKeep);
    pruneMessages(conversation, budget.historyLimit());
    clearToLimit(conversation, budget.historyLimit());  // whether it had to clear is not needed here
    // Comes last because the steps above can leave a tool call without its result, or a result
    // without its call.
    sanitizeToolPairs(conversation);
  };
}

// ---- Plain accessors ----

std::map<std::string, agent::ChecklistItem> Rationalizer::ChecklistItems() { return session_.checklist(); }
// Derived from the phase, so there is no separate flag to keep in step.
bool Rationalizer::GetPlanMode() { return session_.phase() == types::Phase::Plan; }
types::Phase Rationalizer::Phase() { return session_.phase(); }
types::Phase Rationalizer::GetPhase() { return Phase(); }
std::string Rationalizer::LastStopReason() { return session_.stopReason(); }
std::string Rationalizer::LastPlanText() { return session_.lastPlanText(); }
std::string Rationalizer::LastPlanPath() { return session_.lastPlanPath(); }
std::string Rationalizer::LastSummary() { return session_.summary(); }
std::vector<types::Message> Rationalizer::Messages() { return session_.snapshot(); }
void Rationalizer::SetPendingSkill(const util::Json& skill) { session_.setPendingSkill(skill); }
std::string Rationalizer::SessionID() { return sessionID; }
std::shared_ptr<audit::Trail> Rationalizer::Audit() { return services_.audit(); }
std::string Rationalizer::GetAPIKey() { return services_.config().Cloud.APIKey; }
std::string Rationalizer::GetAPIEndpoint() { return services_.config().Cloud.Endpoint; }
std::string Rationalizer::GetModel() { return services_.modelName(); }
std::string Rationalizer::GetVersionString() { return "Solvaren v" + config::ClientVersion(); }
std::shared_ptr<workspace::Workspace> Rationalizer::GetWorkspace() { return services_.workspace(); }
std::string Rationalizer::GetWorkspacePath() { return services_.workspacePath(); }

void Rationalizer::SeedChecklistFromPlan(const std::string& plan) {
  auto steps = parsePlanSteps(plan);
  // A plan without recognisable steps leaves the present checklist untouched.
  if (!steps.empty()) seedChecklistFromItems(session_, services_.events(), steps);
}

std::string Rationalizer::GetLevel() {
  std::lock_guard lk(levelMu);
  return level;
}

void Rationalizer::SetLevel(const std::string& lv) {
  {
    std::lock_guard lk(levelMu);
    level = lv;
  }
  // Called after levelMu is released: that lock is a leaf, and a reload that asked for the level
  // under it would deadlock.
  reloadProjectConfigForMode(lv);
}

int Rationalizer::GetAutonomy() {
  int v = savedAutonomy.load();
  // Values from 0 to 2 are returned as stored; anything else reads as 2.
  return (v < 0 || v > 2) ? 2 : v;
}

// Passes the setting to three places: the stored value, the label in the user interface and the
// firewall. For n = 1 it stores 1, shows "medium" and switches the firewall's autonomous mode off;
// only 2 switches it on. The interface and the firewall are optional and skipped when absent.
void Rationalizer::SetAutonomy(int n) {
  savedAutonomy.store(n);
  if (auto u = services_.ui()) {
    if (n == 0) u->SetAutonomy("low");
    else if (n == 1) u->SetAutonomy("medium");
    else if (n == 2) u->SetAutonomy("high");
  }
  if (auto fw = services_.firewall()) fw->SetAutonomousMode(n == 2);
}

int Rationalizer::GetVerbose() { return savedVerbose.load(); }

void Rationalizer::SetVerbose(int n) {
  savedVerbose.store(n);
  // Without an installed hook this does nothing, and the stored value is still what GetVerbose
  // returns.
  applyTerminalVerbosity(n);
}

util::Status Rationalizer::SubmitFeedback(std::string_view) { return util::ok(); }

}  // namespace solvaren::rationalizer
