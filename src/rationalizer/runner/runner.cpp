#include "rationalizer/runner/runner.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "audit/trail.h"
#include "firewall/classify.h"
#include "firewall/firewall.h"
#include "rationalizer/prompt/tool_defs.h"
#include "rationalizer/records.h"
#include "rationalizer/runner/read_dedup.h"
#include "rationalizer/runner/shell_prechecks.h"
#include "rationalizer/runner/tool_execution.h"
#include "rationalizer/services.h"
#include "rationalizer/session.h"
#include "tools/approval.h"
#include "tools/bash/bash_security.h"
#include "tools/shell/execute_tool.h"
#include "tools/shell/repository_programs.h"
#include "tools/deferred.h"
#include "tools/registry.h"
#include "tools/resolve_call.h"
#include "tools/tool_spec.h"
#include "types/message.h"
#include "util/lookup.h"
#include "util/place.h"
#include "util/task.h"
#include "util/truncate.h"

namespace solvaren::rationalizer {

// ---- Clearing ----

namespace {

// The firewall every engine judges calls with when its front end attaches none (the window, a
// probe run): the built-in deny and credential rules and nothing else, so a call is judged the
// same way in every front end. Never changed after it is made.
const firewall::Firewall& builtinFirewall() {
  static const auto fw = firewall::New();
  return *fw;
}

// What the firewall says of the mapped call: every place it names, each judged as the action its
// tool declares (a call filed under execute with no target still writes or deletes those), and
// its classification unless its target is one of those places. The first deny blocks, with the
// place it leads to when that differs from what was written; a confirmation asks.
struct Judgement {
  std::optional<std::string> denied;
  bool confirm = false;
  // A call nothing vouches for (the analysis could not parse its shell line, or git, started by
  // the line or by the tool itself, would read a repository that can name programs): asked at
  // every level.
  bool notAnalysed = false;
  std::string why;  // said under the question, in words: what made the firewall ask at every level
  std::string risk;  // the highest risk the firewall gave any place of the call
};

int riskRank(std::string_view risk) {
  if (risk == "critical") return 4;
  if (risk == "high") return 3;
  if (risk == "medium") return 2;
  if (risk == "low") return 1;
  return 0;
}

// The risk an approval shows: the firewall's, but never below what the action itself can do (a
// command runs anything, a write or a deletion changes files), so the dialog never calls a
// command low.
std::string approvalRisk(const std::string& judged, std::string_view action) {
  std::string floor = "low";
  if (action == firewall::kActionExecute) floor = "high";
  else if (action == firewall::kActionWrite || action == firewall::kActionDelete) floor = "medium";
  return riskRank(judged) > riskRank(floor) ? judged : floor;
}

Judgement judge(const firewall::Firewall& fw, const tools::ResolvedCall& call, const agent::ToolRun& run,
                std::string_view base) {
  Judgement out;
  firewall::Request request{call.tool, call.classification.action, call.classification.target, call.args,
                            run.sessionID, false};
  auto weigh = [&](const firewall::Request& r, const tools::NamedPlace* np) {
    firewall::Decision d = fw.Check(r);
    if (d.Permission == firewall::kDeny) {
      std::string reason = d.Reason;
      if (np != nullptr && np->place != np->written)
        reason += fmt::format(": {} -> {}", tools::visibleText(np->written), tools::visibleText(np->place));
      out.denied = std::move(reason);
      return false;
    }
    out.confirm = out.confirm || d.Permission == firewall::kConfirm || d.Permission == firewall::kConfirmSensitive;
    if (d.EveryLevel || d.Reason == firewall::kNotAnalysedReason) {
      out.notAnalysed = true;
      if (d.Reason != firewall::kNotAnalysedReason && out.why.empty()) out.why = d.Reason;
    }
    if (riskRank(d.Risk) > riskRank(out.risk)) out.risk = d.Risk;
    return true;
  };
  bool targetIsPlace = false;
  for (const auto& np : call.places) targetIsPlace = targetIsPlace || np.place == call.classification.target;
  if (!targetIsPlace && !weigh(request, nullptr)) return out;
  for (const auto& np : call.places) {
    request.Action = np.action;
    request.Target = np.place;
    if (!weigh(request, &np)) return out;
  }
  // A tool that runs git itself waits for the user at every level, as a shell line that runs git
  // does, when a repository its git reads can name programs for it to start.
  if (auto why = tools::shell::toolRepositoryProgramsReason(call, base)) {
    out.notAnalysed = true;
    if (out.why.empty()) out.why = std::move(*why);
    if (riskRank("high") > riskRank(out.risk)) out.risk = "high";
  }
  return out;
}

// What refuses the mapped call whatever anyone would answer, as its run would refuse it before it
// starts anything: the engine's shell pre-check of a shell call (the safety analysis, with its log
// line; something to run), then the tool's own refusal. nullopt when nothing does.
std::optional<std::string> refusal(std::string_view name, const tools::ResolvedCall& call) {
  if (isExecuteAlias(name)) {
    if (auto req = prepareExecuteCall(call.args); !req) return req.error().message;
  }
  const tools::ToolSpec* spec = tools::toolSpecs().byName(call.tool);
  if (spec != nullptr && spec->refuse != nullptr && call.args.is_object()) return spec->refuse(call.args);
  return std::nullopt;
}

// Whether a place is one of the program's own secret files, by its name or by what is there.
bool programSecret(const std::string& place) {
  if (util::isProgramSecretPath(place)) return true;
  struct stat st {};
  return ::stat(place.c_str(), &st) == 0 && util::isProgramSecretEntry(st);
}

}  // namespace

agent::Clearance Runner::Clear(const types::ToolCall& call, const agent::ToolRun& run) {
  agent::Clearance out;
  const std::string& name = call.Name;
  auto fw = services.firewall();
  std::string base = run.workspaceRoot;
  if (base.empty() && fw) base = fw->WorkspaceRoot();

  if (run.registryOnly) {
    auto reg = services.registry();
    // Without a registry at hand, the built-in table says what one would hold.
    const tools::ToolSpec* spec = tools::toolSpecs().byName(tools::toolSpecs().callTool(name));
    if (reg ? !reg->Runs(name) : spec == nullptr || spec->engineHandled) {
      // It stops with the registry's answer when it runs; nothing in it is judged or asked.
      out.action = std::string(firewall::kActionExecute);
      out.tool = name;
      out.args = util::Json::object();
      out.reason = "tool not found: " + name;
      return out;
    }
  }

  // The call is mapped once; everything below judges, shows and runs that one mapped call.
  auto mapped = tools::ResolveCall(name, call.Params, base, run.ctx);
  if (!mapped) {
    // It stops with this error when it runs; nothing in it is opened.
    out.action = std::string(firewall::kActionExecute);
    out.tool = name;
    out.args = util::Json::object();
    out.reason = mapped.error().message;
    return out;
  }
  // A shell call that names no folder runs in the project. Its folder is fixed here, as the real
  // place of the project judged, and judged as a folder the call names is: the command runs where
  // its repository was weighed and confinement checked, whatever the registry's root says by the
  // time it runs (a project switched while the question was open) and whatever link leads there.
  // The question shows the call as it was sent.
  tools::ResolvedCall judgedCall = *mapped;
  if (judgedCall.tool == "Execute" && judgedCall.args.is_object() && !base.empty() &&
      util::firstText(judgedCall.args, {"cwd"}).empty()) {
    auto place = util::resolvePlace(base, "", util::FinalLink::Follow, run.ctx);
    if (!place) {
      // It stops with this error when it runs; nothing is started.
      out.action = std::string(firewall::kActionExecute);
      out.tool = name;
      out.args = util::Json::object();
      out.reason = fmt::format("chdir {}: {}", base, place.error().message);
      return out;
    }
    judgedCall.args["cwd"] = *place;
    judgedCall.places.push_back({"cwd", "read", base, *place, false});
  }
  out.action = mapped->classification.action;
  out.target = mapped->classification.target;
  out.tool = mapped->tool;
  out.args = judgedCall.args;
  for (const auto& p : mapped->places) out.touches.push_back({p.written, p.place});
  if (fw && fw->StrictWorkspace()) out.confinedTo = fw->WorkspaceRoot();

  // The program's own secrets are out of every tool's reach, firewall or not.
  for (const auto& p : mapped->places) {
    if (programSecret(p.place)) {
      services.events().Emit("tool_call", "skipped", name, "bloqueado: " + std::string(kProgramSecret));
      out.verdict = agent::Clearance::Verdict::Blocked;
      out.reason = std::string(kProgramSecret);
      out.byFirewall = true;
      return out;
    }
  }

  // The firewall decides first: the front end's, else the built-in rules. A deny blocks; a
  // confirmation asks below unless nothing asks at this autonomy.
  const Judgement judged = judge(fw ? *fw : builtinFirewall(), judgedCall, run, base);
  // The firewall weighs a shell command by the shell analysis. A command that analysis refuses
  // is reported as its refusal below (an error for the model, with its security event and log
  // line), not as the firewall's.
  bool refusedCommand = false;
  if (judged.denied && isExecuteAlias(name)) {
    const tools::bash::BashVerdict v = tools::bash::AnalyzeBashCommand(tools::shell::commandLine(out.args));
    refusedCommand = !v.ok && v.analysed;
  }
  if (judged.denied && !refusedCommand) {
    services.events().Emit("tool_call", "skipped", name, "bloqueado: " + *judged.denied);
    out.verdict = agent::Clearance::Verdict::Blocked;
    out.reason = *judged.denied;
    out.byFirewall = true;
    return out;
  }
  // What would refuse the call whatever the answer refuses it now: a call that will be refused
  // is never asked about.
  if (auto refused = refusal(name, *mapped)) {
    services.events().Emit("tool_call", "skipped", name, "bloqueado: " + *refused);
    out.verdict = agent::Clearance::Verdict::Blocked;
    out.reason = std::move(*refused);
    return out;
  }
  const int autonomy = run.autonomy ? run.autonomy() : 0;
  const bool asks = approvalNeeded(autonomy, out.action) || judged.notAnalysed ||
                    (judged.confirm && autonomy != static_cast<int>(types::AutonomyLevel::High));
  if (asks) {
    // What the user is asked about is the mapped call, written so nothing in it hides.
    std::string what = tools::approvalText(*mapped);
    if (!judged.why.empty()) what += "\n" + judged.why;
    if (!approve(call, what, approvalRisk(judged.risk, out.action), run)) {
      services.events().Emit("tool_call", "denied", name, kDeniedByUser);
      out.verdict = agent::Clearance::Verdict::Denied;
    }
  }
  return out;
}

bool Runner::approve(const types::ToolCall& call, const std::string& what, const std::string& risk,
                     const agent::ToolRun& run) {
  // The user sees who asks before what is asked.
  const std::string description = run.requester.empty() ? what : run.requester + "\n" + what;
  services.events().Emit("approval", "pending", call.Name, description);
  if (run.approver) return run.approver->Approve(call.Name, description, risk);
  return services.events().RequestApproval(call.Name, description, risk);
}

// ---- The per-call path ----

std::vector<std::string> Runner::executeToolCalls(const std::vector<types::ToolCall>& calls, const agent::ToolRun& run,
                                                  bool quiet) {
  if (!quiet) services.events().Emit("tool_call", "pending", "batch", std::to_string(calls.size()));

  std::vector<size_t> taskPositions;
  for (size_t i = 0; i < calls.size(); ++i)
    if (isTaskCallName(calls[i].Name)) taskPositions.push_back(i);
  if (taskPositions.size() >= 2) return executeWithParallelTasks(calls, taskPositions, run);

  std::vector<std::string> results;
  results.reserve(calls.size());
  for (const auto& call : calls) {
    if (run.ctx.done()) {
      while (results.size() < calls.size()) results.emplace_back(kCancelledResult);
      return results;
    }
    const auto clearance = Clear(call, run);
    switch (clearance.verdict) {
      case agent::Clearance::Verdict::Blocked:
        // The firewall's reason stands alone; a refusal of the call itself is its error.
        results.push_back(fmt::format("[{}] {}: {}", call.Name, clearance.byFirewall ? "BLOCKED" : "ERROR",
                                      clearance.reason));
        break;
      case agent::Clearance::Verdict::Denied:
        results.push_back(fmt::format("[{}] DENIED: {}", call.Name, kDeniedByUser));
        break;
      case agent::Clearance::Verdict::Allowed:
        results.push_back(runCleared(call, clearance, run));
        break;
    }
  }
  return results;
}

std::string Runner::runCleared(const types::ToolCall& call, const agent::Clearance& clearance,
                               const agent::ToolRun& run) {
  const std::string& name = call.Name;
  const auto start = services.clock().steadyNow();
  auto out = executeCleared(call, clearance, run);
  const util::Duration duration = services.clock().steadyNow() - start;

  if (out) {
    if (tools::IsDeferredTool(name)) session.discoverTools({name});
    if (name == "ToolSearch" && !out->empty()) promoteToolSearchResults(session, *out);
  }
  if (auto trail = services.audit())
    util::ignoreResult(trail->LogToolCall(name, call.Params, util::Json(out ? *out : std::string()), duration,
                                          out.has_value(), out ? std::string() : out.error().message),
                       audit::kToldByTheTrail);
  if (!out) return failureText(call, run, out.error().message, duration);

  reportSuccess(call, *out, duration);
  std::string capped = *out;
  if (int cap = resultCap(name); cap > 0 && capped.size() > static_cast<size_t>(cap))
    capped = util::TruncateMiddle(capped, cap);
  services.events().Emit("tool_call", "success", name, truncateStr(capped, 50));
  services.events().EmitTool(name, true, capped, "", duration);
  return fmt::format("[{}] {}", name, capped);
}

std::string Runner::failureText(const types::ToolCall& call, const agent::ToolRun& run, const std::string& error,
                                util::Duration duration) {
  const std::string& name = call.Name;
  services.events().Emit("tool_call", "failed", name, error);
  services.events().EmitTool(name, false, "", error, duration);
  std::string text = fmt::format("[{}] ERROR: {}", name, error);
  if (auto domain = extractDomainFromToolCall(call.ID, name, call.Params); !domain.empty())
    text += fmt::format(" (domain: {})", domain);
  auto reg = services.registry();
  text += readNotFoundNote(session, reg.get(), run.ctx, call, error);
  return text;
}

// The action and diff events of a successful call, and the files it touched.
void Runner::reportSuccess(const types::ToolCall& call, const std::string& output, util::Duration duration) {
  agent::EventBus& events = services.events();
  auto action = [&](std::string type, std::string path, std::string summary) {
    agent::ActionEvent e;
    e.Type = std::move(type);
    e.Path = std::move(path);
    e.Success = true;
    e.Summary = std::move(summary);
    e.Duration = duration;
    events.EmitAction(e);
  };
  auto diff = [&](const std::string& path, std::string kind, std::string before, std::string after) {
    agent::DiffEvent d;
    d.Path = path;
    d.Action = std::move(kind);
    d.Before = std::move(before);
    d.After = std::move(after);
    events.EmitDiff(d);
  };

  const tools::Report report = tools::toolSpecs().report(call.Name);
  if (report == tools::Report::None) return;
  if (report == tools::Report::Search) {
    action("search", call.getParam({"pattern", "query", "path"}), truncateStr(output, 80));
    return;
  }
  if (report == tools::Report::Exec) {
    action("exec", call.getParam({"command", "cmd"}), truncateStr(output, 80));
    return;
  }
  const std::string path = call.getParam({"path", "file_path", "file"});
  if (path.empty()) return;
  switch (report) {
    case tools::Report::FileRead:
      session.touchFile(path);
      action("file_read", path, truncateStr(output, 80));
      break;
    case tools::Report::Edit:
      session.touchFile(path);
      diff(path, "edit", call.getParam({"old_string", "old_str", "find"}),
           call.getParam({"new_string", "new_str", "replace"}));
      action("file_write", path, "edited " + path);
      break;
    case tools::Report::Create:
      session.touchFile(path);
      diff(path, "create", "", truncateStr(output, 5000));
      action("file_write", path, "created " + path);
      break;
    case tools::Report::Delete:
      diff(path, "delete", "", "");
      action("file_write", path, "deleted " + path);
      break;
    default:
      break;
  }
}

std::vector<std::string> Runner::executeWithParallelTasks(const std::vector<types::ToolCall>& calls,
                                                          const std::vector<size_t>& taskPositions,
                                                          const agent::ToolRun& run) {
  std::vector<std::string> results(calls.size());
  std::vector<bool> isTask(calls.size(), false);
  for (size_t p : taskPositions) isTask[p] = true;
  auto single = [&](size_t i) {
    auto texts = executeToolCalls({calls[i]}, run, true);
    return texts.empty() ? fmt::format("[{}] ERROR: no result", calls[i].Name) : std::move(texts[0]);
  };

  // Every call keeps its own position: a cancelled run marks what it did not reach instead of
  // handing back a shorter list that would pair results with the wrong calls.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (isTask[i]) continue;
    if (run.ctx.done()) {
      for (size_t k = i; k < calls.size(); ++k)
        if (!isTask[k]) results[k] = kCancelledResult;
      break;
    }
    results[i] = single(i);
  }
  {
    util::TaskGroup tasks;
    std::mutex resultsMu;
    for (size_t p : taskPositions) {
      tasks.spawn([&, p] {
        std::string text = single(p);
        std::lock_guard lk(resultsMu);
        results[p] = std::move(text);
      });
    }
    tasks.joinAll();
  }
  return results;
}

}  // namespace solvaren::rationalizer
