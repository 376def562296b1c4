// probe firewall: one request judged by a firewall with the built-in rules.
#include <cstdio>
#include <string>

#include "firewall/firewall.h"
#include "probe/probe.h"

namespace solvaren::probe {
namespace {

constexpr const char* kFirewallUsage = "firewall ACTION TARGET [--workspace DIR] [--strict]";

// The tool a request of the action stands for, so tool-bound rules apply as they would to a call.
std::string toolFor(const std::string& action) {
  if (action == "read") return "Read";
  if (action == "write") return "Write";
  if (action == "delete") return "Delete";
  if (action == "execute") return "Execute";
  if (action == "network") return "WebFetch";
  return "*";
}

}  // namespace

PROBE_COMMAND(firewall, "firewall ACTION TARGET [--workspace DIR] [--strict]  print <permission> <reason> <risk>") {
  std::string action, target, workspace;
  bool strict = false, haveTarget = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--workspace") {
      if (i + 1 >= args.size()) return usage(kFirewallUsage);
      workspace = args[++i];
    } else if (a == "--strict") {
      strict = true;
    } else if (a.starts_with("--")) {
      return usage(kFirewallUsage);
    } else if (action.empty()) {
      action = a;
    } else if (!haveTarget) {
      target = a;
      haveTarget = true;
    } else {
      return usage(kFirewallUsage);
    }
  }
  if (action.empty() || !haveTarget) return usage(kFirewallUsage);

  firewall::Firewall fw;
  if (!workspace.empty()) fw.SetWorkspacePath(workspace);
  fw.SetStrictWorkspace(strict);
  firewall::Request request;
  request.Tool = toolFor(action);
  request.Action = action;
  request.Target = target;
  const firewall::Decision d = fw.Check(request);
  std::printf("%s %s %s\n", d.Permission.c_str(), d.Reason.c_str(), d.Risk.c_str());
  return 0;
}

}  // namespace solvaren::probe
