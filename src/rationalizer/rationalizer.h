// The agent engine's session object: one conversation with the model for the active project,
// the mode of work (phase, level, autonomy), plan and checklist state, and the collaborators it
// talks to (model client, tools, workspace, memory, event bus). `New` builds a bare engine,
// `InitForTUI` wires it, `SetObserver` attaches the front end. It implements agent::Engine.
//
// Locking. `mu` guards the conversation and every field marked "mu" below; it is held for short
// updates only, never across a model request, a tool run, an approval, an event or file I/O.
// Values read without `mu` (model name, level, autonomy, verbosity, collaborator references)
// carry small locks of their own or are atomics; those small locks are leaves (taken after `mu`
// when both are needed, never the other way round). `skillsHintMu` (process-wide) comes after
// `mu` too.
//
// The file is organised by concern. Each section names who fills it in; helpers adding their
// own operations put them in their section (or a new one) and define them in their own .cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "agent/engine.h"
#include "agent/event_bus.h"
#include "agent/events.h"
#include "agent/observer.h"
#include "config/config.h"
#include "types/message.h"
#include "types/tool_call.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::llm {
class Client;
struct ToolDef;
struct ToolResponse;
}  // namespace solvaren::llm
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
namespace solvaren::firewall {
class Firewall;
}
namespace solvaren::subagents {
class Manager;
}

namespace solvaren::rationalizer {

class Compactor;
class StreamingToolExecutor;

using TextChannel = util::ChannelPtr<std::string>;
using Phase = types::Phase;

// ===== Shared records and helpers (engine) ====================================================

using ToolCall = types::ToolCall;

// s when it has at most n bytes, else its first n-3 bytes and "..." (never splitting a
// character).
std::string truncateStr(std::string_view s, size_t n);
// The engine's key for comparing paths: cleaned, forward slashes, lower case; "" stays "".
std::string canonPath(std::string_view path);

// Read progress of one file (see lastReads).
struct lastReadInfo {
  int64_t ShownEnd = 0;
  int64_t TotalLines = 0;
};

// The persisted user choices (session_state.json), keys in this order.
struct SessionState {
  std::string Model;         // model
  std::string Level;         // level
  std::string Autonomy;      // autonomy: "low", "medium", "high"
  int64_t Verbose = 0;       // verbose
  int64_t ThinkingMode = 0;  // thinking_mode
  util::WallTime LastUpdated{};  // last_updated
};

// Run stop reasons.
inline constexpr const char* kStopContextCancelled = "context_cancelled";
inline constexpr const char* kStopBudgetExceeded = "budget_exceeded";
inline constexpr const char* kStopLLMError = "llm_error";
inline constexpr const char* kStopAskUser = "ask_user";
inline constexpr const char* kStopPlanDelivered = "plan_delivered";
inline constexpr const char* kStopPlanReviewReady = "plan_review_ready";
inline constexpr const char* kStopDiminishingReturns = "diminishing_returns";
inline constexpr const char* kStopAutoContinueLimit = "auto_continue_limit";
inline constexpr const char* kStopMaxOutputExhausted = "max_output_exhausted";
inline constexpr const char* kStopMaxTurns = "max_turns";
inline constexpr const char* kStopDone = "done";

inline constexpr size_t kTextChannelCapacity = 100;

// ===== Collaborators only the terminal console attaches ======================================
// The window never sets these, so every step that uses them is skipped there. The console
// adapts its governor, audit trail, drawing layer and hook manager to these seams.

class TokenGovernor {
 public:
  virtual ~TokenGovernor() = default;
  struct Usage {
    int64_t used = 0;
    int64_t limit = 0;
    util::Duration resetIn{0};
  };
  virtual Usage GetTokenUsage() = 0;
  // "token budget exceeded: %d/%d" or "execution killed: %s" when refused.
  virtual util::Status RequestTokens(int64_t tokens) = 0;
  // Adds (or, negative, gives back) tokens to the used count.
  virtual void AddUsedTokens(int64_t delta) = 0;
  // "tokens_used" and "cost_cents".
  virtual std::map<std::string, int64_t> Stats() = 0;
};

class AuditTrail {
 public:
  virtual ~AuditTrail() = default;
  virtual util::Status Close() = 0;
  virtual void LogError(const std::string& actor, const std::string& action, const std::string& error) = 0;
  virtual void LogToolCall(const std::string& tool, const util::Json& input, const std::string& output,
                           util::Duration duration, bool success, const std::string& error) = 0;
};

class TerminalUI {
 public:
  virtual ~TerminalUI() = default;
  // The autonomy text of the drawing layer's state ("low", "medium", "high").
  virtual std::string Autonomy() = 0;
  virtual void SetAutonomy(const std::string& level) = 0;
};

class HookRunner {
 public:
  virtual ~HookRunner() = default;
  // Whether the call may go on.
  virtual bool RunPreToolUse(const std::string& tool, const util::Json& params) = 0;
  virtual void RunPostToolUse(const std::string& tool, const util::Json& params, const std::string& result,
                              util::Duration duration) = 0;
  virtual void RunPostToolFailure(const std::string& tool, const util::Json& params, const std::string& result,
                                  util::Duration duration) = 0;
  virtual void RunStop(const std::string& status, util::Duration elapsed) = 0;
};

// The terminal console's process-wide verbosity setter; the console installs it. Without one,
// verbosity is only stored.
void setTerminalVerbosityHook(std::function<void(int)> hook);

// ===== The engine =============================================================================

class Rationalizer : public agent::Engine, public std::enable_shared_from_this<Rationalizer> {
 public:
  // ---- Construction and wiring (engine) ----
  // A bare engine over cfg (shared with the program's entry); talks to nothing.
  static std::shared_ptr<Rationalizer> New(std::shared_ptr<config::Config> cfg,
                                           std::shared_ptr<util::Clock> clock = util::Clock::real());
  explicit Rationalizer(std::shared_ptr<config::Config> cfg, std::shared_ptr<util::Clock> clock);
  ~Rationalizer() override;
  Rationalizer(const Rationalizer&) = delete;
  Rationalizer& operator=(const Rationalizer&) = delete;

  // Wires client, memory, smart context, registry and workspace; nothing when a client exists.
  util::Status InitForTUI();
  void SetObserver(std::shared_ptr<agent::Observer> observer);
  std::shared_ptr<agent::EventBus> Events();
  std::shared_ptr<agent::Engine> AsEngine();

  // ---- agent::Engine (engine) ----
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
  int GetVerbose() override;
  std::string GetVersionString() override;
  std::string GetWorkspacePath() override;
  std::string LastPlanText() override;
  std::string LastStopReason() override;
  std::string LastSummary() override;
  void SaveContext() override;
  std::string SessionID() override;
  void SetAutonomy(int level) override;
  void SetLevel(const std::string& level) override;
  void SetModel(const std::string& model) override;
  void SetPendingSkill(const util::Json& skill) override;
  void SetVerbose(int level) override;
  util::Result<agent::TextStream> StreamWithTools(const util::Context& ctx, const std::string& userMessage) override;
  util::Status SubmitFeedback(std::string_view data) override;
  // A run belongs to the workspace and conversation it started in: a switch first cancels the
  // runs in progress and waits for their end, then opens the new workspace with an empty
  // conversation. A folder that cannot be opened changes nothing (runs included).
  util::Status SwitchWorkspace(const std::string& path) override;

  // ---- agent::Engine, built with their own pieces (checklist, workspace integration, phases
  //      and plans, plan debate, subagent bridge). Until a piece lands its operations are
  //      defined in seams.cpp and report that they are absent; whoever builds one removes its
  //      seam there in the same change. ----
  std::map<std::string, agent::ChecklistItem> ChecklistItems() override;
  std::string GetSkillsList() override;
  std::string GetWorkspaceInfo() override;
  std::string HandleInit(const std::vector<std::string>& args) override;
  util::Result<std::string> RunSubagent(const std::string& agentType, const std::string& task) override;
  void SeedChecklistFromPlan(const std::string& plan) override;
  void SetPhase(types::Phase phase) override;
  void SetPlanMode(bool on) override;
  util::Result<agent::TextStream> StreamIterate(const util::Context& ctx, const std::string& secondModel) override;

  // ---- Plain accessors (engine) ----
  types::Phase Phase();  // same as GetPhase
  std::string LastPlanPath();
  std::vector<types::Message> Messages();  // a copy, under mu
  std::shared_ptr<AuditTrail> Audit();
  std::shared_ptr<workspace::Workspace> GetWorkspace();
  // Empties the conversation and the event channels (automatic clearing).
  void Clear();

  // ---- Collaborator references (engine): copies taken under their own small lock ----
  std::shared_ptr<llm::Client> getClient() const;
  void setClient(std::shared_ptr<llm::Client> c);
  std::shared_ptr<tools::Registry> getRegistry() const;
  void setRegistry(std::shared_ptr<tools::Registry> r);
  std::shared_ptr<workspace::Workspace> getWorkspace() const;
  void setWorkspace(std::shared_ptr<workspace::Workspace> ws);
  std::shared_ptr<memory::Memory> getMemory() const;
  void setMemory(std::shared_ptr<memory::Memory> m);
  std::shared_ptr<memory::SmartContextManager> getSmartContext() const;
  std::shared_ptr<firewall::Firewall> getFirewall() const;
  void setFirewall(std::shared_ptr<firewall::Firewall> fw);
  std::shared_ptr<TokenGovernor> getGovernor() const;
  void setGovernor(std::shared_ptr<TokenGovernor> g);
  void setAudit(std::shared_ptr<AuditTrail> a);
  std::shared_ptr<TerminalUI> getUI() const;
  void setUI(std::shared_ptr<TerminalUI> ui);
  std::shared_ptr<HookRunner> getHooks() const;
  void setHooks(std::shared_ptr<HookRunner> h);
  // The configured model name (llm.model), read and written under cfgMu.
  std::string modelName() const;
  void setModelName(const std::string& model);
  // The workspace path, else the process's working folder ("" when unreadable). No mu.
  std::string workspacePath() const;

  // ---- Session state (engine) ----
  std::string getStateFilePath() const;
  void loadSessionState();
  void saveSessionState();
  void saveSessionContext();

  // ---- Message entry and turn loop (engine) ----
  // Returns once `ch` holds no buffered chunk or `maxWait` passed, checking every 5 ms.
  void drainChannel(const TextChannel& ch, util::Duration maxWait);
  void emitDoneDrained(const TextChannel& ch, const std::string& message, const std::string& detail);
  void streamLoop(const util::Context& ctx, const TextChannel& ch);
  void setStopReason(const std::string& reason);
  void runStopHooks(const std::string& reason, util::TimePoint runStart);
  void runPostToolHooks(const std::vector<ToolCall>& calls, const std::vector<std::string>& results);
  void reportToolResponseUsage(const llm::ToolResponse& resp, int64_t estimate);
  void saveSummarySimple(int64_t turn, int64_t toolCallCount, const std::set<std::string>& sigs);

  // ---- Tool definitions (engine) ----
  std::vector<llm::ToolDef> buildToolDefs(bool planMode, bool askMode);
  void promoteToolSearchResults(const std::string& resultText);

  // ---- Conversation builders (engine); each takes mu for its append ----
  void saveAssistantMessageFromToolResponse(const llm::ToolResponse& resp, int64_t turn);
  void appendToolResults(const std::vector<std::string>& results, const std::vector<ToolCall>& calls, int64_t turn);
  void appendFilteredToolResults(const std::vector<ToolCall>& calls, const std::string& content, int64_t turn,
                                 std::optional<bool> isError = std::nullopt);
  void appendSystemInjection(const std::string& text, int64_t turn);

  // ---- System prompt (engine) ----
  // The parts of the system message that read files (installed skills, workspace context),
  // gathered before `mu` is taken so the lock is never held across disk reads.
  struct PromptPrefetch {
    std::string skillsHint;
    std::string context;
  };
  PromptPrefetch prefetchPrompt() const;
  // The prompt from engine state and a prefetched skills hint; callers hold mu.
  std::string assembleSystemPrompt(const std::string& skillsHint) const;
  std::string buildSystemPrompt();  // assembleSystemPrompt with a fresh hint; callers hold mu
  std::string getEnvironmentInfo() const;
  std::string getPlanModeDirective() const;  // reads phase: callers hold mu
  std::string getProviderStyleDirective() const;
  std::string getToolUsageGuides() const;
  std::string getToolCallFormatSection() const;
  std::string getInstalledSkillsHint() const;
  std::string getSessionState() const;  // reads messages: callers hold mu
  std::string levelSnippet() const;
  std::string loadPreviousContext() const;
  void rebuildSystemPrompt();
  void RebuildSystemPrompt();
  void reloadProjectConfigForMode(const std::string& level);
  void loadProjectConfig();

  // ---- Context management (ctx: pressure, pruning, pair repair, compaction, auto-clear) ----
  // Clears the conversation when the project's RULES.yaml asks for it; the notice, or "".
  std::string maybeAutoClear();

  // ---- Firewall and workspace integration (console firewall; workspace helper). Defined in
  //      seams.cpp until they land. ----
  // Feeds an attached firewall with the workspace path and the project's rules.
  void applyWorkspaceToFirewall(const workspace::Workspace& ws);
  // SetAutonomousMode of an attached firewall.
  void applyAutonomyToFirewall(bool autonomous);

  // ---- Tool dispatch, execution, batching and checklist (ctx) ----
  // One cleared call through the alias table to the registry or the engine's own handlers: the
  // output, or an error whose text follows "[name] ERROR: " in the result.
  util::Result<std::string> executeTool(const util::Context& ctx, const std::string& id, const std::string& name,
                                        const util::Json& params);
  // One result text per call, in call order: classification, approval by autonomy, dispatch,
  // events, cap. quiet leaves out the "batch" activity. Never fails as a whole.
  std::vector<std::string> executeToolCalls(const util::Context& ctx, const std::vector<ToolCall>& calls,
                                            const TextChannel& ch, bool quiet = false);
  // Lists with two or more subagent calls: the others one by one, then the subagents together.
  std::vector<std::string> executeToolCallsWithParallelTasks(const util::Context& ctx,
                                                             const std::vector<ToolCall>& calls,
                                                             const std::vector<size_t>& taskPositions,
                                                             const TextChannel& ch);
  // True when the call must run alone (the registry's trait, else the fixed fallback table).
  bool classifyToolConcurrencyWithRegistry(const std::string& id, const std::string& name,
                                           const util::Json& params) const;
  // The checklist tool ("TodoWrite", "task", "todo"): always a text for the model.
  util::Result<std::string> handleTaskWrite(const std::string& id, const std::string& name, const util::Json& params);
  void seedChecklistFromItems(const std::vector<std::string>& steps);

  // ---- Phases and plans (phases.cpp, plans.cpp; free helpers in plans.h) ----
  // Removes every role-"user" message whose content begins "[SYSTEM]"; callers hold mu.
  void stripSystemNudges();
  // Whether a delivered plan is concrete enough: long enough, names files, uses change verbs
  // and has at least two substantial numbered lines.
  bool isValidPlan(const std::string& text) const;
  // Keeps the plan (lastPlanText, planSnapshot, stop reason) and writes its file. No mu held.
  void savePlanText(const std::string& text, bool verified);
  // Writes "plans/plan-<stamp>-<verified|unverified>.md" in the project folder when there is
  // one, then records the path. No mu held.
  void persistPlan(const std::string& text, bool verified);
  // Replaces the first plain message's <plan> blocks with a completion note; callers hold mu.
  void releasePlanContext();
  // The last plan and the index of the message it belongs to; (-1, "") when none. Takes mu.
  std::pair<int64_t, std::string> getLastPlanLocked();

  // ===== State. Fields in declaration order of the design; "mu" marks what `mu` guards. =====

  std::shared_ptr<config::Config> cfg;  // llm.model under cfgMu
  std::shared_ptr<util::Clock> clock;
  std::set<std::string> discoveredTools;  // mu
  std::vector<types::Message> messages;   // mu
  const std::string sessionID;
  const std::shared_ptr<agent::EventBus> events;
  mutable std::mutex mu;
  int64_t toolDepth = 0;                        // mu
  std::set<std::string> distinctFilesTouched;   // mu
  int64_t taskNextID = 0;                       // mu
  std::shared_ptr<subagents::Manager> subagentMgr;  // created once under subagentOnce
  std::once_flag subagentOnce;
  bool reasoningShown = false;                  // mu
  types::Phase phase = types::Phase::Execute;   // mu
  std::atomic<int> savedAutonomy{0};
  std::atomic<int> savedVerbose{0};
  std::map<std::string, int64_t> notFoundPaths;       // mu
  std::map<std::string, lastReadInfo> lastReads;      // mu
  std::string lastStopReason;                   // mu
  const bool nativeTools = true;
  std::string lastPlanText;                     // mu
  std::string planSnapshot;                     // mu
  std::string lastPlanPath;                     // mu
  bool snapshotEnsured = false;                 // mu
  std::optional<util::Json> pendingSkill;       // mu
  std::string lastSummary;                      // mu
  std::map<std::string, agent::ChecklistItem> checklist;  // mu
  bool checklistActive = false;                 // mu
  std::shared_ptr<agent::Observer> externalObserver;      // mu
  std::shared_ptr<Compactor> compactor;         // mu (the reference); compactorMu (its use)
  // Held while the compactor works on a history, which may span a summary request; never
  // taken before mu when both are held (mu first, or compactorMu alone).
  std::mutex compactorMu;

  // Tunables for tests; production keeps these values.
  util::Duration drainPollInterval = std::chrono::milliseconds(5);
  util::Duration drainMaxWait = std::chrono::milliseconds(500);

 private:
  mutable std::mutex cfgMu;       // cfg->LLM.Model
  mutable std::mutex levelMu;     // level
  std::string level;
  mutable std::mutex refsMu;      // every collaborator reference below
  std::shared_ptr<llm::Client> client;
  std::shared_ptr<memory::Memory> memory_;
  std::shared_ptr<tools::Registry> toolRegistry;
  std::shared_ptr<AuditTrail> audit;
  std::shared_ptr<firewall::Firewall> firewall_;
  std::shared_ptr<TokenGovernor> governor;
  std::shared_ptr<TerminalUI> ui;
  std::shared_ptr<memory::SmartContextManager> smartContextMgr;
  std::shared_ptr<workspace::Workspace> workspace_;
  std::shared_ptr<HookRunner> hooksMgr;

  // The worker task of each StreamWithTools call; finished ones are joined when the next
  // starts, the rest by a workspace switch (after cancelling them) or the destructor.
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::function<void()> cancel;  // ends the run's own context
  };
  std::mutex workersMu;  // guards workers; a leaf
  std::vector<Worker> workers;
  void reapWorkersLocked();
  // Cancels every run in progress and waits until each has ended (its channel closed).
  void stopRuns();
  // Held while a message is prepared and its run registered, and across a workspace switch,
  // so a run never starts in one project and goes on in another. Taken before mu.
  std::mutex runsMu;
};

// Runs one answer's tool calls in batches (consecutive calls that may run side by side in
// parallel, the others one by one) through the engine's per-call path. One per run.
class StreamingToolExecutor {
 public:
  explicit StreamingToolExecutor(Rationalizer& engine) : r(engine) {}
  // One result text per call, in call order. `ch` is passed along, never written.
  std::vector<std::string> ExecuteBatched(const util::Context& ctx, const std::vector<ToolCall>& calls,
                                          const TextChannel& ch);
  // All calls of one concurrent batch, at most kMaxConcurrent at a time; texts in call order.
  std::vector<std::string> executeConcurrent(const util::Context& ctx, const std::vector<ToolCall>& calls,
                                             const TextChannel& ch);
  std::string executeSingle(const util::Context& ctx, const ToolCall& call, const TextChannel& ch);

  static constexpr size_t kMaxConcurrent = 10;
  Rationalizer& r;
};

// The content of a tool-results message: "Tool results:\n\n" then "OK | " or "FAILED | ", the
// result and "\n\n" per result.
std::string formatToolResults(const std::vector<std::string>& results);

// ===== Run summary and tool-call signatures (engine) =========================================

std::string toolCallNormalizedSig(const std::string& id, const std::string& name, const util::Json& params);
std::string execCmdSig(const util::Json& params);
int64_t intParam(const ToolCall& call, std::initializer_list<std::string_view> keys);
std::string collapseSpaces(std::string_view s);

// ===== Session state file form (engine) ======================================================

util::OrderedJson toJson(const SessionState& s);
// Nothing when the text is not a JSON object; wrong kinds count as absent.
std::optional<SessionState> sessionStateFromJson(std::string_view text);

}  // namespace solvaren::rationalizer
