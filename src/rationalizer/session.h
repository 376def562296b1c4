// The engine's session: the conversation with the model and the facts that runs and tool calls
// record (phase, stop reason and summary, plan texts, the checklist, files touched, tools
// discovered, read progress, paths not found, the pending skill). All of it is private, behind
// one lock, and reached only through the operations below.
//
// Locking. `mu` guards every field. Each operation takes it for its own body only, and it is
// never held across a model request, a tool run, an approval, an event or file I/O; the
// functions some operations take (`edit`, the system-prompt builders, `shows`) run under it and
// must not block or call back into the session. Lock order in the engine: the engine's run lock
// first, then `mu`, then the compaction work lock, then the skills-hint cache lock; the
// engine's and Services' small leaf locks (level, references, model name) are never held while
// `mu` is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "llm/client.h"
#include "rationalizer/records.h"
#include "types/message.h"
#include "util/clock.h"
#include "util/json.h"

namespace solvaren::rationalizer {

class Session {
 public:
  // Builds the system message's text from the phase and the conversation (called under `mu`).
  using SystemPromptBuilder = std::function<std::string(types::Phase, const std::vector<types::Message>&)>;

  explicit Session(const util::Clock& clock) : clock(clock) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The time the session stamps its messages with.
  util::WallTime now() const { return clock.now(); }

  // ---- The conversation ----
  std::vector<types::Message> snapshot() const;
  // A copy when nobody holds the session right now; nothing otherwise. Never waits.
  std::optional<std::vector<types::Message>> trySnapshot() const;
  bool empty() const;
  // Estimated tokens of the conversation (0 when empty).
  int64_t tokens() const;
  // The conversation as one JSON array ("" when it cannot be encoded).
  std::string snapshotJson() const;
  void append(types::Message m);
  // A new folder: an empty conversation; everything else is kept.
  void clearConversation();
  // The automatic clearing: the conversation, the console's tool depth and the files touched.
  void clear();
  // Runs f over the conversation in place (the tidy-up's pure functions), under `mu`.
  template <class F>
  auto edit(F&& f) {
    std::lock_guard lk(mu);
    return f(messages);
  }
  // After work on a copy taken without the lock (a compaction that asked the model): takes
  // `after` when the conversation still equals `before`, else keeps the conversation and
  // returns false.
  bool replaceIfUnchanged(const std::vector<types::Message>& before, std::vector<types::Message> after);
  // What `build` makes of the phase and the conversation as they stand.
  std::string systemText(const SystemPromptBuilder& build) const;
  // Replaces message 0, when it is the system message, by a new one built now; nothing while
  // the conversation is empty.
  void rebuildSystemMessage(const SystemPromptBuilder& build);
  // Rewrites message 0's text in place (its time kept), when it is the system message.
  void rewriteSystemContent(const SystemPromptBuilder& build);

  // Prepares the conversation for a new user message, under one hold of the lock: the system
  // message first when the conversation is empty (built by `system`), the notes a previous run
  // left at the end removed, the user's message appended, a checklist whose every item is
  // "completed" released with the plan it executed, and the last message's plan text
  // forgotten. When the conversation is empty and no builder is given it changes nothing and
  // returns false: the caller gathers what the system message needs and comes back with one.
  bool beginMessage(const std::string& userText, const SystemPromptBuilder* system);

  // ---- One run ----
  // The start of a run: the phase it runs in; the stop reason and summary of the last run are
  // forgotten.
  types::Phase startRun();
  void setStopReason(const std::string& reason);
  std::string stopReason() const;
  void setSummary(const std::string& summary);
  std::string summary() const;
  // The skill to send once with the next request: stored, and taken (cleared) by the next turn.
  void setPendingSkill(const util::Json& skill);
  std::optional<util::Json> takePendingSkill();
  // The terminal console's text-protocol nesting depth.
  int64_t toolDepth() const;
  void setToolDepth(int64_t depth);

  // ---- Phase ----
  types::Phase phase() const;
  // Switches the phase; back to execute drops the engine's "[SYSTEM]" notes. True when the
  // project snapshot is still to be made for a switch to plan.
  bool setPhase(types::Phase p);
  bool snapshotEnsured() const;
  void markSnapshotEnsured();

  // ---- Plans ----
  // A delivered plan: the current message's plan text, the snapshot kept for the plan debate,
  // and the stop reason "plan_review_ready".
  void keepPlan(const std::string& text);
  void setPlanPath(const std::string& path);
  std::string lastPlanText() const;
  std::string lastPlanPath() const;
  // The last plan and the index of the message it belongs to; (-1, "") when none.
  std::pair<int64_t, std::string> lastPlan() const;
  // A revised plan for the message lastPlan() named: message `index`'s content becomes `plan`,
  // its other fields kept, when the conversation still has that message; false otherwise.
  bool replacePlanMessage(int64_t index, const std::string& plan);
  // Replaces the first plain message's <plan> blocks by the checklist's completion note.
  void releasePlanContext();

  // ---- What tool calls record ----
  void touchFile(const std::string& path);
  std::set<std::string> filesTouched() const;
  size_t filesTouchedCount() const;
  // Up to n of the files touched, in the set's order.
  std::vector<std::string> recentFiles(size_t n) const;
  void discoverTools(const std::vector<std::string>& names);
  std::set<std::string> discoveredTools() const;
  // The tools a run offers. They depend on the phase (plan mode or not), on whether deferred tools
  // are switched on and on the tools discovered; while those stay as they were for the last set,
  // that set is handed out again (with the request texts already written for it). Otherwise
  // `build` makes a new one from the tools discovered; it runs under `mu` and must not block or
  // call back into the session.
  llm::ToolSet offeredTools(bool planMode, bool deferral,
                            const std::function<llm::ToolSet(const std::set<std::string>&)>& build);
  // Counts one more "not found" for path; the new count.
  int64_t countNotFound(const std::string& path);
  int64_t notFoundCount(const std::string& path) const;

  // What a Read without an offset finds, under one hold of the lock: whether the conversation
  // still shows the file (asked of `shows` only while no continuation of it is pending), and
  // where an unfinished read of exactly that path stopped.
  struct ReadLookup {
    bool inContext = false;
    std::optional<lastReadInfo> resume;
  };
  ReadLookup lookupRead(const std::string& path,
                        const std::function<bool(const std::vector<types::Message>&)>& shows) const;
  // After a successful read: the progress it reports, or none (shown to its end).
  void recordRead(const std::string& path, std::optional<lastReadInfo> progress);
  std::optional<lastReadInfo> readProgress(const std::string& path) const;
  size_t readsInProgress() const;

  // ---- The checklist ----
  // A new "pending" item under the next number; its id.
  std::string addChecklistItem(const std::string& subject);
  // One new "pending" item per step, in order; their ids.
  std::vector<std::string> seedChecklist(const std::vector<std::string>& steps);
  // An unknown id changes nothing.
  void updateChecklistItem(const std::string& id, const std::string& status);
  void removeChecklistItem(const std::string& id);
  // Empties the checklist; the numbering goes on.
  void clearChecklist();
  std::map<std::string, agent::ChecklistItem> checklist() const;
  int64_t lastChecklistNumber() const;

 private:
  void stripSystemNudges();  // callers hold mu

  const util::Clock& clock;
  mutable std::mutex mu;
  std::vector<types::Message> messages;
  types::Phase phase_ = types::Phase::Execute;
  bool reasoningShown = false;
  int64_t toolDepth_ = 0;
  std::string lastStopReason;
  std::string lastSummary;
  std::optional<util::Json> pendingSkill;
  std::string lastPlanText_;
  std::string planSnapshot;
  std::string lastPlanPath_;
  bool snapshotEnsured_ = false;
  std::set<std::string> distinctFilesTouched;
  std::set<std::string> discoveredTools_;
  struct Offer {
    bool planMode = false;
    bool deferral = false;
    std::set<std::string> discovered;
    llm::ToolSet tools;
  };
  std::optional<Offer> offer_;
  std::map<std::string, int64_t> notFoundPaths;
  std::map<std::string, lastReadInfo> lastReads;
  std::map<std::string, agent::ChecklistItem> checklist_;
  bool checklistActive = false;
  int64_t taskNextID = 0;
};

}  // namespace solvaren::rationalizer
