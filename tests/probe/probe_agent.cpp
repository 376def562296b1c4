// probe agent: one subagent manager, as the console builds one per agent command (no limits, no
// configuration: inline and plan runs use the text-protocol loop), driven for one operation.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "llm/cloud_client.h"
#include "probe/probe.h"
#include "subagents/manager.h"
#include "tools/bash/bash_security.h"
#include "tools/registry.h"
#include "util/background.h"
#include "util/context.h"
#include "util/json.h"

namespace solvaren::probe {
namespace {

// Runs one operation on a freshly built subagent manager and prints the text it gives back. The
// arguments are split into options and plain words, the word count is checked against the
// operation, and then the client, the tool registry and the manager are built in that order,
// because the manager takes the other two. The chosen branch fills one output string and an exit
// status; the text is written once at the end, before the manager is shut down.
constexpr const char* kAgentUsage =
    "agent DIR [--gateway URL] [--approve yes|no] list|status ID|plan TASK|plan-run TASK|delegate TASK|rules|cost|"
    "metrics|messages  drive one subagent manager for the project DIR and print the operation's text";

bool readOnlyTool(const std::string& name) {
  return name == "Read" || name == "Grep" || name == "Glob" || name == "LS";
}

// The probe's clearing of a child's calls: a shell command passes the safety analysis first;
// every call that is not a plain read needs --approve yes.
subagents::ClearCall probeClearing(bool approve) {
  // approve is captured by value, so the returned function stays valid after this one has
  // returned.
  return [approve](const types::ToolCall& call, const util::Context&, const subagents::Subagent&) {
    agent::Clearance c;
    if (call.Name == "Execute") {
      // A call without a command is checked as an empty string. A blocked command returns before
      // approval is looked at, so --approve yes does not lift the block.
      auto v = tools::bash::ValidateBashCommand(call.Params.value("command", ""));
      if (!v.ok) {
        c.verdict = agent::Clearance::Verdict::Blocked;
        c.reason = "command blocked by security policy: " + v.reason +
                   ". Use the appropriate tool (Read, Write, WebFetch, WebSearch) instead of shell commands for this "
                   "operation.";
        return c;
      }
    }
    // With --approve no, an Execute call that passed the analysis ends here as Denied, while a
    // Read keeps the default verdict.
    if (!readOnlyTool(call.Name) && !approve) c.verdict = agent::Clearance::Verdict::Denied;
    return c;
  };
}

}  // namespace

PROBE_COMMAND(agent, kAgentUsage) {
  std::string gateway, approve = "no";
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--gateway" || a == "--approve") {
      // An option in last place has no value to take; otherwise the value is consumed below and
      // does not count as a word.
      if (i + 1 >= args.size()) return usage(kAgentUsage);
      (a == "--gateway" ? gateway : approve) = args[++i];
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < 2 || (approve != "yes" && approve != "no")) return usage(kAgentUsage);
  const std::string dir = words[0];
  const std::string op = words[1];
  const bool needsArg = op == "status" || op == "plan" || op == "plan-run" || op == "delegate";
  // "DIR status ID" has three words and needs an argument, so it passes; "DIR list extra" has
  // three and needs none, so it is refused. An unknown operation with two words gets through to
  // the last branch.
  if (needsArg != (words.size() == 3) || words.size() > 3) return usage(kAgentUsage);
  const std::string arg = needsArg ? words[2] : "";

  std::shared_ptr<llm::Client> client;
  if (!gateway.empty()) {
    auto made = llm::NewCloudClient("K", gateway, "kordexis-code", 4096, 0.7);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message.c_str());
      return 1;
    }
    client = *made;
  }
  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  registry->SetWorkspaceRoot(dir);
  auto m = subagents::NewManager(dir, std::nullopt, client, registry, nullptr, nullptr, probeClearing(approve == "yes"));

  int rc = 0;
  std::string out;
  if (op == "list") {
    out = m->FormatList();
  } else if (op == "status") {
    out = m->FormatStatus(arg);
  } else if (op == "plan") {
    out = subagents::Orchestrator::FormatPlan(*m->CreatePlan(arg));
  } else if (op == "plan-run") {
    auto plan = m->CreatePlan(arg);
    auto run = m->ExecutePlan(util::Context::background(), plan->ID);
    // The plan is formatted after the run and also when the run failed, so the error line follows
    // the plan's text.
    out = subagents::Orchestrator::FormatPlan(*plan);
    if (!run) {
      out += "ERROR " + run.error().message + "\n";
      rc = 1;
    }
  } else if (op == "delegate") {
    auto d = m->Delegate(util::Context::background(), arg);
    if (!d) {
      out = "ERROR " + d.error().message + "\n";
      rc = 1;
    } else if (d->subagent) {
      out = "SUBAGENT " + d->subagent->ID + " " + d->subagent->Type + "\n";
    } else {
      out = "PLAN " + d->plan->ID + "\n";
    }
  } else if (op == "rules") {
    out = m->Delegator()->FormatRules();
  } else if (op == "cost") {
    out = m->FormatCost();
  } else if (op == "metrics") {
    out = m->FormatMetrics();
  } else if (op == "messages") {
    util::OrderedJson j = util::OrderedJson::object();
    for (const auto& [k, v] : m->Messenger()->Stats()) j[k] = v;
    out = j.dump() + "\n";
  } else {
    return usage(kAgentUsage);
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  m->Shutdown();
  // A plan that delegation started in the background ends here, with the command.
  util::shutdownBackground();
  return rc;
}

}  // namespace solvaren::probe
