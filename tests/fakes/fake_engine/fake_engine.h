// A scripted Engine for window tests: StreamWithTools plays the reply whose "match" text occurs
// in the message (tokens with pauses, activities, tool results, approvals through the observer)
// on a task of its own, honouring cancellation between steps; every call the window makes is
// recorded in memory and, when a record file is given, as one JSON line each.
//
// Script (JSON):
//   {"replies": [{"match": "write", "steps": [...]}, ...], "default": {"steps": [...]},
//    "skills_list": "text GetSkillsList answers (empty when absent)"}
// A reply may instead carry "error": "text" — StreamWithTools then fails with that text.
// Steps:
//   {"token": "text", "repeat": N, "sleep_ms": M}   N chunks (default 1), each after M ms
//   {"sleep_ms": M}
//   {"activity": {"type": ..., "status": ..., "message": ..., "detail": ...}}
//   {"tool_result": {"name": ..., "success": true, "output": ..., "error": ..., "duration_ms": 12}}
//   {"approval": {"tool": ..., "description": ..., "risk": ...}, "approved": "text", "denied": "text"}
//       asks the observer; the answer is recorded and the matching text (if any) is streamed
//   {"approvals": [{"tool": ..., "description": ..., "risk": ...}, ...]}
//       asks for all of them at once (one task each, as a parallel batch does); each answer is
//       recorded when it comes
// Records: {"op": "stream", "text": ...}, {"op": "approval", "tool": ..., "approved": bool},
//   {"op": "set_phase", "phase": N}, {"op": "pending_skill", "skill": {...}},
//   {"op": "switch_workspace", "path": ...}, {"op": "init", "args": [...]}, {"op": "set_model", ...},
//   {"op": "cancelled"} when a run stops because its context ended.
#pragma once

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine.h"
#include "agent/observer.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::fakes {

class FakeEngine : public agent::Engine {
 public:
  FakeEngine(util::Json script, std::shared_ptr<agent::Observer> observer, std::string recordPath = "");
  ~FakeEngine() override;

  // Reads the script file; an error names what is wrong.
  static util::Result<std::shared_ptr<FakeEngine>> FromFile(const std::string& scriptPath,
                                                            std::shared_ptr<agent::Observer> observer,
                                                            std::string recordPath = "");

  // Every record so far, in order.
  std::vector<util::Json> records();
  // Waits until no run is active (true) or d passes (false).
  bool waitIdle(util::Duration d);

  std::map<std::string, agent::ChecklistItem> ChecklistItems() override { return {}; }
  std::string GetAPIEndpoint() override { return ""; }
  std::string GetAPIKey() override { return ""; }
  int GetAutonomy() override { return 0; }
  std::pair<int64_t, int64_t> GetContextStats() override { return {0, 256000}; }
  std::string GetConversationSnapshot() override { return "[]"; }
  std::shared_ptr<agent::EventBus> GetEventBus() override { return nullptr; }
  std::string GetLevel() override { return "default"; }
  std::string GetModel() override;
  agent::Phase GetPhase() override;
  bool GetPlanMode() override { return false; }
  std::string GetSkillsList() override { return util::jsonStringOr(script, "skills_list", ""); }
  int GetVerbose() override { return 0; }
  std::string GetVersionString() override { return "fake"; }
  std::string GetWorkspaceInfo() override { return ""; }
  std::string GetWorkspacePath() override;
  std::string HandleInit(const std::vector<std::string>& args) override;
  std::string LastPlanText() override { return ""; }
  std::string LastStopReason() override;
  std::string LastSummary() override { return ""; }
  util::Result<std::string> RunSubagent(const std::string&, const std::string&) override {
    return util::fail("subagents are not part of the fake engine");
  }
  util::Status SaveContext() override { return util::ok(); }
  void SeedChecklistFromPlan(const std::string&) override {}
  std::string SessionID() override { return "fake-session"; }
  void SetAutonomy(int) override {}
  void SetLevel(const std::string&) override {}
  void SetModel(const std::string& model) override;
  void SetPendingSkill(const util::Json& skill) override;
  void SetPhase(agent::Phase phase) override;
  void SetPlanMode(bool) override {}
  void SetVerbose(int) override {}
  util::Result<agent::TextStream> StreamIterate(const util::Context&, const std::string&) override {
    return util::fail("StreamIterate is not part of the fake engine");
  }
  util::Result<agent::TextStream> StreamWithTools(const util::Context& ctx, const std::string& userMessage) override;
  util::Status SubmitFeedback(std::string_view) override { return util::ok(); }
  util::Status SwitchWorkspace(const std::string& path) override;

 private:
  void record(util::Json r);
  void run(util::Context ctx, util::Json steps, agent::TextStream out);
  const util::Json* replyFor(const std::string& message) const;

  const util::Json script;
  const std::shared_ptr<agent::Observer> observer;
  const std::string recordPath;

  std::mutex mu;  // guards the fields below
  std::vector<util::Json> records_;
  std::string model = "kordexis";
  agent::Phase phase = agent::Phase::Execute;
  std::string workspace;
  std::string stopReason;
  int active = 0;
  std::condition_variable idle;
  std::list<std::jthread> runs;
};

}  // namespace solvaren::fakes
