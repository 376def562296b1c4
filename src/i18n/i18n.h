// The program's two translation tables (English and Portuguese), the current language and its
// saved choice in ~/.solvaren/language.json. "pt" selects Portuguese, every other code English.
// A table handed out by T() never changes; a later switch hands out a new one. File problems are
// silent: loading keeps the defaults, saving keeps the choice in memory only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace solvaren::i18n {

using Language = std::string;

// Texts of the terminal console and the engine's checklist (key in the comment).
struct TUIStrings {
  std::string Initializing;  // initializing
  std::string Pasting;  // pasting
  std::string PendingOne;  // pending_one
  std::string PendingMany;  // pending_many
  std::string ModeExecute;  // mode_execute
  std::string ModePlan;  // mode_plan
  std::string ModeAsk;  // mode_ask
  std::string EscInterrupt;  // esc_interrupt
  std::string EnterSend;  // enter_send
  std::string InputHint;  // input_hint
  std::string HelpText;  // help_text
  std::string MenuNav;  // menu_nav
  std::string ApprovalTitle;  // approval_title
  std::string ApprovalTool;  // approval_tool
  std::string ApprovalAction;  // approval_action
  std::string ApprovalRisk;  // approval_risk
  std::string ApprovalYes;  // approval_yes
  std::string ApprovalNo;  // approval_no
  std::string ApprovalEsc;  // approval_esc
  std::string PlanTitle;  // plan_title
  std::string PlanMessage;  // plan_message
  std::string PlanApprove;  // plan_approve
  std::string PlanEdit;  // plan_edit
  std::string PlanCancel;  // plan_cancel
  std::string PlanApproved;  // plan_approved
  std::string PlanCancelled;  // plan_cancelled
  std::string PlanFeedback;  // plan_feedback
  std::string TasksTitle;  // tasks_title
  std::string TasksMore;  // tasks_more
  std::string UnknownCmd;  // unknown_cmd
  std::string UseHelp;  // use_help
  std::string NoWorkspace;  // no_workspace
  std::string NoSkills;  // no_skills
  std::string PlanActivated;  // plan_activated
  std::string ExecActivated;  // exec_activated
  std::string AskActivated;  // ask_activated
  std::string CmdHelp;  // cmd_help
  std::string CmdModel;  // cmd_model
  std::string CmdLevel;  // cmd_level
  std::string CmdAutonomy;  // cmd_autonomy
  std::string CmdVerbose;  // cmd_verbose
  std::string CmdThinking;  // cmd_thinking
  std::string CmdPlan;  // cmd_plan
  std::string CmdExec;  // cmd_exec
  std::string CmdAsk;  // cmd_ask
  std::string CmdClear;  // cmd_clear
  std::string CmdStatus;  // cmd_status
  std::string CmdVersion;  // cmd_version
  std::string CmdProject;  // cmd_project
  std::string CmdSkills;  // cmd_skills
  std::string CmdInit;  // cmd_init
  std::string CmdQuit;  // cmd_quit
  std::string CmdLang;  // cmd_lang
  std::string CmdFeedback;  // cmd_feedback
  std::string CmdIterate;  // cmd_iterate
  std::string ErrorPrefix;  // error_prefix
  std::string StreamError;  // stream_error
  std::string VersionUnknown;  // version_unknown
  std::string PastedText;  // pasted_text
  std::string ApprovedTool;  // approved_tool
  std::string DeniedTool;  // denied_tool
  std::string TaskCreated;  // task_created
  std::string TaskUpdated;  // task_updated
  std::string TaskDeleted;  // task_deleted
  std::string UnknownTaskAction;  // unknown_task_action
  std::string ToolFailures;  // tool_failures
  std::string SafetyLimit;  // safety_limit
  std::string PlanSystemApproved;  // plan_system_approved
  std::string PlanFeedbackHint;  // plan_feedback_hint
};

struct Translations {
  std::string WelcomeTitle;  // welcome_title
  std::string WelcomeSubtitle;  // welcome_subtitle
  std::string ShortcutsHint;  // shortcuts_hint
  std::string ToolsLoaded;  // tools_loaded
  std::string AuditActive;  // audit_active
  std::string GovernorActive;  // governor_active
  std::string MemoryLoaded;  // memory_loaded
  std::string KillSwitchActive;  // kill_switch_active
  std::string SimplifiedInput;  // simplified_input
  std::string ProjectDetected;  // project_detected
  std::string Goodbye;  // goodbye
  std::string AllowExecution;  // allow_execution
  std::string AutoApproved;  // auto_approved
  std::string KeyboardShortcuts;  // keyboard_shortcuts
  std::string QuickShortcuts;  // quick_shortcuts
  std::string Commands;  // commands
  std::string Projects;  // projects
  std::string Security;  // security
  std::string ModelBrain;  // model_brain
  std::string LevelGrade;  // level_grade
  std::string AutonomyJudge;  // autonomy_judge
  std::string ThinkingMode;  // thinking_mode
  std::string VerboseInfo;  // verbose_info
  std::string FullStatus;  // full_status
  std::string FindSearch;  // find_search
  std::string ProjectList;  // project_list
  std::string ProjectNew;  // project_new
  std::string ProjectSwitch;  // project_switch
  std::string ProjectDelete;  // project_delete
  std::string ProjectInfo;  // project_info
  std::string ProjectPref;  // project_pref
  std::string SyncCloud;  // sync_cloud
  std::string ProjectsTitle;  // projects_title
  std::string CurrentProject;  // current_project
  std::string GlobalScope;  // global_scope
  std::string GlobalMemoryPath;  // global_memory_path
  std::string ProjectCreated;  // project_created
  std::string ProjectActivated;  // project_activated
  std::string ProjectDeleted;  // project_deleted
  std::string ProjectNotFound;  // project_not_found
  std::string ProjectOverridesGlobal;  // project_overrides_global
  std::string UseProjectList;  // use_project_list
  std::string UsingGlobalMemory;  // using_global_memory
  std::string NoPreferencesSet;  // no_preferences_set
  std::string ProjectPreferences;  // project_preferences
  std::string EffectivePreferences;  // effective_preferences
  std::string PreferenceSaved;  // preference_saved
  std::string ProjectSystemNotInit;  // project_system_not_init
  std::string SyncTitle;  // sync_title
  std::string SyncSending;  // sync_sending
  std::string SyncSuccess;  // sync_success
  std::string SyncUnavailable;  // sync_unavailable
  std::string MemoryNotInit;  // memory_not_init
  std::string StatusTitle;  // status_title
  std::string CurrentModel;  // current_model
  std::string CurrentLevel;  // current_level
  std::string CurrentAutonomy;  // current_autonomy
  std::string TokensUsed;  // tokens_used
  std::string VerboseLevel;  // verbose_level
  std::string BestReasoning;  // best_reasoning
  std::string Balanced;  // balanced
  std::string CodeFocused;  // code_focused
  std::string LevelDefault;  // level_default
  std::string LevelRoutine;  // level_routine
  std::string LevelArchitecture;  // level_architecture
  std::string LevelPlatform;  // level_platform
  std::string AutoLow;  // auto_low
  std::string AutoMedium;  // auto_medium
  std::string AutoHigh;  // auto_high
  std::string ThinkQuiet;  // think_quiet
  std::string ThinkCompact;  // think_compact
  std::string ThinkVerbose;  // think_verbose
  std::string VerboseOff;  // verbose_off
  std::string VerboseNormal;  // verbose_normal
  std::string VerboseDebug;  // verbose_debug
  std::string SelectModel;  // select_model
  std::string SelectLevel;  // select_level
  std::string SelectAutonomy;  // select_autonomy
  std::string SelectThinking;  // select_thinking
  std::string SelectVerbose;  // select_verbose
  std::string SelectOrchestrator;  // select_orchestrator
  std::string PressToSelect;  // press_to_select
  std::string Cancelled;  // cancelled
  std::string ChangedTo;  // changed_to
  std::string MemoryTitle;  // memory_title
  std::string MemoryHot;  // memory_hot
  std::string MemoryWarm;  // memory_warm
  std::string MemoryCold;  // memory_cold
  std::string MemoryExchange;  // memory_exchange
  std::string SessionCleared;  // session_cleared
  std::string LanguageChanged;  // language_changed
  std::string LanguageUsage;  // language_usage
  std::string AvailableLangs;  // available_langs
  TUIStrings TUI;  // tui
};

// The current table, read under the read lock.
std::shared_ptr<const Translations> T();
// The current code ("en" until set or restored from language.json).
Language GetLanguage();
// Makes the code current (any text is accepted; only "pt" selects Portuguese) and saves it,
// compact and mode 0600, in ~/.solvaren/language.json (never creating the folder). A symbolic
// link there is written through; a dangling one, or anything that is not a regular file, is
// left as it is. A save that fails ("language not saved: <cause>") is logged, and handed to the
// caller through saved when given; the language is current for this run all the same.
void SetLanguage(const Language& code, util::Status* saved = nullptr);

// Restores the saved choice; runs by itself on first use of T, GetLanguage or SetLanguage.
// Never blocks: a FIFO or a device at the path is ignored (logged), like a dangling link.
void loadSavedLanguage();

// Freshly built tables.
Translations getEnglish();
Translations getPortuguese();

// The text of a key of a table: a key of Translations ("goodbye"), of its TUI part
// ("task_created"), or the same written "tui.task_created". nullopt for an unknown key.
std::optional<std::string> Text(const Translations& t, std::string_view key);

}  // namespace solvaren::i18n
