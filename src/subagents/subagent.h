// A subagent: one record that serves as a definition (a type read from SUBAGENT.yaml or built
// in) and as an instance (a copy of a definition made for one task, which then carries the run
// state of that task). The definition fields are public and fixed once an instance is
// registered; the run state sits behind the instance's own lock and is read and written only
// through the operations below. EventReporter is how an executing loop reports about one
// subagent to whoever started it.
//
// Locking: `mu` (reader-writer) guards the run state and the three control signals. No
// operation takes any other lock while it holds `mu`; the registry may take an instance's lock
// while it holds its own, never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/channel.h"
#include "util/clock.h"
#include "util/error.h"

namespace solvaren::subagents {

// Run statuses; "completed", "error" and "cancelled" are final.
using SubagentStatus = std::string;
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusWaiting = "waiting";
inline constexpr const char* kStatusSpawning = "spawning";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kStatusCancelled = "cancelled";
bool isFinalStatus(const SubagentStatus& status);

// "economy", "standard" or "premium".
using ModelTier = std::string;
inline constexpr const char* kTierEconomy = "economy";
inline constexpr const char* kTierStandard = "standard";
inline constexpr const char* kTierPremium = "premium";

struct SubagentCapabilities {
  bool ReadFiles = false;        // read_files
  bool WriteFiles = false;       // write_files
  bool ExecuteCommands = false;  // execute_commands
  bool WebSearch = false;        // web_search
  bool SpawnSubagents = false;   // spawn_subagents: the only flag that governs behaviour
  bool ExecuteSkills = false;    // execute_skills
};

struct SubagentTools {
  std::vector<std::string> Allow;  // allow
  std::vector<std::string> Deny;   // deny
};

struct SubagentContext {
  std::string SystemPrompt;               // system_prompt: replaces the agent type's prompt when set
  std::vector<std::string> IncludeFiles;  // include_files
};

struct SubagentCommunication {
  bool ReportProgress = false;  // report_progress
  int64_t ReportInterval = 0;   // report_interval
  bool CanRequestHelp = false;  // can_request_help
};

struct SubagentCompetition {
  bool Eligible = false;               // eligible
  std::vector<std::string> Strengths;  // strengths
};

// One step of an instance's log; statuses written are "in_progress" and "done".
struct SubagentAction {
  util::WallTime Timestamp{};  // timestamp
  std::string Description;     // description
  std::string Status;          // status
};

class Subagent {
 public:
  Subagent() = default;
  Subagent(const Subagent&) = delete;
  Subagent& operator=(const Subagent&) = delete;

  // ---- Definition (same keys in YAML and JSON) ----
  std::string ID;           // id: the type, "-" and six lower-case hex digits for an instance
  std::string Type;         // type
  std::string Name;         // name
  std::string Description;  // description
  std::string Version;      // version
  std::string Mode;         // mode: "routine", "module" or "platform"
  std::string Model;        // model: "inherit" = the parent's model
  std::string ModelTier;    // model_tier
  int64_t MaxTokens = 0;    // max_tokens
  int64_t Timeout = 0;      // timeout, in seconds
  int64_t MaxDepth = 0;     // max_depth: valid 0..5
  SubagentCapabilities Capabilities;                     // capabilities
  std::shared_ptr<const SubagentTools> Tools;            // tools (shared with the definition)
  std::shared_ptr<const SubagentContext> Context;        // context
  std::shared_ptr<const SubagentCommunication> Communication;  // communication
  std::shared_ptr<const SubagentCompetition> Competition;      // competition

  // ---- Set at spawn, fixed afterwards ----
  std::string Task;      // task
  int64_t Depth = 0;     // depth: 0 for a subagent started by the engine or the console
  std::string ParentID;  // parent_id
  // depends_on: ids this instance waits for. Written by the spawner before registration, then
  // only under the registry's lock.
  std::vector<std::string> DependsOn;

  // ---- Where the definition came from ----
  bool IsBuiltIn = false;
  bool IsPersonal = false;
  std::string SourceDir;

  // ---- Definition operations ----
  // Fills unset fields (zero counts as unset): mode "routine", model "inherit", tier
  // "standard", max_tokens 4000, timeout 600, max_depth 2, communication {true, 30, true};
  // with every capability off, read_files and execute_skills are switched on.
  void ApplyDefaults();
  // Problem texts in order, empty when valid.
  std::vector<std::string> Validate() const;
  // spawn_subagents is set and Depth < MaxDepth.
  bool CanSpawnChild() const;

  // ---- Run state, under `mu` ----
  // Any status; a final one also sets EndedAt to now.
  void SetStatus(const SubagentStatus& status);
  SubagentStatus GetStatus() const;
  // Clamped to 0..100.
  void SetProgress(int64_t percent);
  int64_t GetProgress() const;
  void AddAction(const std::string& description, const std::string& status);
  std::vector<SubagentAction> GetActions() const;
  void AddFileChanged(const std::string& path);
  std::vector<std::string> FilesChanged() const;  // files_changed
  void SetOutput(std::string output);
  std::string Output() const;  // output
  void SetError(std::string error);
  std::string Error() const;  // error
  void AddTokens(int64_t tokens);
  int64_t TokensUsed() const;  // tokens_used
  void SetStartedAt(util::WallTime t);
  util::WallTime StartedAt() const;  // started_at; the zero time when unset
  util::WallTime EndedAt() const;    // ended_at; the zero time when unset
  // Zero without StartedAt; EndedAt − StartedAt once ended; otherwise the time since the start.
  util::Duration Duration() const;

  // ---- Control signals ----
  // Makes the three signals anew: cancel (closed once to cancel), pause and resume (one
  // pending request each).
  void InitChannels();
  // Closes the cancel signal when it exists and is still open.
  void Cancel();
  // One request into the pause or resume signal, when it exists and holds none yet.
  void Pause();
  void Resume();
  // The cancel signal (closed when cancelled), or none before InitChannels.
  util::ChannelPtr<bool> CancelChan() const;
  util::ChannelPtr<bool> PauseChan() const;
  util::ChannelPtr<bool> ResumeChan() const;

 private:
  mutable std::shared_mutex mu;
  SubagentStatus status_;
  int64_t progress_ = 0;
  std::vector<SubagentAction> actions_;
  std::vector<std::string> filesChanged_;
  std::string output_;
  std::string error_;
  int64_t tokensUsed_ = 0;
  util::WallTime startedAt_{};
  util::WallTime endedAt_{};
  util::ChannelPtr<bool> cancel_;
  util::ChannelPtr<bool> pause_;
  util::ChannelPtr<bool> resume_;
};

using SubagentPtr = std::shared_ptr<Subagent>;

// A new definition record with every definition field of `def` (the shared sub-records shared,
// not copied) and an empty run state.
SubagentPtr copyDefinition(const Subagent& def);

// How an executing loop reports about one subagent, identified by its id. Calls are
// synchronous, return nothing, and may come from several tasks at once.
class EventReporter {
 public:
  virtual ~EventReporter() = default;
  virtual void ReportAction(const std::string& id, const std::string& text) = 0;
  // The output is already shortened by the caller.
  virtual void ReportComplete(const std::string& id, const std::string& output) = 0;
  virtual void ReportError(const std::string& id, const util::Error& error) = 0;
  virtual void ReportProgress(const std::string& id, int percent, const std::string& text) = 0;
};

// Drops every report; put in place of a reporter that is not given.
class NullEventReporter final : public EventReporter {
 public:
  void ReportAction(const std::string&, const std::string&) override {}
  void ReportComplete(const std::string&, const std::string&) override {}
  void ReportError(const std::string&, const util::Error&) override {}
  void ReportProgress(const std::string&, int, const std::string&) override {}
};

// The reporter given, or a NullEventReporter when none is.
std::shared_ptr<EventReporter> orNullReporter(std::shared_ptr<EventReporter> reporter);

// The time subagent records are stamped with.
util::WallTime now();

}  // namespace solvaren::subagents
