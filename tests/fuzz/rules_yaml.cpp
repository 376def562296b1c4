// A project's RULES.yaml: its decoding, the firewall rules it asks for, and those rules judging
// a few requests (their patterns are globs from the file). Checks: no crash, bounded time and
// memory, and a project rule never turns the built-in refusal of a dangerous command into
// anything else. Input: the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "firewall/firewall.h"
#include "util/log.h"
#include "workspace/firewall_rules.h"
#include "workspace/workspace.h"

using namespace solvaren;

namespace {
firewall::Request request(const char* tool, const char* action, const char* target) {
  firewall::Request r;
  r.Tool = tool;
  r.Action = action;
  r.Target = target;
  return r;
}

std::vector<firewall::Rule> toRules(const std::vector<workspace::WorkspaceRule>& planned) {
  std::vector<firewall::Rule> out;
  for (const auto& r : planned) out.push_back({r.Name, r.Tool, r.Action, r.Patterns, r.Permission, r.Risk});
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (util::setLogSink([](std::string_view) {}), true);
  (void)quiet;
  const workspace::RulesConfig rules = workspace::parseRulesYaml(std::string(reinterpret_cast<const char*>(data), size));
  const workspace::WorkspaceFirewallPlan plan = workspace::planWorkspaceFirewall(rules);
  firewall::Firewall plain;
  firewall::Firewall fw;
  fw.SetWorkspacePath("/project");
  fw.SetProjectRules(toRules(plan.Deny), toRules(plan.Confirm));
  fw.SetAllowedExtensions(plan.AllowedExtensions);
  const firewall::Request requests[] = {
      request("Bash", "execute", "rm -rf /"),
      request("Write", "write", "/project/src/main.cpp"),
      request("Read", "read", "../../etc/passwd"),
  };
  for (const auto& r : requests) {
    const firewall::Decision before = plain.Check(r);
    const firewall::Decision after = fw.Check(r);
    if (before.Permission == firewall::kDeny && after.Permission != firewall::kDeny) __builtin_trap();
  }
  return 0;
}
