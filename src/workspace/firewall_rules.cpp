/*
 * Turns the parsed project rules into a plan of firewall rules, allowed extensions and report
 * lines, and applies none of it itself. Deny and confirm entries each become one rule holding the
 * whole entry as its pattern. Extensions are picked out of the allow entries and the project's
 * language.
 */
#include "workspace/firewall_rules.h"

#include <fmt/format.h>

#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::workspace {
namespace {

constexpr size_t kLabelMax = 40;
constexpr size_t kExtMin = 2;
constexpr size_t kExtMax = 10;

std::string label(const std::string& entry) {
  if (entry.size() <= kLabelMax) return entry;
  // Shortens only the name: 37 bytes plus three dots make 40 at most.
  return std::string(util::cutBytes(entry, kLabelMax - 3)) + "...";
}

WorkspaceRule rule(const std::string& entry, const char* kind, const char* permission, const char* risk) {
  WorkspaceRule r;
  r.Name = fmt::format("workspace_{}:{}", kind, label(entry));
  r.Patterns = {entry};
  r.Permission = permission;
  r.Risk = risk;
  return r;
}

}  // namespace

WorkspaceFirewallPlan planWorkspaceFirewall(const RulesConfig& rules) {
  WorkspaceFirewallPlan plan;
  const auto& fw = rules.Firewall;
  // Walks backwards, so entries A, B give rules B, A.
  for (auto it = fw.Deny.rbegin(); it != fw.Deny.rend(); ++it) plan.Deny.push_back(rule(*it, "deny", "deny", "high"));
  for (auto it = fw.Confirm.rbegin(); it != fw.Confirm.rend(); ++it)
    plan.Confirm.push_back(rule(*it, "confirm", "confirm", "medium"));

  std::vector<std::string> sources = fw.Allow;
  sources.push_back(rules.Project.Language);
  // Only words with a leading dot and 2 to 10 bytes in total count: "arquivos .py .md" yields
  // ".py" and ".md", and a language named "Go" adds nothing.
  for (const auto& s : sources)
    for (const auto& word : util::fields(s))
      if (word.starts_with(".") && word.size() >= kExtMin && word.size() <= kExtMax) plan.AllowedExtensions.push_back(word);

  if (!plan.AllowedExtensions.empty())
    plan.Report.push_back(
        fmt::format("[Firewall] extensões permitidas: {}\n", util::join(plan.AllowedExtensions, ", ")));
  if (!fw.Deny.empty() || !fw.Allow.empty() || !fw.Confirm.empty())
    plan.Report.push_back(fmt::format("[Firewall] {} deny, {} allow, {} confirm regras do RULES.yaml\n", fw.Deny.size(),
                                      fw.Allow.size(), fw.Confirm.size()));
  plan.Report.push_back("[Firewall] strict workspace: ON\n");
  return plan;
}

}  // namespace solvaren::workspace
