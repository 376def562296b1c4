/*
 * Runs planWorkspaceFirewall on hand-built RulesConfig values and checks the plan that comes back.
 * Deny and Confirm entries turn into rules in reverse order, Allow entries feed a list of file
 * extensions, and Report holds the lines describing the result. The tests compare whole Report
 * vectors, so a changed word, count or line order there fails them.
 */
#include "workspace/firewall_rules.h"

#include <gtest/gtest.h>

namespace solvaren::workspace {
namespace {

TEST(WorkspaceFirewall, RulesPerEntryLastEntryFirst) {
  RulesConfig r;
  // The lengths straddle the limit for names: 40 characters stay whole, while 41 are cut to 37
  // plus three dots, which makes 40 again.
  r.Firewall.Deny = {"A", std::string(41, 'd'), std::string(40, 'e')};
  r.Firewall.Confirm = {"C", "D"};
  auto plan = planWorkspaceFirewall(r);
  ASSERT_EQ(plan.Deny.size(), 3u);
  EXPECT_EQ(plan.Deny[0].Name, "workspace_deny:" + std::string(40, 'e'));
  EXPECT_EQ(plan.Deny[1].Name, "workspace_deny:" + std::string(37, 'd') + "...");
  EXPECT_EQ(plan.Deny[1].Patterns, std::vector<std::string>{std::string(41, 'd')});  // matches with its whole text
  EXPECT_EQ(plan.Deny[2].Name, "workspace_deny:A");
  EXPECT_EQ(plan.Deny[2].Tool, "*");
  EXPECT_EQ(plan.Deny[2].Action, "");
  EXPECT_EQ(plan.Deny[2].Permission, "deny");
  EXPECT_EQ(plan.Deny[2].Risk, "high");
  ASSERT_EQ(plan.Confirm.size(), 2u);
  EXPECT_EQ(plan.Confirm[0].Name, "workspace_confirm:D");
  EXPECT_EQ(plan.Confirm[1].Name, "workspace_confirm:C");
  EXPECT_EQ(plan.Confirm[1].Permission, "confirm");
  EXPECT_EQ(plan.Confirm[1].Risk, "medium");
  EXPECT_EQ(plan.Report, (std::vector<std::string>{"[Firewall] 3 deny, 0 allow, 2 confirm regras do RULES.yaml\n",
                                                   "[Firewall] strict workspace: ON\n"}));
}

TEST(WorkspaceFirewall, AllowedExtensionsFromAllowEntriesAndLanguage) {
  RulesConfig r;
  // Entries are split at spaces. Words without a leading dot, the lone dot from Language and the
  // thirteen-character word add nothing, so only .go and .md remain.
  r.Firewall.Allow = {".go .md", "yaml .averylongext"};
  r.Project.Language = "Go .";
  auto plan = planWorkspaceFirewall(r);
  EXPECT_EQ(plan.AllowedExtensions, (std::vector<std::string>{".go", ".md"}));
  EXPECT_EQ(plan.Report, (std::vector<std::string>{"[Firewall] extensões permitidas: .go, .md\n",
                                                   "[Firewall] 0 deny, 2 allow, 0 confirm regras do RULES.yaml\n",
                                                   "[Firewall] strict workspace: ON\n"}));
}

TEST(WorkspaceFirewall, EmptyListsOnlySwitchStrictModeOn) {
  // With nothing configured, the line with the rule counts is left out too.
  auto plan = planWorkspaceFirewall(RulesConfig{});
  EXPECT_TRUE(plan.Deny.empty());
  EXPECT_TRUE(plan.Confirm.empty());
  EXPECT_TRUE(plan.AllowedExtensions.empty());
  EXPECT_EQ(plan.Report, std::vector<std::string>{"[Firewall] strict workspace: ON\n"});
  RulesConfig blank;
  blank.Firewall.Deny = {""};
  EXPECT_EQ(planWorkspaceFirewall(blank).Deny[0].Patterns, std::vector<std::string>{""});
}

}  // namespace
}  // namespace solvaren::workspace
