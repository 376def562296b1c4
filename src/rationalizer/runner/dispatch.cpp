#include "rationalizer/runner/dispatch.h"

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "rationalizer/runner/checklist.h"
#include "rationalizer/runner/core_skill.h"
#include "rationalizer/runner/read_dedup.h"
#include "rationalizer/runner/runner.h"
#include "rationalizer/runner/shell_prechecks.h"
#include "rationalizer/runner/subagent_row.h"
#include "rationalizer/services.h"
#include "tools/registry.h"

namespace solvaren::rationalizer {

namespace {

tools::CallStep stepOf(std::string_view name) {
  const tools::CallRow* row = tools::toolSpecs().callRow(name);
  return row ? row->step : tools::CallStep::None;
}

}  // namespace

bool isChecklistAlias(std::string_view n) { return stepOf(n) == tools::CallStep::Checklist; }
bool isSubagentAlias(std::string_view n) { return stepOf(n) == tools::CallStep::Subagent; }
bool isCoreSkillAlias(std::string_view n) { return stepOf(n) == tools::CallStep::CoreSkill; }
bool isReadAlias(std::string_view n) { return stepOf(n) == tools::CallStep::Read; }

std::optional<util::Result<AliasedCall>> mapAliasedCall(const types::ToolCall& call) {
  const tools::CallStep step = stepOf(call.Name);
  if (step != tools::CallStep::Registry && step != tools::CallStep::Read) return std::nullopt;
  return tools::toolSpecs().mapCall(call.Name, call.Params);
}

util::Result<std::string> foldToolResult(util::Result<tools::Result> outcome) {
  if (!outcome) return util::fail(outcome.error());
  if (outcome->Success) return std::move(outcome->Output);
  if (!outcome->Output.empty()) return util::failf("{}: {}", outcome->Error, outcome->Output);
  return util::fail(outcome->Error);
}

// Gateway-side skills need the engine's own skill request, which this build does not have.
util::Result<std::string> coreSkillUnavailable(const types::ToolCall& call) {
  if (call.getParam({"skill", "name"}).empty())
    return util::fail("CoreSkill requires 'skill' param (e.g. 'strategy', 'ppt/categories')");
  return util::fail("core skills are not available in this build");
}

util::Result<std::string> Runner::executeTool(const types::ToolCall& call, const agent::ToolRun& run) {
  auto reg = services.registry();
  if (!reg) return util::fail("tool registry not initialized");
  const std::string& name = call.Name;
  if (name == "__parse_error__")
    return util::failf("tool_call JSON malformado. Corrija a sintaxe e tente novamente. Conteúdo recebido: {}",
                       call.getParam({"raw"}));
  agent::EventBus& events = services.events();

  switch (stepOf(name)) {
    case tools::CallStep::Read:
      return executeReadCall(session, events, run.ctx, *reg, call);
    case tools::CallStep::Shell: {
      auto req = prepareExecuteCall(call);
      if (!req) return util::fail(req.error());
      events.Emit("executing", "running", "executando", req->eventDetail);
      auto outcome = reg->Execute(run.ctx, "Execute", req->args);
      if (outcome && outcome->Success) outcome->Output += downloadNote(*req);
      return foldToolResult(std::move(outcome));
    }
    case tools::CallStep::Checklist:
      return handleTaskWrite(session, events, call);
    case tools::CallStep::Subagent:
      return runInlineSubagent(services, session, call, run);
    case tools::CallStep::CoreSkill: {
      auto mapped = tools::toolSpecs().mapCall(name, call.Params);
      if (!mapped) break;
      if (!*mapped) return util::fail(mapped->error());
      const config::CloudConfig& cloud = services.config().Cloud;
      return runCoreSkill(run.ctx, events, **mapped,
                          CoreSkillTarget{cloud.Endpoint, cloud.APIKey, services.modelName(), coreSkillTimeout});
    }
    case tools::CallStep::Registry: {
      auto mapped = tools::toolSpecs().mapCall(name, call.Params);
      if (!mapped) break;
      if (!*mapped) return util::fail(mapped->error());
      auto& a = **mapped;
      events.Emit(a.eventType, "running", a.eventMessage, a.eventDetail);
      return foldToolResult(reg->Execute(run.ctx, a.tool, a.args));
    }
    case tools::CallStep::None:
      break;
  }

  if (reg->Get(name)) {
    events.Emit("tool_call", "running", name, "");
    util::Json own = call.Params;
    return foldToolResult(reg->Execute(run.ctx, name, own));
  }
  return util::failf("unknown tool: {}", name);
}

}  // namespace solvaren::rationalizer
