// The agent engine's session object, a thin implementation of agent::Engine over its parts:
// Services (the collaborators, handed to every run), Session (the conversation and what runs
// record, behind its own lock), the Runner (the agent::ToolRunner that clears and runs tool
// calls), the compaction slot, and one Turn per message. `New` builds a bare engine,
// `InitForTUI` wires it, `SetObserver` attaches the front end.
//
// Locking. `runsMu` is held while a message is prepared and its run registered, and across a
// workspace switch, so a run never starts in one project and goes on in another; it comes
// before every other lock. `workersMu` (the worker list) and `levelMu` (the level) are leaves.
// The session's lock and Services' locks are described in their headers. The autonomy and the
// verbosity are atomics: a reader sees the value from before or after a change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/engine.h"
#include "agent/event_bus.h"
#include "agent/observer.h"
#include "agent/tool_runner.h"
#include "config/config.h"
#include "rationalizer/context/history.h"
#include "rationalizer/records.h"
#include "rationalizer/runner/runner.h"
#include "rationalizer/services.h"
#include "rationalizer/session.h"
#include "subagents/fast_executor.h"
#include "types/message.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::rationalizer {

class Rationalizer : public agent::Engine, public std::enable_shared_from_this<Rationalizer> {
 public:
  // ---- Construction and wiring ----
  // A bare engine over cfg (shared with the program's entry); talks to nothing.
  static std::shared_ptr<Rationalizer> New(std::shared_ptr<config::Config> cfg,
                                           std::shared_ptr<util::Clock> clock = util::Clock::real());
  Rationalizer(std::shared_ptr<config::Config> cfg, std::shared_ptr<util::Clock> clock);
  ~Rationalizer() override;
  Rationalizer(const Rationalizer&) = delete;
  Rationalizer& operator=(const Rationalizer&) = delete;

  // Wires client, memory, smart context, registry and workspace; nothing when a client exists.
  util::Status InitForTUI();
  // Gives an attached firewall the workspace's path and the firewall lists of its RULES.yaml,
  // replacing an earlier project's, and writes the report lines to standard output. Wiring and
  // a workspace switch do it themselves; a console that attaches its firewall later calls it.
  void loadWorkspaceFirewallRules();
  void SetObserver(std::shared_ptr<agent::Observer> observer);
  std::shared_ptr<agent::EventBus> Events();
  std::shared_ptr<agent::Engine> AsEngine();

  // ---- agent::Engine ----
  std::map<std::string, agent::ChecklistItem> ChecklistItems() override;
  std::pair<int64_t, int64_t> GetContextStats() override;
  std::string GetConversationSnapshot() override;
  std::shared_ptr<agent::EventBus> GetEventBus() override;
  std::string GetAPIEndpoint() override;
  std::string GetAPIKey() override;
  int GetAutonomy() override;
  std::string GetLevel() override;
  std::string GetModel() override;
  types::Phase GetPhase() override;
  bool GetPlanMode() override;
  std::string GetSkillsList() override;
  int GetVerbose() override;
  std::string GetVersionString() override;
  std::string GetWorkspaceInfo() override;
  std::string GetWorkspacePath() override;
  std::string HandleInit(const std::vector<std::string>& args) override;
  std::string LastPlanText() override;
  std::string LastStopReason() override;
  std::string LastSummary() override;
  util::Result<std::string> RunSubagent(const std::string& agentType, const std::string& task) override;
  util::Status SaveContext() override;
  void SeedChecklistFromPlan(const std::string& plan) override;
  std::string SessionID() override;
  void SetAutonomy(int level) override;
  void SetLevel(const std::string& level) override;
  void SetModel(const std::string& model) override;
  void SetPendingSkill(const util::Json& skill) override;
  void SetPhase(types::Phase phase) override;
  void SetPlanMode(bool on) override;
  void SetVerbose(int level) override;
  // Starts the plan debate over the last plan (see iterate.h) and returns its channel at once.
  // Errors, before anything starts: no model client, no plan, a second client that cannot be
  // made. A running debate is cancelled and waited for by a workspace switch and by the
  // engine's end.
  util::Result<agent::TextStream> StreamIterate(const util::Context& ctx, const std::string& secondModel) override;
  util::Result<agent::TextStream> StreamWithTools(const util::Context& ctx, const std::string& userMessage) override;
  util::Status SubmitFeedback(std::string_view data) override;
  // A run belongs to the workspace and conversation it started in: a switch first cancels the
  // runs in progress and waits for their end, then opens the new workspace with an empty
  // conversation. A folder that cannot be opened changes nothing (runs included).
  util::Status SwitchWorkspace(const std::string& path) override;

  // ---- Plain accessors ----
  types::Phase Phase();  // same as GetPhase
  std::string LastPlanPath();
  std::vector<types::Message> Messages();  // a copy
  std::shared_ptr<audit::Trail> Audit();
  std::shared_ptr<workspace::Workspace> GetWorkspace();
  // Empties the conversation and the event channels (automatic clearing).
  void Clear();

  // ---- The parts (the package's own files and its tests) ----
  Services& services() { return services_; }
  Session& session() { return session_; }
  Runner& runner() { return runner_; }
  // The facts of a run for the tool runner: its context and text channel, the engine's
  // autonomy (read at each call), its session id and workspace path; approvals go to the
  // observer.
  agent::ToolRun toolRun(const util::Context& ctx, const TextChannel& ch);

  // ---- Session state file ----
  std::string getStateFilePath() const;
  void loadSessionState();
  // Writes the state file; a failure is also said on standard error ("[WARN] failed to save
  // session state: ...").
  util::Status saveSessionState();
  // Saves the state file, files the conversation into the memory store's exchange layer and
  // prints the closing report. `closing`: the session ends and the audit trail is closed ("[Audit
  // trail salvo]" only when the trail is whole, else why not); a save on the way (the console's
  // "/save") leaves the trail open. Each message is filed once, however often the context is
  // saved; messages a failed save could not file are filed by the next. "[Contexto salvo para
  // próxima sessão]" is printed only when the state file and the memory were written (then
  // *contextSaved, when given, is set); otherwise the line says what failed. The result is the
  // first failure: the memory's, the state file's, else the audit trail's.
  util::Status saveSessionContext(bool closing = true, bool* contextSaved = nullptr);

  // ---- System prompt ----
  // The prompt as the system message would hold it now, without the workspace context.
  std::string buildSystemPrompt();
  // Rewrites the system message (when there is one) for the current phase, model and level.
  void rebuildSystemPrompt();
  // The same after forgetting the cached skills hint.
  void RebuildSystemPrompt();
  void reloadProjectConfigForMode(const std::string& level);
  // Opens the working folder's workspace when none is held.
  void loadProjectConfig();

  // Clears the conversation when the project's RULES.yaml asks for it; the notice, or "".
  std::string maybeAutoClear();

  // ---- The conversation against the model's context, for requests the console makes itself ----
  // (Its requests carry no tool definitions: the system text describes the tools.)
  // Before each request: the turn loop's tidy-up (micro-compaction, automatic compaction, ageing,
  // pruning to the context limit, pair repair).
  TidyReport fitContext(const util::Context& ctx);
  // After the gateway refused a request as too long: the conversation compacted for one more try.
  RetryCompaction compactContext(const util::Context& ctx);
  // What a child agent's request may hold and how its conversation is brought there before each
  // request (pruning and pair repair; no summary is asked): for the subagent managers.
  subagents::FitHistory childContextFit();

  // The engine's subagent manager, built on first use (8 subagents at a time, 512000 tokens)
  // and kept for the engine's life.
  std::shared_ptr<subagents::Manager> getSubagentManager();

  // Tunables for tests; production keeps these values.
  util::Duration drainPollInterval = std::chrono::milliseconds(5);
  util::Duration drainMaxWait = std::chrono::milliseconds(500);

 private:
  // What getSubagentManager builds: the manager over the workspace folder, the model client, the
  // tool registry, the reporter, the configuration and the runner's clearing step.
  std::shared_ptr<subagents::Manager> newSubagentManager();
  // Wiring steps, in their order.
  util::Status wireClient();
  util::Status wireMemory();
  void wireSmartContext();
  void wireRegistry();
  void wireWorkspace();
  // The builder of the system message's text over the engine's settings.
  Session::SystemPromptBuilder promptBuilder(std::string skillsHint, std::string context);
  // Opens the conversation for the user's message (system message first when it is empty).
  void openMessage(const std::string& userMessage);
  // Starts the worker task of one message; its channel.
  TextChannel startRun(const util::Context& ctx);
  void runWorker(const util::Context& ctx, const TextChannel& ch);
  void reapWorkersLocked();
  // Cancels every run in progress and waits until each has ended (its channel closed).
  void stopRuns();
  // The same for the plan debates.
  void stopDebates();

  Services services_;
  Session session_;
  Runner runner_;
  CompactionSlot compaction_;
  const std::string sessionID;
  const bool nativeTools = true;
  mutable std::mutex levelMu;  // level
  std::string level;
  std::atomic<int> savedAutonomy{0};
  std::atomic<int> savedVerbose{0};
  std::mutex filedMu;  // filed
  std::unordered_set<std::string> filed;  // the messages saveSessionContext has filed

  // The worker task of each StreamWithTools call; finished ones are joined when the next
  // starts, the rest by a workspace switch (after cancelling them) or the destructor.
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::function<void()> cancel;  // ends the run's own context
  };
  std::mutex workersMu;  // workers and debates
  std::vector<Worker> workers;
  // The task of each StreamIterate call; finished ones are joined when the next starts.
  std::vector<Worker> debates;
  // Cancels the tasks of `list` (workers or debates) and joins each, except the caller's own,
  // which is kept in the list and ends by itself.
  void stopAll(std::vector<Worker>& list);
  std::mutex runsMu;
};

}  // namespace solvaren::rationalizer
