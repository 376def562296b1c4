// Clearing one call through the engine's ToolRunner, as a child agent's loop or the console's
// tool round does: who is asked, what blocks, and that clearing runs nothing.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "rationalizer/dispatch_fakes.h"
#include "rationalizer/seams.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;
using Verdict = agent::Clearance::Verdict;

// An approver of the caller's own (the console's box), recording what it was asked.
class BoxApprover : public agent::Approver {
 public:
  explicit BoxApprover(bool answer) : answer(answer) {}
  bool Approve(const std::string& tool, const std::string& description, const std::string& risk) override {
    asked.push_back(tool + "|" + description + "|" + risk);
    return answer;
  }
  bool answer;
  std::vector<std::string> asked;
};

// The console's firewall without its built-in rules: a Write to /etc/x is denied (the rule's name
// is the reason), a Delete is a confirmation, the rest is allowed. It notes every request.
class RuleFirewall : public firewall::Firewall {
 public:
  RuleFirewall()
      : firewall::Firewall(std::vector<firewall::Rule>{
            {"outside_workspace", "Write", "write", {"/etc/x"}, "deny", "high"},
            {"destructive", "*", "", {"*"}, "confirm", "medium"},
        }) {}
  firewall::Decision Check(const firewall::Request& request) const override {
    {
      std::lock_guard lk(mu);
      checked.push_back(request.Tool + "|" + request.Action + "|" + request.Target + "|" + request.SessionID);
    }
    return firewall::Firewall::Check(request);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu);
    return checked;
  }

 private:
  mutable std::mutex mu;
  mutable std::vector<std::string> checked;
};

class ToolRunnerTest : public ToolPathTest {
 protected:
  agent::ToolRun childRun(int autonomy, std::shared_ptr<agent::Approver> approver) {
    agent::ToolRun run = r->toolRun(util::Context::background(), util::Channel<std::string>::make(4));
    run.autonomy = [autonomy] { return autonomy; };
    run.approver = std::move(approver);
    return run;
  }
};

TEST_F(ToolRunnerTest, ClearingAsksTheRunsOwnApproverAndRunsNothing) {
  auto* write = add("Write", false);
  approvals->decide = [](const std::string&, const std::string&) { return true; };
  auto box = std::make_shared<BoxApprover>(false);

  auto c = r->runner().Clear(tc("w1", "Write", {{"path", "notes.txt"}, {"content", "x"}}), childRun(0, box));

  EXPECT_EQ(c.verdict, Verdict::Denied);
  EXPECT_EQ(c.action, "write");
  EXPECT_EQ(c.target, project + "/notes.txt");
  // The approval names the risk: a write is at least "medium".
  EXPECT_EQ(box->asked, (std::vector<std::string>{"Write|write notes.txt -> " + project + "/notes.txt|medium"}));
  EXPECT_TRUE(approvals->askedList().empty()) << "the observer is not asked when the run names its approver";
  EXPECT_TRUE(approvals->hasActivity("approval|pending|Write|write notes.txt -> " + project + "/notes.txt"));
  EXPECT_TRUE(approvals->hasActivity("tool_call|denied|Write|negado pelo usuário"));
  EXPECT_EQ(write->count(), 0u);

  box->answer = true;
  EXPECT_TRUE(r->runner().Clear(tc("w2", "Write", {{"path", "notes.txt"}}), childRun(0, box)).allowed());
  EXPECT_EQ(write->count(), 0u) << "a cleared call is the caller's to run";
}

TEST_F(ToolRunnerTest, AutonomyOfTheRunDecidesWhatAsks) {
  auto box = std::make_shared<BoxApprover>(false);
  struct Case {
    int autonomy;
    std::string name;
    Json params;
    Verdict verdict;
  } cases[] = {
      {2, "Write", {{"path", "a"}}, Verdict::Allowed},
      {1, "Read", {{"path", "a"}}, Verdict::Allowed},
      {1, "Execute", {{"command", "ls"}}, Verdict::Denied},
      {0, "Read", {{"path", "a"}}, Verdict::Denied},
      {7, "Read", {{"path", "a"}}, Verdict::Denied},  // not a level: asks
  };
  for (const auto& c : cases)
    EXPECT_EQ(r->runner().Clear(tc("1", c.name, c.params), childRun(c.autonomy, box)).verdict, c.verdict)
        << c.autonomy << " " << c.name;
}

// Every check that refuses a call whatever the user would answer runs before the question: the
// engine's shell pre-check and the Execute tool's own policies, for the engine's calls, the
// console's and a child's alike. A call that will be refused is never asked about, and runs
// nothing; its refusal is the model's error text and a "skipped" activity the window shows.
TEST_F(ToolRunnerTest, ACallThatWillBeRefusedIsNeverAskedAbout) {
  auto* exec = add("Execute", false);
  util::LogCapture log;
  struct Case {
    std::string what;
    Json params;
    std::string refusal;  // the start of the refusal's text
  } cases[] = {
      {"the shell analysis", {{"command", "; rm -rf /"}},
       "command blocked by security policy: command starts with shell operator."},
      {"a semicolon", {{"command", "python3 -c 'print(1)' ; sleep 20; echo finished"}},
       "BLOCKED: command string contains semicolon ';'\nUse program+args mode instead."},
      {"a chain", {{"command", "make && make install"}}, "BLOCKED: command string contains chain operator '&&'\n"},
      {"four pipe segments", {{"command", "ls | sort | uniq | wc -l"}},
       "BLOCKED: too many pipe segments (4, max 3)\n"},
      {"a file made through the shell", {{"command", "touch notes.txt"}},
       "Policy violation [NO_FILE_CREATION_VIA_SHELL]: Use Create tool to create empty files. touch notes.txt"},
      {"nothing to run", Json::object(), "Execute: program+args or command is required"},
  };
  for (const auto& c : cases) {
    for (bool child : {false, true}) {
      auto box = std::make_shared<BoxApprover>(true);
      approvals->asked.clear();
      // A child's run names its own approver; the engine's own asks its observer.
      auto run = child ? childRun(0, box) : r->toolRun(util::Context::background(), nullptr);
      if (!child) r->SetAutonomy(0);
      auto cleared = r->runner().Clear(tc("1", "Execute", c.params), run);
      EXPECT_EQ(cleared.verdict, Verdict::Blocked) << c.what;
      EXPECT_FALSE(cleared.byFirewall) << c.what;
      EXPECT_TRUE(cleared.reason.starts_with(c.refusal)) << c.what << ": " << cleared.reason;
      EXPECT_TRUE(box->asked.empty()) << c.what;
      EXPECT_TRUE(approvals->askedList().empty()) << c.what;
    }
    // Run: the model reads the refusal as the call's error; the window sees it skipped.
    r->SetAutonomy(0);
    auto results = runCalls({tc("2", "Bash", c.params)});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].starts_with("[Bash] ERROR: " + c.refusal)) << c.what << ": " << results[0];
    EXPECT_TRUE(approvals->askedList().empty()) << c.what;
    bool skipped = false;
    for (const auto& a : approvals->activityList())
      skipped = skipped || a.starts_with("tool_call|skipped|Bash|bloqueado: " + c.refusal);
    EXPECT_TRUE(skipped) << c.what;
  }
  EXPECT_TRUE(log.contains("[bash-security] BLOCKED command="));
  EXPECT_EQ(exec->count(), 0u);

  // What none of them refuses is asked about: a harmless command, a program whose argument holds
  // a semicolon (no shell reads it), and a command started in the background (no command-string
  // check there).
  for (const Json& params : {Json{{"command", "ls -la"}},
                             Json{{"program", "python3"}, {"args", Json::array({"-c", "print(1); print(2)"})}},
                             Json{{"command", "sleep 1; echo done"}, {"background", true}}}) {
    auto box = std::make_shared<BoxApprover>(false);
    EXPECT_EQ(r->runner().Clear(tc("3", "Execute", params), childRun(0, box)).verdict, Verdict::Denied)
        << params.dump();
    EXPECT_EQ(box->asked.size(), 1u) << params.dump();
  }
}

// A command the analysis cannot parse is not refused for a reason it does not have, and nothing
// vouches for it: it is asked about even where nothing else asks.
TEST_F(ToolRunnerTest, AnUnparsableCommandIsAskedAboutAtEveryAutonomyLevel) {
  auto box = std::make_shared<BoxApprover>(true);
  auto c = r->runner().Clear(tc("1", "Bash", {{"command", "ls |"}}), childRun(2, box));
  EXPECT_TRUE(c.allowed()) << c.reason;
  EXPECT_EQ(box->asked.size(), 1u);
  box->answer = false;
  EXPECT_EQ(r->runner().Clear(tc("2", "Execute", {{"command", "ls |"}}), childRun(2, box)).verdict, Verdict::Denied);
  EXPECT_EQ(box->asked.size(), 2u);
  // A command that parses asks nothing at that level.
  EXPECT_TRUE(r->runner().Clear(tc("3", "Execute", {{"command", "[[ $OSTYPE == *@(linux|darwin)* ]]"}}),
                                childRun(2, box))
                  .allowed());
  EXPECT_EQ(box->asked.size(), 2u);
}

TEST_F(ToolRunnerTest, AnAttachedFirewallDecidesBeforeTheApproval) {
  auto* write = add("Write", false);
  add("Delete", false);
  add("Read", true);
  auto fw = std::make_shared<RuleFirewall>();
  r->services().setFirewall(fw);
  approvals->decide = [](const std::string&, const std::string&) { return true; };
  r->SetAutonomy(0);

  auto results = runCalls({tc("1", "Write", {{"path", "/etc/x"}, {"content", "y"}}), tc("2", "Delete", {{"path", "b"}}),
                           tc("3", "Read", {{"path", "a"}})});

  EXPECT_EQ(results, (std::vector<std::string>{"[Write] BLOCKED: outside_workspace", "[Delete] Delete ok",
                                               "[Read] Read ok"}));
  EXPECT_EQ(write->count(), 0u);
  EXPECT_TRUE(approvals->hasActivity("tool_call|skipped|Write|bloqueado: outside_workspace"));
  // The blocked call is never put to the user; "confirm" and "allow" both go on to the approval.
  std::vector<std::string> askedTools;
  for (auto& a : approvals->askedList()) askedTools.push_back(a.substr(0, a.find('|')));
  std::sort(askedTools.begin(), askedTools.end());
  EXPECT_EQ(askedTools, (std::vector<std::string>{"Delete", "Read"}));
  ASSERT_FALSE(fw->seen().empty());
  EXPECT_EQ(fw->seen()[0], "Write|write|/etc/x|" + r->SessionID());

  // Cleared alone, the refusal says it is the firewall's.
  auto c = r->runner().Clear(tc("4", "Write", {{"path", "/etc/x"}}), r->toolRun(util::Context::background(), nullptr));
  EXPECT_EQ(c.verdict, Verdict::Blocked);
  EXPECT_EQ(c.reason, "outside_workspace");
  EXPECT_TRUE(c.byFirewall);
}

TEST_F(ToolRunnerTest, ANamelessCallWithoutParametersIsClearedAsAnExecutionOfNothing) {
  auto box = std::make_shared<BoxApprover>(false);
  types::ToolCall bad;
  bad.Params = nullptr;
  auto c = r->runner().Clear(bad, childRun(1, box));
  EXPECT_EQ(c.verdict, Verdict::Denied);
  EXPECT_EQ(c.action, "execute");
  EXPECT_EQ(c.target, "");
  EXPECT_EQ(box->asked, (std::vector<std::string>{"|execute |high"}));
  // Run gives the same call its one text, and the next call still runs.
  add("Read", true);
  r->SetAutonomy(2);
  auto results = runCalls({bad, tc("2", "Read", {{"path", "a"}})});
  EXPECT_EQ(results, (std::vector<std::string>{"[] ERROR: unknown tool: ", "[Read] Read ok"}));
}

}  // namespace
}  // namespace solvaren::rationalizer
