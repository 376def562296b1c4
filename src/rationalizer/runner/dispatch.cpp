/*
 * Carries out one tool call by the step its name has in the tool table: a read, a shell command,
 * the checklist, a subagent, a core skill or a plain registry tool. executeTool maps a call and
 * passes it on; a caller that already holds a clearance enters at executeCleared. There the read,
 * shell, checklist and registry steps run the cleared arguments, not the call's own. A name with
 * no row is tried in the registry as it stands, and is an error if the registry lacks it.
 */
#include "rationalizer/runner/dispatch.h"

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "firewall/firewall.h"
#include "rationalizer/runner/checklist.h"
#include "rationalizer/runner/core_skill.h"
#include "rationalizer/runner/read_dedup.h"
#include "rationalizer/runner/runner.h"
#include "rationalizer/runner/shell_prechecks.h"
#include "rationalizer/runner/subagent_row.h"
#include "rationalizer/services.h"
#include "tools/registry.h"
#include "tools/resolve_call.h"
#include "util/lookup.h"
#include "util/place.h"

namespace solvaren::rationalizer {

namespace {

// None stands for a name with no row, so such names fail the predicates below and fall through the
// switch in executeCleared.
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

// Error "exit 1" with output "no such file" becomes "exit 1: no such file", so the model still
// sees what the tool printed before it failed.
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

// Forms no verdict and asks nobody: the clearance it builds holds just the mapping, or the reason
// there is none. The base for the mapping is the run's folder, else the firewall's.
util::Result<std::string> Runner::executeTool(const types::ToolCall& call, const agent::ToolRun& run) {
  agent::Clearance clearance;
  std::string base = run.workspaceRoot;
  if (auto fw = services.firewall(); base.empty() && fw) base = fw->WorkspaceRoot();
  if (auto mapped = tools::ResolveCall(call.Name, call.Params, base, run.ctx)) {
    clearance.tool = mapped->tool;
    clearance.args = std::move(mapped->args);
  } else {
    // Kept rather than returned, so that executeCleared still answers a malformed call with its
    // own message before it looks at the reason.
    clearance.reason = mapped.error().message;
  }
  return executeCleared(call, clearance, run);
}

// Does not look at the verdict, so a caller with a blocked or denied clearance must stop before
// this; executeToolCalls comes here only for Allowed.
util::Result<std::string> Runner::executeCleared(const types::ToolCall& call, const agent::Clearance& clearance,
                                                 const agent::ToolRun& run) {
  auto reg = services.registry();
  if (!reg) return util::fail("tool registry not initialized");
  const std::string& name = call.Name;
  if (name == "__parse_error__")
    return util::failf("tool_call JSON malformado. Corrija a sintaxe e tente novamente. Conteúdo recebido: {}",
                       call.getParam({"raw"}));
  // Clear leaves a call that could not be mapped with a reason and no blocking verdict; it ends
  // here, before any event or tool.
  if (!clearance.reason.empty()) return util::fail(clearance.reason);
  agent::EventBus& events = services.events();
  // Every open the tool makes stays beneath the confinement folder, when there is one.
  util::ConfinementScope confined(clearance.confinedTo);

  switch (stepOf(name)) {
    case tools::CallStep::Read: {
      // The read path with its de-duplication (by the path as written), reading the place judged.
      const util::Json& path = clearance.args.is_object() && clearance.args.contains("path")
                                   ? clearance.args["path"]
                                   : util::Json();
      return executeReadCall(session, events, run.ctx, *reg, call, path.is_string() ? path.get<std::string>() : "");
    }
    case tools::CallStep::Shell: {
      // The mapped call: its working folder is the place that was judged.
      auto req = prepareExecuteCall(clearance.args);
      if (!req) return util::fail(req.error());
      events.Emit("executing", "running", "executando", req->eventDetail);
      auto outcome = reg->ExecuteMapped(run.ctx, "Execute", req->args, clearance.confinedTo);
      if (outcome && outcome->Success) {
        // Where it ran: the folder it named, else the project's (the shell tool's default).
        std::string folder = util::firstText(req->args, {"cwd"});
        if (folder.empty()) folder = reg->WorkspaceRoot();
        outcome->Output += downloadNote(*req, folder);
      }
      return foldToolResult(std::move(outcome));
    }
    // Arguments that are no object become an empty one, which handleTaskWrite takes as a create
    // without a subject and answers with its text for that.
    case tools::CallStep::Checklist:
      // The mapped call, as it was shown.
      return handleTaskWrite(session, events,
                             types::ToolCall{call.ID, call.Name,
                                             clearance.args.is_object() ? clearance.args : util::Json::object()});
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
      // This mapping serves the activity event and the error for a missing parameter. What runs is
      // the tool and arguments of the clearance, so the place judged is the place used.
      auto mapped = tools::toolSpecs().mapCall(name, call.Params);
      if (!mapped) break;
      if (!*mapped) return util::fail(mapped->error());
      auto& a = **mapped;
      events.Emit(a.eventType, "running", a.eventMessage, a.eventDetail);
      return foldToolResult(reg->ExecuteMapped(run.ctx, clearance.tool, clearance.args, clearance.confinedTo));
    }
    case tools::CallStep::None:
      break;
  }

  // Reached by names with no row and by rows whose mapping gave nothing. The arguments fall back
  // to the call's own when the clearance holds no object.
  if (reg->Get(name)) {
    events.Emit("tool_call", "running", name, "");
    util::Json own = clearance.args.is_object() ? clearance.args : call.Params;
    return foldToolResult(reg->ExecuteMapped(run.ctx, name, std::move(own), clearance.confinedTo));
  }
  return util::failf("unknown tool: {}", name);
}

}  // namespace solvaren::rationalizer
