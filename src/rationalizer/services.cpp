/*
 * Holds the collaborators that runs share and lets them be replaced while other threads read them.
 * Getters copy a value or a shared pointer under a short lock, and the caller then works on its
 * copy with no lock held. Configuration fields go through cfgMu, the replaceable references
 * through refsMu, and the lazily built subagent manager through subagentsMu.
 */
#include "rationalizer/services.h"

#include "llm/client.h"
#include "util/files.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

namespace {

// The returned copy shares ownership, so an object fetched here stays alive for its caller even if
// a setter replaces it a moment later.
template <class T>
std::shared_ptr<T> read(std::mutex& mu, const std::shared_ptr<T>& ref) {
  std::lock_guard lk(mu);
  return ref;
}

// When the record held the last reference, the replaced object is destroyed at this assignment
// with the lock still held, so its destructor must not call these accessors.
template <class T>
void write(std::mutex& mu, std::shared_ptr<T>& ref, std::shared_ptr<T> value) {
  std::lock_guard lk(mu);
  ref = std::move(value);
}

}  // namespace

// A null configuration or clock is replaced by a default, which lets the accessors dereference
// both unchecked. The event bus is built from clock_, so clock_ must stay declared before events_
// in the class.
Services::Services(std::shared_ptr<config::Config> cfg, std::shared_ptr<util::Clock> clock)
    : cfg_(cfg ? std::move(cfg) : std::make_shared<config::Config>(config::DefaultConfig())),
      clock_(clock ? std::move(clock) : util::Clock::real()),
      events_(std::make_shared<agent::EventBus>(clock_)),
      clientFactory_(&llm::NewClient) {}

std::string Services::modelName() const {
  std::lock_guard lk(cfgMu);
  return cfg_->LLM.Model;
}

// Model and token limit are read under one lock, so the limits never mix the name from before a
// switch with settings from after it.
llm::ContextLimits Services::contextLimits() const {
  std::lock_guard lk(cfgMu);
  return llm::ContextLimitsFor(cfg_->LLM.Model, cfg_->LLM.MaxTokens);
}

// Changes the name only; the client in use stays until setClient replaces it.
void Services::setModelName(const std::string& model) {
  std::lock_guard lk(cfgMu);
  cfg_->LLM.Model = model;
}

bool Services::learningEnabled() const {
  std::lock_guard lk(cfgMu);
  return cfg_->Rationalizer.LearningEnabled;
}

void Services::setLearningEnabled(bool on) {
  std::lock_guard lk(cfgMu);
  cfg_->Rationalizer.LearningEnabled = on;
}

config::LLMConfig Services::llmConfig() const {
  std::lock_guard lk(cfgMu);
  return cfg_->LLM;
}

std::shared_ptr<llm::Client> Services::client() const { return read(refsMu, client_); }
void Services::setClient(std::shared_ptr<llm::Client> c) { write(refsMu, client_, std::move(c)); }
Services::ClientFactory Services::clientFactory() const {
  std::lock_guard lk(refsMu);
  return clientFactory_;
}
// An empty function restores llm::NewClient, so callers of clientFactory() can invoke the result
// without testing it.
void Services::setClientFactory(ClientFactory f) {
  std::lock_guard lk(refsMu);
  clientFactory_ = f ? std::move(f) : ClientFactory(&llm::NewClient);
}
std::shared_ptr<tools::Registry> Services::registry() const { return read(refsMu, registry_); }
void Services::setRegistry(std::shared_ptr<tools::Registry> r) { write(refsMu, registry_, std::move(r)); }
std::shared_ptr<workspace::Workspace> Services::workspace() const { return read(refsMu, workspace_); }
void Services::setWorkspace(std::shared_ptr<workspace::Workspace> ws) { write(refsMu, workspace_, std::move(ws)); }
std::shared_ptr<memory::Memory> Services::memory() const { return read(refsMu, memory_); }
void Services::setMemory(std::shared_ptr<memory::Memory> m) { write(refsMu, memory_, std::move(m)); }
std::shared_ptr<memory::SmartContextManager> Services::smartContext() const { return read(refsMu, smartContext_); }
void Services::setSmartContext(std::shared_ptr<memory::SmartContextManager> sc) {
  write(refsMu, smartContext_, std::move(sc));
}
void Services::setSubagentFactory(SubagentFactory make) {
  std::lock_guard lk(subagentsMu);
  subagentFactory_ = std::move(make);
}

// The factory runs with subagentsMu held, so it must not call subagents() or setSubagentFactory()
// on this record. Once a manager exists, a factory installed later has no effect; a factory that
// returns null is asked again at the next call.
std::shared_ptr<subagents::Manager> Services::subagents() {
  std::lock_guard lk(subagentsMu);
  if (!subagents_ && subagentFactory_) subagents_ = subagentFactory_();
  return subagents_;
}
std::shared_ptr<firewall::Firewall> Services::firewall() const { return read(refsMu, firewall_); }
void Services::setFirewall(std::shared_ptr<firewall::Firewall> fw) { write(refsMu, firewall_, std::move(fw)); }
std::shared_ptr<governor::Governor> Services::governor() const { return read(refsMu, governor_); }
void Services::setGovernor(std::shared_ptr<governor::Governor> g) { write(refsMu, governor_, std::move(g)); }
std::shared_ptr<audit::Trail> Services::audit() const { return read(refsMu, audit_); }
void Services::setAudit(std::shared_ptr<audit::Trail> a) { write(refsMu, audit_, std::move(a)); }
std::shared_ptr<TerminalUI> Services::ui() const { return read(refsMu, ui_); }
void Services::setUI(std::shared_ptr<TerminalUI> u) { write(refsMu, ui_, std::move(u)); }
std::shared_ptr<HookRunner> Services::hooks() const { return read(refsMu, hooks_); }
void Services::setHooks(std::shared_ptr<HookRunner> h) { write(refsMu, hooks_, std::move(h)); }

// The workspace pointer is copied once and tested before its path is read, so a project switch in
// between cannot pull it away.
std::string Services::workspacePath() const {
  if (auto ws = workspace(); ws && !ws->Path.empty()) return ws->Path;
  std::string cwd = util::currentDir();
  return cwd == "." ? std::string() : cwd;  // "." is how an unreadable folder reads
}

}  // namespace solvaren::rationalizer
