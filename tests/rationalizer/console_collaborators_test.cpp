// The engine with what only the terminal console attaches: its firewall clears every call before
// the approval, its governor holds the token budget, its audit trail logs tool calls and failed
// model requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "audit/trail.h"
#include "firewall/firewall.h"
#include "governor/governor.h"
#include "rationalizer/dispatch_fakes.h"
#include "rationalizer/engine_fixture.h"
#include "rationalizer/workspace_firewall.h"
#include "tools/registry.h"
#include "util/strings.h"

namespace solvaren::rationalizer::testing {
namespace {

using util::Json;

constexpr const char* kRules =
    "firewall:\n"
    "  allow: [\".go .md\"]\n"
    "  deny: [\"*.secret\"]\n"
    "  confirm: [\"*/deploy/*\"]\n";

class ConsoleFirewallTest : public ToolPathTest {
 protected:
  void SetUp() override {
    ToolPathTest::SetUp();
    tmp.write("project/.solvaren/RULES.yaml", kRules);
    r->services().setWorkspace(workspace::New(project).value());
    fw = firewall::New();
    r->services().setFirewall(fw);
    ::testing::internal::CaptureStdout();
    r->loadWorkspaceFirewallRules();
    report = ::testing::internal::GetCapturedStdout();
  }
  std::shared_ptr<firewall::Firewall> fw;
  std::string report;
};

TEST_F(ConsoleFirewallTest, TheProjectsRulesReachTheFirewallWithTheirReport) {
  EXPECT_EQ(report,
            "[Firewall] extensões permitidas: .go, .md\n"
            "[Firewall] 1 deny, 1 allow, 1 confirm regras do RULES.yaml\n"
            "[Firewall] strict workspace: ON\n");
  EXPECT_EQ(fw->WorkspacePath(), util::toLower(project));
  EXPECT_TRUE(fw->StrictWorkspace());
  EXPECT_EQ(fw->AllowedExtensions(), (std::vector<std::string>{".go", ".md"}));
  EXPECT_EQ(fw->Rules().front().Name, "workspace_deny:*.secret");

  // A switch to a project without rules leaves none of the first project's behind.
  tmp.mkdir("other");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(r->SwitchWorkspace(tmp / "other"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fw->WorkspacePath(), util::toLower(tmp / "other"));
  EXPECT_TRUE(fw->AllowedExtensions().empty());
  for (const auto& rule : fw->Rules()) EXPECT_FALSE(rule.Name.starts_with("workspace_")) << rule.Name;
}

TEST_F(ConsoleFirewallTest, ADeniedCallIsBlockedBeforeAnyQuestion) {
  auto* write = add("Write", false);
  auto* del = add("Delete", false);
  auto* move = add("Move", false);
  approvals->decide = [](const std::string&, const std::string&) { return true; };
  r->SetAutonomy(0);
  const std::string outside = tmp / "outside.txt";

  auto results = runCalls({tc("1", "Write", {{"path", outside}, {"content", "x"}}),
                           tc("2", "Delete", {{"path", outside}}),
                           tc("3", "mv", {{"from", project + "/a.go"}, {"to", outside}}),
                           tc("4", "Write", {{"path", project + "/notes.txt"}, {"content", "x"}}),
                           tc("5", "Delete", {{"path", project + "/k.secret"}}),
                           tc("6", "Delete", {{"path", project + "/old.go"}})});

  EXPECT_EQ(results, (std::vector<std::string>{
                         "[Write] BLOCKED: outside_workspace",
                         "[Delete] BLOCKED: outside_workspace",
                         "[mv] BLOCKED: outside_workspace",
                         "[Write] BLOCKED: extension_blocked:.txt (allowed: .go, .md)",
                         "[Delete] BLOCKED: workspace_deny:*.secret",
                         "[Delete] Delete ok",
                     }));
  EXPECT_EQ(write->count(), 0u);
  EXPECT_EQ(move->count(), 0u);
  EXPECT_EQ(del->count(), 1u);
  EXPECT_TRUE(approvals->hasActivity("tool_call|skipped|Write|bloqueado: outside_workspace"));
  EXPECT_TRUE(approvals->hasActivity("tool_call|skipped|Delete|bloqueado: outside_workspace"));
  // Only the call that got through was put to the user, naming the path it deletes.
  EXPECT_EQ(approvals->askedList(), (std::vector<std::string>{"Delete|execute Delete " + project + "/old.go"}));
}

TEST_F(ConsoleFirewallTest, AutonomyHighSwitchesTheFirewallsAutonomousModeOn) {
  r->SetAutonomy(2);
  EXPECT_TRUE(fw->AutonomousMode());
  r->SetAutonomy(1);
  EXPECT_FALSE(fw->AutonomousMode());
}

TEST_F(EngineTest, TheGovernorCountsEachRequestAndGetsAFailedOnesEstimateBack) {
  auto gov = governor::New({.Tokens = 100000});
  r->services().setGovernor(gov);
  // With a budget the tracker asks for two continuations before it sees diminishing returns.
  for (int i = 0; i < 3; ++i) client->pushText("hello", 10, 7);
  ASSERT_EQ(run("oi").stop, "done");
  EXPECT_EQ(client->calls(), 3u);
  const int64_t afterFirst = gov->GetTokenUsage().used;
  EXPECT_GT(afterFirst, 7) << "the request's estimate and the answer's output tokens";

  client->pushError("gateway down");
  EXPECT_EQ(run("again").stop, "llm_error");
  EXPECT_EQ(gov->GetTokenUsage().used, afterFirst) << "the failed request's estimate is given back";

  gov->Kill("Pausado pelo usuário");
  auto res = run("third");
  EXPECT_EQ(res.stop, "budget_exceeded");
  EXPECT_TRUE(obs->has("error|failed|Budget exceeded|execution killed: Pausado pelo usuário"));
}

TEST_F(EngineTest, TheAuditTrailLogsToolCallsAndFailedModelRequests) {
  auto trail = audit::New(audit::TrailConfig{.StoragePath = tmp / "audit", .SessionID = r->SessionID()}).value();
  r->services().setAudit(trail);
  std::shared_ptr<tools::Registry> reg = tools::NewRegistry();
  reg->SetWorkspaceRoot(project);
  r->services().setRegistry(reg);
  tmp.write("project/a.txt", "alpha\n");

  client->pushCalls({types::ToolCall{"c1", "TaskList", Json::object()}});
  client->pushText("done");
  ASSERT_EQ(run("list").stop, "done");
  client->pushError("gateway down");
  ASSERT_EQ(run("again").stop, "llm_error");

  auto tools = trail->GetEventsByType("tool_call");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Actor, "rationalizer");
  EXPECT_EQ(tools[0].Target, "TaskList");
  EXPECT_TRUE(tools[0].Success);
  EXPECT_TRUE(tools[0].Output.is_string());

  auto errors = trail->GetEventsByType("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Actor, "llm");
  const auto messages = r->Messages();
  EXPECT_TRUE(errors[0].Action.starts_with(fmt::format("ChatWithTools turn=0 msgs={} tokens=", messages.size())))
      << errors[0].Action;
  EXPECT_EQ(errors[0].Error, "gateway down");

  const std::string file = tmp.read("audit/" + r->SessionID() + ".jsonl");
  EXPECT_NE(file.find(R"("actor":"llm","action":"ChatWithTools turn=0 msgs=)"), std::string::npos) << file;
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
