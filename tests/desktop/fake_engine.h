// An Engine that records the calls the window makes and answers the rest with empty values.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/engine.h"

namespace solvaren::testing {

// Only SetModel and SwitchWorkspace leave a trace in calls_, in the order they arrive. The other
// methods answer with fixed values, do nothing or fail, so a test cannot learn from calls() that
// one of them was used.
class RecordingEngine : public agent::Engine {
 public:
  // Returns a copy made under the lock, so a test can go through it while another thread is still
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard lk(mu);
    return calls_;
  }

  // Name and argument become one string: SetModel("x") is kept as "SetModel x", and tests compare
  // that text.
  void SetModel(const std::string& m) override { record("SetModel " + m); }
  // Succeeds for every path, existing or not, so the caller goes on as after a completed switch.
  util::Status SwitchWorkspace(const std::string& p) override {
    record("SwitchWorkspace " + p);
    return util::ok();
  }

  std::map<std::string, agent::ChecklistItem> ChecklistItems() override { return {}; }
  std::string GetAPIEndpoint() override { return ""; }
  std::string GetAPIKey() override { return ""; }
  int GetAutonomy() override { return 0; }
  std::pair<int64_t, int64_t> GetContextStats() override { return {0, 256000}; }
  // An empty JSON array and not an empty string, which would not parse as JSON.
  std::string GetConversationSnapshot() override { return "[]"; }
  // There is no bus here, so code given this engine has to cope with a null pointer.
  std::shared_ptr<agent::EventBus> GetEventBus() override { return nullptr; }
  std::string GetLevel() override { return "default"; }
  std::string GetModel() override { return ""; }
  agent::Phase GetPhase() override { return agent::Phase::Execute; }
  bool GetPlanMode() override { return false; }
  std::string GetSkillsList() override { return ""; }
  int GetVerbose() override { return 0; }
  std::string GetVersionString() override { return ""; }
  std::string GetWorkspaceInfo() override { return ""; }
  std::string GetWorkspacePath() override { return ""; }
  std::string HandleInit(const std::vector<std::string>&) override { return ""; }
  std::string LastPlanText() override { return ""; }
  std::string LastStopReason() override { return ""; }
  std::string LastSummary() override { return ""; }
  // Fails instead of answering with empty text, so a test that wrongly starts a run gets an error
  // it can see. The two stream methods below do the same.
  util::Result<std::string> RunSubagent(const std::string&, const std::string&) override {
    return util::fail("not in this fake");
  }
  void SaveContext() override {}
  void SeedChecklistFromPlan(const std::string&) override {}
  std::string SessionID() override { return ""; }
  void SetAutonomy(int) override {}
  void SetLevel(const std::string&) override {}
  void SetPendingSkill(const util::Json&) override {}
  void SetPhase(agent::Phase) override {}
  void SetPlanMode(bool) override {}
  void SetVerbose(int) override {}
  util::Result<agent::TextStream> StreamIterate(const util::Context&, const std::string&) override {
    return util::fail("not in this fake");
  }
  util::Result<agent::TextStream> StreamWithTools(const util::Context&, const std::string&) override {
    return util::fail("not in this fake");
  }
  util::Status SubmitFeedback(std::string_view) override { return util::ok(); }

 private:
  // Takes mu itself, and std::mutex is not recursive, so a method that already holds the lock must
  // not call this.
  void record(std::string c) {
    std::lock_guard lk(mu);
    calls_.push_back(std::move(c));
  }
  // Guards calls_, which is touched only in record() and calls().
  std::mutex mu;
  std::vector<std::string> calls_;
};

}  // namespace solvaren::testing
