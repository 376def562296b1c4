// The engine object: construction, wiring of its collaborators, the workspace switch, clearing,
// the model switch and the plain accessors.
#include "rationalizer/rationalizer.h"

#include <cstdio>

#include <fmt/format.h>

#include "config/version.h"
#include "llm/client.h"
#include "memory/memory.h"
#include "memory/smart_context.h"
#include "rationalizer/compaction.h"
#include "rationalizer/context_pressure.h"
#include "tools/registry.h"
#include "types/message.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

namespace {

std::mutex verbosityHookMu;
std::function<void(int)>& verbosityHook() {
  static std::function<void(int)> hook;
  return hook;
}

void applyTerminalVerbosity(int n) {
  std::function<void(int)> hook;
  {
    std::lock_guard lk(verbosityHookMu);
    hook = verbosityHook();
  }
  if (hook) hook(n);
}

std::string newSessionID(const util::Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  return fmt::format("session-{}", ns);
}

}  // namespace

void setTerminalVerbosityHook(std::function<void(int)> hook) {
  std::lock_guard lk(verbosityHookMu);
  verbosityHook() = std::move(hook);
}

// ---- Construction and wiring ----

std::shared_ptr<Rationalizer> Rationalizer::New(std::shared_ptr<config::Config> cfg,
                                                std::shared_ptr<util::Clock> clock) {
  return std::make_shared<Rationalizer>(std::move(cfg), std::move(clock));
}

Rationalizer::Rationalizer(std::shared_ptr<config::Config> c, std::shared_ptr<util::Clock> clk)
    : cfg(c ? std::move(c) : std::make_shared<config::Config>(config::DefaultConfig())),
      clock(clk ? std::move(clk) : util::Clock::real()),
      sessionID(newSessionID(*clock)),
      events(std::make_shared<agent::EventBus>(clock)),
      level(cfg->Rationalizer.DefaultLevel) {}

Rationalizer::~Rationalizer() {
  std::vector<Worker> ws;
  {
    std::lock_guard lk(workersMu);
    ws.swap(workers);
  }
  for (auto& w : ws)
    if (w.thread.joinable()) w.thread.join();
}

void Rationalizer::reapWorkersLocked() {
  std::erase_if(workers, [](Worker& w) {
    if (!w.finished->load()) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
}

util::Status Rationalizer::InitForTUI() {
  if (getClient()) return util::ok();

  loadSessionState();

  config::LLMConfig llmCfg;
  {
    std::lock_guard lk(cfgMu);
    llmCfg = cfg->LLM;
  }
  auto c = llm::NewClient(llmCfg);
  if (!c) return util::fail(util::wrap("creating LLM client", c.error()));
  setClient(*c);

  if (!getMemory()) {
    auto m = memory::New(cfg->Memory);
    if (!m) return util::fail(util::wrap("creating memory system", m.error()));
    std::lock_guard lk(refsMu);
    memory_ = std::shared_ptr<memory::Memory>(std::move(*m));
  }

  if (!getSmartContext()) {
    std::shared_ptr<memory::SmartContextManager> sc = memory::NewSmartContextManager("");
    // Reads the client at call time, so a later model switch is honoured.
    sc->SetSummarizeFunc([this](const std::string& text, int) -> util::Result<std::string> {
      auto cl = getClient();
      if (!cl) return util::fail("LLM client not initialized");
      return cl->Summarize(util::Context::background(), text);
    });
    std::lock_guard lk(refsMu);
    smartContextMgr = std::move(sc);
  }

  if (!getRegistry()) {
    std::shared_ptr<tools::Registry> reg = tools::NewRegistry();
    if (!cfg->Cloud.Endpoint.empty() && !cfg->Cloud.APIKey.empty()) {
      reg->SetCloudConfig(cfg->Cloud.Endpoint, cfg->Cloud.APIKey);
      reg->SetSearchService(cfg->Cloud.Endpoint, cfg->Cloud.APIKey);
    }
    setRegistry(std::move(reg));
  }

  if (!getWorkspace()) {
    auto ws = workspace::New("");
    if (ws) {
      std::shared_ptr<workspace::Workspace> w = *ws;
      setWorkspace(w);
      if (w->Exists()) {
        std::printf("[Workspace: %s]\n", w->Path.c_str());
        std::fflush(stdout);
      }
    }
  }

  if (auto ws = getWorkspace()) {
    if (auto reg = getRegistry()) reg->SetWorkspaceRoot(ws->Path);
    if (getFirewall()) applyWorkspaceToFirewall(*ws);
  }
  return util::ok();
}

void Rationalizer::SetObserver(std::shared_ptr<agent::Observer> observer) {
  std::lock_guard lk(mu);
  externalObserver = observer;
  events->SetExternalObserver(std::move(observer));
}

std::shared_ptr<agent::EventBus> Rationalizer::Events() { return events; }
std::shared_ptr<agent::EventBus> Rationalizer::GetEventBus() { return events; }
std::shared_ptr<agent::Engine> Rationalizer::AsEngine() { return shared_from_this(); }

void Rationalizer::stopRuns() {
  std::vector<Worker> ws;
  {
    std::lock_guard lk(workersMu);
    ws.swap(workers);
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
  if (!keep.empty()) {
    std::lock_guard lk(workersMu);
    for (auto& w : keep) workers.push_back(std::move(w));
  }
}

util::Status Rationalizer::SwitchWorkspace(const std::string& path) {
  std::lock_guard runs(runsMu);
  // Opening reads the project files: done before the lock is taken.
  auto opened = workspace::New(path);
  if (!opened) return util::fail(util::wrap("switching workspace", opened.error()));
  std::shared_ptr<workspace::Workspace> ws = *opened;
  // What the running answer still writes (its partial text, its error line) belongs to the
  // conversation it started in, which is dropped below.
  stopRuns();
  {
    std::lock_guard lk(mu);
    setWorkspace(ws);
    messages.clear();
  }
  if (auto reg = getRegistry()) reg->SetWorkspaceRoot(ws->Path);
  if (getFirewall()) applyWorkspaceToFirewall(*ws);
  return util::ok();
}

void Rationalizer::Clear() {
  {
    std::lock_guard lk(mu);
    messages.clear();
    toolDepth = 0;
    distinctFilesTouched.clear();
  }
  events->Drain();
}

void Rationalizer::SetModel(const std::string& model) {
  setModelName(model);
  config::LLMConfig llmCfg;
  {
    std::lock_guard lk(cfgMu);
    llmCfg = cfg->LLM;
  }
  // A client that cannot be made leaves the previous one in use.
  if (auto c = llm::NewClient(llmCfg)) setClient(*c);
  {
    std::lock_guard lk(mu);
    toolDepth = 0;
  }
  rebuildSystemPrompt();
}

std::pair<int64_t, int64_t> Rationalizer::GetContextStats() {
  std::lock_guard lk(mu);
  if (messages.empty()) return {0, kContextTokenLimit};
  return {calculateMessagesTokens(messages), kContextTokenLimit};
}

std::string Rationalizer::GetConversationSnapshot() {
  std::lock_guard lk(mu);
  return util::dumpJson(types::toJson(messages));
}

// ---- Plain accessors ----

bool Rationalizer::GetPlanMode() {
  std::lock_guard lk(mu);
  return phase == types::Phase::Plan;
}

types::Phase Rationalizer::Phase() {
  std::lock_guard lk(mu);
  return phase;
}

types::Phase Rationalizer::GetPhase() { return Phase(); }

std::string Rationalizer::LastStopReason() {
  std::lock_guard lk(mu);
  return lastStopReason;
}

std::string Rationalizer::LastPlanText() {
  std::lock_guard lk(mu);
  return lastPlanText;
}

std::string Rationalizer::LastPlanPath() {
  std::lock_guard lk(mu);
  return lastPlanPath;
}

std::string Rationalizer::LastSummary() {
  std::lock_guard lk(mu);
  return lastSummary;
}

std::vector<types::Message> Rationalizer::Messages() {
  std::lock_guard lk(mu);
  return messages;
}

void Rationalizer::SetPendingSkill(const util::Json& skill) {
  std::lock_guard lk(mu);
  pendingSkill = skill;
}

std::string Rationalizer::SessionID() { return sessionID; }

std::shared_ptr<AuditTrail> Rationalizer::Audit() {
  std::lock_guard lk(refsMu);
  return audit;
}

std::string Rationalizer::GetAPIKey() { return cfg->Cloud.APIKey; }
std::string Rationalizer::GetAPIEndpoint() { return cfg->Cloud.Endpoint; }
std::string Rationalizer::GetModel() { return modelName(); }
std::string Rationalizer::GetVersionString() { return "Solvaren v" + config::ClientVersion(); }
std::shared_ptr<workspace::Workspace> Rationalizer::GetWorkspace() { return getWorkspace(); }
std::string Rationalizer::GetWorkspacePath() { return workspacePath(); }

std::string Rationalizer::workspacePath() const {
  if (auto ws = getWorkspace(); ws && !ws->Path.empty()) return ws->Path;
  std::string cwd = util::currentDir();
  return cwd == "." ? std::string() : cwd;  // "." is how an unreadable folder reads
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
  reloadProjectConfigForMode(lv);
}

int Rationalizer::GetAutonomy() {
  int v = savedAutonomy.load();
  return (v < 0 || v > 2) ? 2 : v;
}

void Rationalizer::SetAutonomy(int n) {
  savedAutonomy.store(n);
  if (auto u = getUI()) {
    if (n == 0) u->SetAutonomy("low");
    else if (n == 1) u->SetAutonomy("medium");
    else if (n == 2) u->SetAutonomy("high");
  }
  if (getFirewall()) applyAutonomyToFirewall(n == 2);
}

int Rationalizer::GetVerbose() { return savedVerbose.load(); }

void Rationalizer::SetVerbose(int n) {
  savedVerbose.store(n);
  applyTerminalVerbosity(n);
}

util::Status Rationalizer::SubmitFeedback(std::string_view) { return util::ok(); }

// ---- Collaborator references ----

std::shared_ptr<llm::Client> Rationalizer::getClient() const {
  std::lock_guard lk(refsMu);
  return client;
}
void Rationalizer::setClient(std::shared_ptr<llm::Client> c) {
  std::lock_guard lk(refsMu);
  client = std::move(c);
}
std::shared_ptr<tools::Registry> Rationalizer::getRegistry() const {
  std::lock_guard lk(refsMu);
  return toolRegistry;
}
void Rationalizer::setRegistry(std::shared_ptr<tools::Registry> r) {
  std::lock_guard lk(refsMu);
  toolRegistry = std::move(r);
}
std::shared_ptr<workspace::Workspace> Rationalizer::getWorkspace() const {
  std::lock_guard lk(refsMu);
  return workspace_;
}
void Rationalizer::setWorkspace(std::shared_ptr<workspace::Workspace> ws) {
  std::lock_guard lk(refsMu);
  workspace_ = std::move(ws);
}
std::shared_ptr<memory::Memory> Rationalizer::getMemory() const {
  std::lock_guard lk(refsMu);
  return memory_;
}
void Rationalizer::setMemory(std::shared_ptr<memory::Memory> m) {
  std::lock_guard lk(refsMu);
  memory_ = std::move(m);
}
std::shared_ptr<memory::SmartContextManager> Rationalizer::getSmartContext() const {
  std::lock_guard lk(refsMu);
  return smartContextMgr;
}
std::shared_ptr<firewall::Firewall> Rationalizer::getFirewall() const {
  std::lock_guard lk(refsMu);
  return firewall_;
}
void Rationalizer::setFirewall(std::shared_ptr<firewall::Firewall> fw) {
  std::lock_guard lk(refsMu);
  firewall_ = std::move(fw);
}
std::shared_ptr<TokenGovernor> Rationalizer::getGovernor() const {
  std::lock_guard lk(refsMu);
  return governor;
}
void Rationalizer::setGovernor(std::shared_ptr<TokenGovernor> g) {
  std::lock_guard lk(refsMu);
  governor = std::move(g);
}
void Rationalizer::setAudit(std::shared_ptr<AuditTrail> a) {
  std::lock_guard lk(refsMu);
  audit = std::move(a);
}
std::shared_ptr<TerminalUI> Rationalizer::getUI() const {
  std::lock_guard lk(refsMu);
  return ui;
}
void Rationalizer::setUI(std::shared_ptr<TerminalUI> u) {
  std::lock_guard lk(refsMu);
  ui = std::move(u);
}
std::shared_ptr<HookRunner> Rationalizer::getHooks() const {
  std::lock_guard lk(refsMu);
  return hooksMgr;
}
void Rationalizer::setHooks(std::shared_ptr<HookRunner> h) {
  std::lock_guard lk(refsMu);
  hooksMgr = std::move(h);
}

std::string Rationalizer::modelName() const {
  std::lock_guard lk(cfgMu);
  return cfg->LLM.Model;
}
void Rationalizer::setModelName(const std::string& model) {
  std::lock_guard lk(cfgMu);
  cfg->LLM.Model = model;
}

}  // namespace solvaren::rationalizer
