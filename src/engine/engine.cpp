/*
 * Connects the concrete Rationalizer to the agent::Engine interface. The two factories build a
 * Rationalizer, wrap it in an adapter and hand out only the interface; UnwrapRationalizer goes the
 * other way. The adapter holds nothing but the shared pointer, so callers of the interface and
 * holders of an unwrapped pointer act on the same object. Open also initialises the Rationalizer
 * and attaches an observer, which NewFromInternalConfig does not.
 */
#include "engine/engine.h"

#include "engine/internal.h"

namespace solvaren::engine {

namespace {

// The unnamed namespace hides this type from other source files, which is why UnwrapRationalizer
// has to live here. Each method forwards its arguments and returns the answer unchanged, errors
// included; `override` makes the compiler reject a forwarder whose signature no longer matches the
// interface.
class engineAdapter final : public agent::Engine {
 public:
  // The pointer must not be null, because the forwarders use it without a check.
  explicit engineAdapter(std::shared_ptr<rationalizer::Rationalizer> engine) : r(std::move(engine)) {}

  std::map<std::string, agent::ChecklistItem> ChecklistItems() override { return r->ChecklistItems(); }
  std::string GetAPIEndpoint() override { return r->GetAPIEndpoint(); }
  std::string GetAPIKey() override { return r->GetAPIKey(); }
  int GetAutonomy() override { return r->GetAutonomy(); }
  std::pair<int64_t, int64_t> GetContextStats() override { return r->GetContextStats(); }
  std::string GetConversationSnapshot() override { return r->GetConversationSnapshot(); }
  std::shared_ptr<agent::EventBus> GetEventBus() override { return r->GetEventBus(); }
  std::string GetLevel() override { return r->GetLevel(); }
  std::string GetModel() override { return r->GetModel(); }
  agent::Phase GetPhase() override { return r->GetPhase(); }
  bool GetPlanMode() override { return r->GetPlanMode(); }
  std::string GetSkillsList() override { return r->GetSkillsList(); }
  int GetVerbose() override { return r->GetVerbose(); }
  std::string GetVersionString() override { return r->GetVersionString(); }
  std::string GetWorkspaceInfo() override { return r->GetWorkspaceInfo(); }
  std::string GetWorkspacePath() override { return r->GetWorkspacePath(); }
  std::string HandleInit(const std::vector<std::string>& args) override { return r->HandleInit(args); }
  std::string LastPlanText() override { return r->LastPlanText(); }
  std::string LastStopReason() override { return r->LastStopReason(); }
  std::string LastSummary() override { return r->LastSummary(); }
  util::Result<std::string> RunSubagent(const std::string& agentType, const std::string& task) override {
    return r->RunSubagent(agentType, task);
  }
  util::Status SaveContext() override { return r->SaveContext(); }
  void SeedChecklistFromPlan(const std::string& plan) override { r->SeedChecklistFromPlan(plan); }
  std::string SessionID() override { return r->SessionID(); }
  void SetAutonomy(int level) override { r->SetAutonomy(level); }
  void SetLevel(const std::string& level) override { r->SetLevel(level); }
  void SetModel(const std::string& model) override { r->SetModel(model); }
  void SetPendingSkill(const util::Json& skill) override { r->SetPendingSkill(skill); }
  void SetPhase(agent::Phase phase) override { r->SetPhase(phase); }
  void SetPlanMode(bool on) override { r->SetPlanMode(on); }
  void SetVerbose(int level) override { r->SetVerbose(level); }
  util::Result<agent::TextStream> StreamIterate(const util::Context& ctx, const std::string& secondModel) override {
    return r->StreamIterate(ctx, secondModel);
  }
  util::Result<agent::TextStream> StreamWithTools(const util::Context& ctx, const std::string& userMessage) override {
    return r->StreamWithTools(ctx, userMessage);
  }
  util::Status SubmitFeedback(std::string_view data) override { return r->SubmitFeedback(data); }
  util::Status SwitchWorkspace(const std::string& path) override { return r->SwitchWorkspace(path); }

  // Set once and const, so the adapter cannot be pointed at another Rationalizer later.
  // UnwrapRationalizer reads it directly.
  const std::shared_ptr<rationalizer::Rationalizer> r;
};

}  // namespace

util::Result<std::shared_ptr<agent::Engine>> NewFromInternalConfig(std::shared_ptr<config::Config> cfg) {
  auto r = rationalizer::Rationalizer::New(std::move(cfg));
  // New returns a bare pointer without a reason, so a null one becomes this fixed message.
  if (!r) return util::fail("failed to create engine");
  return std::shared_ptr<agent::Engine>(std::make_shared<engineAdapter>(std::move(r)));
}

util::Result<std::shared_ptr<agent::Engine>> Open(std::shared_ptr<config::Config> cfg,
                                                  std::shared_ptr<agent::Observer> observer) {
  auto r = rationalizer::Rationalizer::New(std::move(cfg));
  // Runs before the observer is attached, so the observer is not yet set during initialisation. On
  // failure the error goes back as it is and no adapter is made.
  if (auto st = r->InitForTUI(); !st) return util::fail(st.error());
  r->SetObserver(std::move(observer));
  return std::shared_ptr<agent::Engine>(std::make_shared<engineAdapter>(std::move(r)));
}

std::shared_ptr<rationalizer::Rationalizer> UnwrapRationalizer(const std::shared_ptr<agent::Engine>& e) {
  // The cast gives null for a null `e` as well as for an engine of another type, so callers must
  // check the result. A pointer that is returned shares ownership and keeps the Rationalizer alive
  // after the adapter is gone.
  if (auto* a = dynamic_cast<engineAdapter*>(e.get())) return a->r;
  return nullptr;
}

}  // namespace solvaren::engine
