// What a project's RULES.yaml asks of the engine's firewall: one rule per deny and per confirm
// entry, the allowed file extensions and the report lines. Deny rules go to the very front of the
// firewall's list; confirm rules go after every deny rule already there, so a project (a cloned
// one included) can never turn a built-in or earlier deny into a confirmation.
#pragma once

#include <string>
#include <vector>

#include "workspace/workspace.h"

namespace solvaren::workspace {

struct WorkspaceRule {
  std::string Name;                   // "workspace_deny:<label>" / "workspace_confirm:<label>"
  std::string Tool = "*";
  std::string Action;                 // empty: every action
  std::vector<std::string> Patterns;  // the whole entry
  std::string Permission;             // "deny" / "confirm"
  std::string Risk;                   // "high" / "medium"
};

struct WorkspaceFirewallPlan {
  // Each list in the order the firewall consults it (the last entry of RULES.yaml first).
  std::vector<WorkspaceRule> Deny;
  std::vector<WorkspaceRule> Confirm;
  // Empty: the firewall keeps its list.
  std::vector<std::string> AllowedExtensions;
  // Lines for standard output, each ending in a line end.
  std::vector<std::string> Report;
};

WorkspaceFirewallPlan planWorkspaceFirewall(const RulesConfig& rules);

}  // namespace solvaren::workspace
