/*
 * Hands a workspace's path and rule lists to the firewall. The path is set first in either case.
 * With a rules file, the plan made from it supplies both rule lists, the extensions and the
 * report; without one, the lists are set empty.
 */
#include "rationalizer/workspace_firewall.h"

#include "firewall/firewall.h"
#include "workspace/firewall_rules.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {

namespace {

std::vector<firewall::Rule> toRules(const std::vector<workspace::WorkspaceRule>& planned) {
  std::vector<firewall::Rule> out;
  for (const auto& r : planned) out.push_back({r.Name, r.Tool, r.Action, r.Patterns, r.Permission, r.Risk});
  return out;
}

}  // namespace

std::vector<std::string> applyWorkspaceToFirewall(firewall::Firewall& fw, const workspace::Workspace& ws) {
  fw.SetWorkspacePath(ws.Path);
  if (!ws.Rules) {
    // Empty lists are still passed, so that nothing set for an earlier project carries over to
    // this one.
    fw.SetProjectRules({}, {});
    fw.SetAllowedExtensions({});
    return {};
  }
  const workspace::WorkspaceFirewallPlan plan = workspace::planWorkspaceFirewall(*ws.Rules);
  fw.SetStrictWorkspace(true);
  fw.SetProjectRules(toRules(plan.Deny), toRules(plan.Confirm));
  fw.SetAllowedExtensions(plan.AllowedExtensions);
  return plan.Report;
}

}  // namespace solvaren::rationalizer
