// The engine's ToolRunner: clears each call (classification; the firewall the front end attaches,
// else the built-in deny and credential rules every engine carries; approval by autonomy, and
// whenever the firewall asks for a confirmation below high autonomy) and runs it through the engine's dispatcher (every alias of a
// tool name and of its parameters, read de-duplication and continuation, the shell pre-checks,
// the engine's own checklist), reports the outcome as events, caps the result text and records
// what the call touched in the session. Batches of calls that may run side by side run in
// parallel, at most ten at a time; results come back in call order. What it knows about each
// tool name comes from the tools' ToolSpec records.
//
// The runner holds no lock of its own. It takes the session's lock through the session's
// operations, for single updates only, never across an approval, a tool run or an event, so
// several calls (and their approvals) can be in flight at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_runner.h"
#include "rationalizer/runner/core_skill.h"
#include "types/tool_call.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::rationalizer {

class Services;
class Session;

class Runner final : public agent::ToolRunner {
 public:
  Runner(Services& services, Session& session) : services(services), session(session) {}

  agent::Clearance Clear(const types::ToolCall& call, const agent::ToolRun& run) override;
  // Emits ("tool_call", "pending", "batch", number of calls) once, then runs the batches. A shell
  // call that fails in a parallel batch cancels its siblings: the ones still waiting for a slot
  // end with "[ERROR] Operation cancelled".
  std::vector<std::string> Run(const std::vector<types::ToolCall>& calls, const agent::ToolRun& run) override;

  // The per-call path over a list, one call after the other (two or more subagent calls run
  // together after the rest). One text per call, in call order; `quiet` leaves out the "batch"
  // activity. Never fails as a whole.
  std::vector<std::string> executeToolCalls(const std::vector<types::ToolCall>& calls, const agent::ToolRun& run,
                                            bool quiet = false);
  // The dispatcher: one call mapped (tools::ResolveCall, paths resolved from the run's workspace
  // folder) and run as executeCleared runs it, without clearing. The output, or an error whose
  // text follows "[name] ERROR: " in the result.
  util::Result<std::string> executeTool(const types::ToolCall& call, const agent::ToolRun& run);
  // One cleared call run as it was cleared: the clearance's mapped tool and arguments (each path
  // the place that was judged) to the registry or the engine's own handlers, confined to the
  // clearance's folder (util::ConfinementScope) while it runs; a mapping error (the clearance's
  // reason on an allowed call) is the call's error.
  util::Result<std::string> executeCleared(const types::ToolCall& call, const agent::Clearance& clearance,
                                           const agent::ToolRun& run);
  // True when the call must run alone: the registry tool's own answer when it has one, else the
  // ToolSpec records' answer for the name (a shell call by its command).
  bool mustRunAlone(const std::string& id, const std::string& name, const util::Json& params) const;

  static constexpr size_t kMaxConcurrent = 10;
  // The reason a call naming one of the program's own secret files is blocked, at every autonomy.
  static constexpr std::string_view kProgramSecret = "program_secret";
  // The limit of one CoreSkill exchange; tests shorten it.
  util::Duration coreSkillTimeout = kCoreSkillTimeout;

 private:
  // One cleared call: dispatch, the facts it records, its events and its capped result text.
  std::string runCleared(const types::ToolCall& call, const agent::Clearance& clearance, const agent::ToolRun& run);
  std::string failureText(const types::ToolCall& call, const agent::ToolRun& run, const std::string& error,
                          util::Duration duration);
  void reportSuccess(const types::ToolCall& call, const std::string& output, util::Duration duration);
  std::vector<std::string> executeWithParallelTasks(const std::vector<types::ToolCall>& calls,
                                                    const std::vector<size_t>& taskPositions,
                                                    const agent::ToolRun& run);
  // All calls of one parallel batch, at most kMaxConcurrent at a time; texts in call order.
  std::vector<std::string> executeConcurrent(const std::vector<types::ToolCall>& calls, const agent::ToolRun& run);
  std::string executeSingle(const types::ToolCall& call, const agent::ToolRun& run);
  bool approve(const types::ToolCall& call, const std::string& description, const std::string& risk,
               const agent::ToolRun& run);

  Services& services;
  Session& session;
};

}  // namespace solvaren::rationalizer
