// The only door into the agent engine for the front ends (window and console): 35 operations.
// Every operation may be called from any thread, also while a message's turn loop is running.
// StreamWithTools returns a channel of text chunks that closes when the run ends; its only error
// is that the engine could not be wired. No operation throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_bus.h"
#include "agent/events.h"
#include "types/message.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::agent {

using Phase = types::Phase;
// A channel of text chunks, closed by its writer when the run ends.
using TextStream = util::ChannelPtr<std::string>;

class Engine {
 public:
  virtual ~Engine() = default;

  // A copy of the checklist, keyed by item id.
  virtual std::map<std::string, ChecklistItem> ChecklistItems() = 0;
  virtual std::string GetAPIEndpoint() = 0;
  virtual std::string GetAPIKey() = 0;
  // 0 low, 1 medium, 2 high; a stored value outside 0..2 reads as 2.
  virtual int GetAutonomy() = 0;
  // Estimated tokens of the conversation and the fixed limit 256000.
  virtual std::pair<int64_t, int64_t> GetContextStats() = 0;
  // The conversation as one JSON array; empty when encoding fails.
  virtual std::string GetConversationSnapshot() = 0;
  // The very bus the engine emits on.
  virtual std::shared_ptr<EventBus> GetEventBus() = 0;
  virtual std::string GetLevel() = 0;
  virtual std::string GetModel() = 0;
  virtual Phase GetPhase() = 0;
  virtual bool GetPlanMode() = 0;
  virtual std::string GetSkillsList() = 0;
  virtual int GetVerbose() = 0;
  virtual std::string GetVersionString() = 0;
  virtual std::string GetWorkspaceInfo() = 0;
  virtual std::string GetWorkspacePath() = 0;
  // The words after the init command ("default", "this", "status", "reset", ...).
  virtual std::string HandleInit(const std::vector<std::string>& args) = 0;
  virtual std::string LastPlanText() = 0;
  virtual std::string LastStopReason() = 0;
  virtual std::string LastSummary() = 0;
  virtual util::Result<std::string> RunSubagent(const std::string& agentType, const std::string& task) = 0;
  // Saves the session context (see the console); the failure of any of its writes.
  virtual util::Status SaveContext() = 0;
  virtual void SeedChecklistFromPlan(const std::string& plan) = 0;
  virtual std::string SessionID() = 0;
  virtual void SetAutonomy(int level) = 0;
  virtual void SetLevel(const std::string& level) = 0;
  virtual void SetModel(const std::string& model) = 0;
  // Sent once, as the `skill` member of the next gateway request.
  virtual void SetPendingSkill(const util::Json& skill) = 0;
  virtual void SetPhase(Phase phase) = 0;
  virtual void SetPlanMode(bool on) = 0;
  virtual void SetVerbose(int level) = 0;
  virtual util::Result<TextStream> StreamIterate(const util::Context& ctx, const std::string& secondModel) = 0;
  virtual util::Result<TextStream> StreamWithTools(const util::Context& ctx, const std::string& userMessage) = 0;
  // Accepted and ignored.
  virtual util::Status SubmitFeedback(std::string_view data) = 0;
  // Cancels the runs in progress and returns only once they have ended (their channels closed),
  // then works in the new folder with an empty conversation; a failure changes nothing.
  virtual util::Status SwitchWorkspace(const std::string& path) = 0;
};

}  // namespace solvaren::agent
