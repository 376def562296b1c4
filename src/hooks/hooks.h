// User hooks: programs the system runs on named events (a command, a skill, a subagent, a tool
// call, the end of a run, a session). They are declared in hooks.yaml and in a hooks/ script
// folder, both in the user's ~/.solvaren and in the project's .solvaren. The Loader reads them
// into one HooksConfig; the Executor runs them as child processes (no shell around a script;
// event data in SOLVAREN_* environment variables; each run limited by its time-out, which ends
// the hook's whole process group); the Manager owns both, keeps on/off switches and a bounded
// history, and offers one wrapper per event.
//
// A hook program from the project (declared in the project's hooks.yaml or hooks/, or a script
// file that, links resolved, lies inside the project folder whoever declared it) starts only
// after the user agrees: the manager's consent function is asked once per such hook and the
// answer kept for the manager's life; without a consent function none of them starts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/channel.h"
#include "util/clock.h"
#include "util/gofmt.h"
#include "util/json.h"
#include "util/task.h"

namespace solvaren::hooks {

using HookType = std::string;

// The 18 known event names, in the order of every per-type listing.
const std::vector<HookType>& AllHookTypes();
// pre_command, pre_skill, pre_agent, pre_edit, pre_tool_use, user_prompt_submit.
bool IsPreHook(std::string_view type);
// The type a script-folder file name stands for; "" when none.
HookType TypeForScriptName(std::string_view fileName);

struct HookContext {
  std::string ActionType;
  std::string Command, SkillName, AgentID, AgentType, FilePath, ToolName;
  util::Json ToolParams = util::Json::object();  // not exported to the process
  std::string ToolResult, ToolError, Status, Error;
  util::Duration Duration{0};
  std::string ProjectDir, User, Mode;
  std::map<std::string, std::string> Extra;
  int Decision = 0;
  util::Json ModifiedParams = util::Json::object();
  std::string DenyReason;

  // The SOLVAREN_* variables of the event.
  std::map<std::string, std::string> ToEnv() const;
};

struct Hook {
  std::string Name;
  HookType Type;
  std::string Script;
  std::string Inline;
  int64_t Timeout = 0;  // seconds
  bool CanAbort = false;
  bool Async = false;
  std::vector<std::string> OnlySkills, OnlyAgents, OnlyFiles;
  std::map<std::string, std::string> Env;
  bool Enabled = true;
  std::string Description;
  std::string Source;  // "global" or "project"

  void ApplyDefaults();
  // "script ou inline é obrigatório", "use script OU inline, não ambos", "timeout deve ser positivo".
  std::vector<std::string> Validate() const;
  bool ShouldRun(const HookContext& ctx) const;
};
using HookPtr = std::shared_ptr<const Hook>;

struct HooksSettings {
  bool InheritGlobal = true;
  bool ParallelPostHooks = true;
  int64_t TimeoutDefault = 60;
  std::vector<std::string> EnvPassthrough;
};

struct HooksConfig {
  std::map<HookType, std::vector<HookPtr>> Hooks;
  HooksSettings Config;
};
using ConfigPtr = std::shared_ptr<const HooksConfig>;

class Loader {
 public:
  // globalDir is <home>/.solvaren; pass it explicitly in tests ("" skips the user's folder).
  explicit Loader(std::string projectDir);
  Loader(std::string projectDir, std::string globalDir);

  // User's hooks.yaml and hooks/, then the project's. Never fails; problems go to GetErrors().
  ConfigPtr Load();
  std::vector<HookPtr> GetHooks(const HookType& type) const;
  ConfigPtr GetConfig() const { return config_; }
  const std::vector<std::string>& GetErrors() const { return errors_; }
  // "<type>[i]: script não encontrado: <script>" and "<type>[i]: <Validate message>".
  std::vector<std::string> ValidateHooks() const;

 private:
  void readYaml(const std::string& dir, const std::string& source);
  void readScripts(const std::string& dir, const std::string& source);

  std::string projectDir_;
  std::string globalDir_;
  std::shared_ptr<HooksConfig> config_;
  std::vector<std::string> errors_;
};

struct HookResult {
  HookPtr Hook;
  bool Success = false;
  std::string Output;
  std::string Error;
  int ExitCode = 0;
  util::Duration Duration{0};
  bool Aborted = false;
  bool Async = false;
  util::WallTime Timestamp{};  // zero in placeholder results
};

// Windows command line of a script or inline hook (kept for reference of that platform's rules).
std::vector<std::string> WindowsCommandLine(const std::string& scriptPath);
std::vector<std::string> WindowsInlineCommandLine(const std::string& text);
// The Linux program and arguments for a script path; an error for .bat/.cmd and for .ps1
// without pwsh on the search path.
util::Result<std::vector<std::string>> ScriptCommandLine(const std::string& scriptPath);
// ${env.NAME} references first (left to right, inserted values not rescanned), then shell-style
// $NAME / ${NAME} from the process environment.
std::string ExpandEnvVars(std::string_view text);

// Answers the question about a hook program from the project: true lets it start.
using ConsentFn = std::function<bool(const std::string& question)>;

// The user's answers about the project's hook programs, shared by an executor and the tasks it
// starts; each hook is asked about once, one question at a time.
class Consent {
 public:
  void setAsk(ConsentFn ask);
  // The kept answer for key, else the answer to question (kept); false when no one can be asked.
  bool allow(const std::string& key, const std::string& question);

 private:
  std::mutex mu_;  // the function, the answers, and one question at a time
  ConsentFn ask_;
  std::map<std::string, bool> answers_;
};

class Executor {
 public:
  // background owns the tasks of async hooks (joined when its owner ends); consent holds the
  // user's answers about the project's programs (none: they are refused).
  Executor(std::string projectDir, ConfigPtr config, std::shared_ptr<util::TaskGroup> background = nullptr,
           std::shared_ptr<Consent> consent = nullptr);

  HookResult Execute(const HookPtr& hook, const HookContext& ctx) const;
  // One task runs Execute and puts its result into the returned queue (capacity 1), then closes it.
  std::shared_ptr<util::Channel<HookResult>> ExecuteAsync(const HookPtr& hook, const HookContext& ctx) const;
  // Sequential for pre types, on_error, on_cancel or when parallel post hooks are off.
  std::pair<std::vector<HookResult>, bool> ExecuteAll(const HookType& type, const HookContext& ctx) const;
  HookResult TestHook(const HookPtr& hook) const;
  // "K=V" entries: ours, the event's, the hook's Env (expanded), then project folder, type, name.
  std::vector<std::string> PrepareEnv(const Hook& hook, const HookContext& ctx) const;

 private:
  struct RunOutcome {
    std::string output;
    int exitCode = -1;
    std::string error;
  };
  RunOutcome runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        int64_t timeoutSeconds) const;
  std::string resolveScript(const std::string& script) const;
  bool insideProject(const std::string& place) const;
  std::shared_ptr<util::Channel<HookResult>> spawn(util::TaskGroup& group, const HookPtr& hook,
                                                   const HookContext& ctx) const;

  std::string projectDir_;
  std::string projectPlace_;  // the project folder, links resolved
  ConfigPtr config_;
  std::shared_ptr<util::TaskGroup> background_;
  std::shared_ptr<Consent> consent_;
};

struct HookEntry {
  util::WallTime Timestamp{};
  std::string HookType;  // the event type
  std::string HookName;
  bool Success = false;
  util::Duration Duration{0};
  std::string Error;
};

inline constexpr size_t kMaxHookHistory = 1000;

class Manager {
 public:
  explicit Manager(std::string projectDir);
  Manager(std::string projectDir, std::string globalDir);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  util::Status Reload();
  // Who is asked before a hook program from the project first starts (kept across reloads).
  void SetConsent(ConsentFn ask);
  std::pair<std::vector<HookResult>, bool> RunHooks(const HookType& type, const HookContext& ctx);

  std::pair<std::vector<HookResult>, bool> RunPreCommand(const std::string& command);
  std::vector<HookResult> RunPostCommand(const std::string& command, bool success, util::Duration d);
  std::pair<std::vector<HookResult>, bool> RunPreSkill(const std::string& name);
  std::vector<HookResult> RunPostSkill(const std::string& name, bool success, util::Duration d);
  std::pair<std::vector<HookResult>, bool> RunPreAgent(const std::string& id, const std::string& agentType);
  std::vector<HookResult> RunPostAgent(const std::string& id, const std::string& agentType, bool success,
                                       util::Duration d);
  std::pair<std::vector<HookResult>, bool> RunPreToolUse(const std::string& tool, const util::Json& params);
  std::vector<HookResult> RunPostToolUse(const std::string& tool, const util::Json& params,
                                         const std::string& result, util::Duration d);
  std::vector<HookResult> RunPostToolFailure(const std::string& tool, const util::Json& params,
                                             const std::string& error, util::Duration d);
  std::vector<HookResult> RunStop(const std::string& status, util::Duration d);
  // Fills the caller's record in place (Status, Error, ProjectDir, User).
  std::vector<HookResult> RunOnError(const std::string& error, HookContext* ctx);
  std::vector<HookResult> RunSessionStart();
  std::vector<HookResult> RunSessionEnd(util::Duration d);

  void Enable(const HookType& type);
  void Disable(const HookType& type);
  void EnableAll();
  void DisableAll();
  bool IsEnabled(const HookType& type) const;

  std::vector<HookResult> TestHook(const HookType& type) const;
  std::vector<HookEntry> GetHistory(int n) const;
  std::string FormatList() const;
  std::string FormatHistory(int n) const;
  std::vector<std::string> GetErrors() const;
  std::vector<std::string> Validate() const;

 private:
  HookContext newContext(const std::string& actionType) const;

  std::string projectDir_;
  std::string globalDir_;
  std::shared_ptr<util::TaskGroup> background_;
  std::shared_ptr<Consent> consent_;
  mutable std::shared_mutex mu_;  // config, executor, switches
  std::unique_ptr<Loader> loader_;
  std::unique_ptr<Executor> executor_;
  std::map<HookType, bool> disabled_;
  bool globalDisabled_ = false;
  mutable std::mutex historyMu_;  // history appends and reads
  std::vector<HookEntry> history_;
};

// USER, else USERNAME, else "unknown".
std::string GetUser();

}  // namespace solvaren::hooks
