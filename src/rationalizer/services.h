// The engine's collaborators in one record, handed to every run: the configuration, the clock,
// the event bus (fixed for the engine's life), and the references that wiring, a model switch
// or a project switch replace: model client, tool registry, workspace, memory store, smart
// context manager, what only the terminal console attaches (firewall, governor, audit trail,
// and the seams of its drawing layer and hooks), and the subagent manager, built on first use.
//
// Each reference is read at each use, a copy taken under the record's own lock `refsMu`: a
// replacement takes effect from the next use (a model switch from the next turn), while a turn
// already talking to the model keeps the client it holds. The model name is read and written
// under `cfgMu`. Both locks are leaves: nothing else is taken while either is held.
// `subagentsMu` guards the subagent manager and its factory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/event_bus.h"
#include "config/config.h"
#include "llm/client.h"
#include "rationalizer/seams.h"
#include "util/clock.h"
#include "util/error.h"

namespace solvaren::tools {
class Registry;
}
namespace solvaren::workspace {
class Workspace;
}
namespace solvaren::memory {
class Memory;
class SmartContextManager;
}  // namespace solvaren::memory
namespace solvaren::subagents {
class Manager;
}
namespace solvaren::firewall {
class Firewall;
}
namespace solvaren::governor {
class Governor;
}
namespace solvaren::audit {
class Trail;
}

namespace solvaren::rationalizer {

class Services {
 public:
  // cfg is shared with the program's entry; the engine writes only its llm.model and its
  // learning switch.
  Services(std::shared_ptr<config::Config> cfg, std::shared_ptr<util::Clock> clock);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // ---- Fixed for the engine's life ----
  util::Clock& clock() const { return *clock_; }
  agent::EventBus& events() const { return *events_; }
  const std::shared_ptr<agent::EventBus>& eventBus() const { return events_; }
  // The configuration; its llm.model only through modelName()/setModelName(), its learning
  // switch only through learningEnabled()/setLearningEnabled().
  const config::Config& config() const { return *cfg_; }

  // ---- The configured model (llm.model), under cfgMu ----
  std::string modelName() const;
  void setModelName(const std::string& model);
  // A copy of the llm section as it stands.
  config::LLMConfig llmConfig() const;
  // How much of the configured model's context a request may fill (llm::ContextLimitsFor over
  // llm.model and llm.max_tokens): the engine's context limit, what pruning, compaction and the
  // displays measure against.
  llm::ContextLimits contextLimits() const;
  // The learning switch (rationalizer.learning_enabled), kept in memory, under cfgMu.
  bool learningEnabled() const;
  void setLearningEnabled(bool on);

  // ---- References, read at each use ----
  std::shared_ptr<llm::Client> client() const;
  void setClient(std::shared_ptr<llm::Client> c);
  // Makes the model clients the engine needs besides its own (the plan debate's second model):
  // llm::NewClient unless replaced (tests put scripted clients here).
  using ClientFactory = std::function<util::Result<std::shared_ptr<llm::Client>>(const config::LLMConfig&)>;
  ClientFactory clientFactory() const;
  void setClientFactory(ClientFactory f);
  std::shared_ptr<tools::Registry> registry() const;
  void setRegistry(std::shared_ptr<tools::Registry> r);
  std::shared_ptr<workspace::Workspace> workspace() const;
  void setWorkspace(std::shared_ptr<workspace::Workspace> ws);
  std::shared_ptr<memory::Memory> memory() const;
  void setMemory(std::shared_ptr<memory::Memory> m);
  std::shared_ptr<memory::SmartContextManager> smartContext() const;
  void setSmartContext(std::shared_ptr<memory::SmartContextManager> sc);
  // The engine's subagent manager: built by the factory on first use, exactly once also when
  // first uses race (two Task calls of one answer), and kept for the engine's life; nullptr
  // while no factory is installed. The engine installs the factory when it is built.
  using SubagentFactory = std::function<std::shared_ptr<subagents::Manager>()>;
  void setSubagentFactory(SubagentFactory make);
  std::shared_ptr<subagents::Manager> subagents();

  // ---- What only the terminal console attaches ----
  // The firewall's Check clears each call before its approval; attach it before the engine is
  // wired, or apply the workspace afterwards (Rationalizer::loadWorkspaceFirewallRules).
  std::shared_ptr<firewall::Firewall> firewall() const;
  void setFirewall(std::shared_ptr<firewall::Firewall> fw);
  // The token budget: each model request asks for its estimate, each answer counts its output.
  std::shared_ptr<governor::Governor> governor() const;
  void setGovernor(std::shared_ptr<governor::Governor> g);
  // Every tool call and every failed model request is logged.
  std::shared_ptr<audit::Trail> audit() const;
  void setAudit(std::shared_ptr<audit::Trail> a);
  std::shared_ptr<TerminalUI> ui() const;
  void setUI(std::shared_ptr<TerminalUI> u);
  std::shared_ptr<HookRunner> hooks() const;
  void setHooks(std::shared_ptr<HookRunner> h);

  // The workspace's path when a workspace with a path is held, else the process's working folder
  // ("" when that cannot be read).
  std::string workspacePath() const;

 private:
  const std::shared_ptr<config::Config> cfg_;
  const std::shared_ptr<util::Clock> clock_;
  const std::shared_ptr<agent::EventBus> events_;

  mutable std::mutex cfgMu;   // cfg_->LLM.Model, cfg_->Rationalizer.LearningEnabled
  mutable std::mutex refsMu;  // every reference below
  std::shared_ptr<llm::Client> client_;
  ClientFactory clientFactory_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<workspace::Workspace> workspace_;
  std::shared_ptr<memory::Memory> memory_;
  std::shared_ptr<memory::SmartContextManager> smartContext_;
  // Held while the subagent manager is built (its first use), so racing first uses build one;
  // nothing else is taken under it but what building the manager takes.
  std::mutex subagentsMu;
  SubagentFactory subagentFactory_;
  std::shared_ptr<subagents::Manager> subagents_;
  std::shared_ptr<firewall::Firewall> firewall_;
  std::shared_ptr<governor::Governor> governor_;
  std::shared_ptr<audit::Trail> audit_;
  std::shared_ptr<TerminalUI> ui_;
  std::shared_ptr<HookRunner> hooks_;
};

}  // namespace solvaren::rationalizer
