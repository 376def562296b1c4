#include "rationalizer/subagent_bridge.h"

#include <fmt/format.h>

#include "rationalizer/rationalizer.h"
#include "rationalizer/records.h"
#include "subagents/manager.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {

namespace {

constexpr size_t kShortIDBytes = 8;
constexpr size_t kCompletionBytes = 50;
// At most 8 children at a time and 512000 tokens over the engine's life.
constexpr subagents::SpawnerLimits kEngineLimits{8, 512000};

}  // namespace

std::string shortSubagentID(const std::string& id) { return std::string(util::cutBytes(id, kShortIDBytes)); }

void rationalizerEventReporter::ReportProgress(const std::string& id, int percent, const std::string& text) {
  bus->Emit("thinking", "running", fmt::format("[{}] {}%", shortSubagentID(id), percent), text);
}

void rationalizerEventReporter::ReportAction(const std::string& id, const std::string& text) {
  bus->Emit("tool_call", "success", shortSubagentID(id), text);
}

void rationalizerEventReporter::ReportComplete(const std::string& id, const std::string& output) {
  bus->Emit("done", "success", shortSubagentID(id), truncateStr(output, kCompletionBytes));
}

void rationalizerEventReporter::ReportError(const std::string& id, const util::Error& error) {
  bus->Emit("error", "failed", shortSubagentID(id), error.message);
}

// ---- The engine's manager ----

std::shared_ptr<subagents::Manager> Rationalizer::newSubagentManager() {
  // The configuration lives as long as the engine, which owns the manager: a non-owning view.
  std::shared_ptr<const config::Config> cfg(std::shared_ptr<const config::Config>(), &services_.config());
  // A child's call is cleared as the engine's own calls are; a cleared call goes straight to the
  // registry, and the clearing has made every check that refuses it.
  subagents::ClearCall clear = [this](const types::ToolCall& call, const util::Context& ctx,
                                      const subagents::Subagent& asker) {
    agent::ToolRun run = toolRun(ctx, nullptr);
    run.requester = subagents::askerText(asker);
    return runner_.Clear(call, run);
  };
  return subagents::NewManager(services_.workspacePath(), kEngineLimits, services_.client(), services_.registry(),
                               std::make_shared<rationalizerEventReporter>(services_.eventBus()), std::move(cfg),
                               std::move(clear), childContextFit());
}

std::shared_ptr<subagents::Manager> Rationalizer::getSubagentManager() { return services_.subagents(); }

util::Result<std::string> Rationalizer::RunSubagent(const std::string& agentType, const std::string& task) {
  auto mgr = getSubagentManager();
  if (!mgr) return util::fail("subagent manager not available");
  mgr->SetProjectDir(services_.workspacePath());
  auto outcome = mgr->ExecuteInline(util::Context::background(), agentType, task);
  if (outcome.error) return util::fail(*outcome.error);
  return outcome.result ? outcome.result->Output : std::string();
}

}  // namespace solvaren::rationalizer
