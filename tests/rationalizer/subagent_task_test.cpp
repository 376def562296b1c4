// The Task row: a child agent run inside one tool call, with the engine's real clearing step,
// the real tool registry and a scripted model client shared by parent and child.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "firewall/firewall.h"
#include "llm/client.h"
#include "rationalizer/context/context_pressure.h"
#include "rationalizer/dispatch_fakes.h"
#include "rationalizer/runner/subagent_row.h"
#include "subagents/manager.h"
#include "support/eventually.h"
#include "tools/registry.h"
#include "util/files.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

// Runs child agents through the Task row, called directly with executeTool or through the runner
// with runCalls, which puts "[Task] " before each result. Parent and child take their answers from
// one scripted client, so a test queues them in the order in which the model will be asked. What a
// child was told is read back from the client's recorded requests: the second message of its first
// request is its task, and the last message of its next request holds its tool results. The
// observer records approvals and activity. Tests that must answer or stop a run while it is in
// progress do so from a second thread and join it before checking what it left behind.
types::Message message(std::string role, std::string content) {
  types::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

class SubagentTaskTest : public EngineTest {
 protected:
  // The base setup has to come first, since the engine and the project path used below come from
  // it. The default decision approves everything, and tests about approvals replace it after this.
  void SetUp() override {
    EngineTest::SetUp();
    std::shared_ptr<tools::Registry> reg = tools::NewRegistry();
    reg->SetWorkspaceRoot(project);
    r->services().setRegistry(reg);
    approvals = std::make_shared<ApprovalObserver>();
    approvals->decide = [](const std::string&, const std::string&) { return true; };
    r->SetObserver(approvals);
  }
  // Results come back in the order of the calls, whichever child finishes first, so tests may
  // index them by position.
  std::vector<std::string> runCalls(const std::vector<types::ToolCall>& calls,
                                    const util::Context& ctx = util::Context::background()) {
    return r->runner().Run(calls, r->toolRun(ctx, util::Channel<std::string>::make(100)));
  }
  // Type and task are written after the extra params and so win over equal keys there. The call id
  // is fixed at "t1", so two calls built here share it and have to be told apart by position.
  static types::ToolCall task(std::string type, std::string text, Json extra = Json::object()) {
    Json p = extra;
    p["type"] = std::move(type);
    p["task"] = std::move(text);
    return types::ToolCall{"t1", "Task", std::move(p)};
  }
  // The user message the child received (its second message).
  std::string childTask(size_t request = 0) const { return client->requests().at(request).messages.at(1).Content; }
  // The directory named after the type decides where the definition is found. Passing the home
  // directory makes it the user's own; passing a project root makes it that project's.
  void writeDefinition(const std::string& dir, const std::string& type, const std::string& yaml) {
    util::mkdirAll(dir + "/.solvaren/subagents/" + type).value();
    util::atomicWrite(dir + "/.solvaren/subagents/" + type + "/SUBAGENT.yaml", yaml).value();
  }

  // Shared with the engine, so a decision function set here during a test applies to the next
  // request. A null one leaves requests pending until the test answers them.
  std::shared_ptr<ApprovalObserver> approvals;
};

// Four spellings of the tool name reach the same row. An empty task counts as a missing one, and
// the type is compared exactly, so "Explorer" is refused although "explorer" is allowed.
TEST_F(SubagentTaskTest, BadInputGetsTheRowsOwnTexts) {
  struct Case {
    std::string name;
    Json params;
    std::string error;
  } cases[] = {
      {"Task", {{"task", "x"}}, "Task requires 'type' param (explorer, analyzer, reviewer)"},
      {"subagent", {{"agent", "explorer"}, {"task", ""}}, "Task requires 'task' param with the sub-task description"},
      {"Agent", {{"type", "implementer"}, {"task", "x"}},
       "tipo 'implementer' não permitido inline — use /agent spawn implementer para tipos com escrita"},
      {"Subagent", {{"type", "Explorer"}, {"description", "x"}},
       "tipo 'Explorer' não permitido inline — use /agent spawn Explorer para tipos com escrita"},
  };
  for (const auto& c : cases) {
    auto out = executeTool(util::Context(), "1", c.name, c.params);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message, c.error);
  }
  // Refusal comes before any model request and leaves no checklist entry behind.
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_TRUE(r->ChecklistItems().empty());
}

TEST_F(SubagentTaskTest, AChildReadsAFileAndTheParentGetsItsFindings) {
  util::atomicWrite(project + "/notes.txt", "needle\n").value();
  // The child's first request gets this Read call. The second, carrying the file's text, gets the
  // final answer that becomes the findings.
  client->pushCalls({call("c1", "Read", {{"path", project + "/notes.txt"}})});
  client->pushText("Found it");
  auto results = runCalls({task("explorer", "find the needle")});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "[Task] [Subagent explorer result]\nFound it");

  const auto events = approvals->activityList();
  auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  EXPECT_TRUE(has("thinking|running|subagent|[explorer] find the needle"));
  EXPECT_TRUE(has("thinking|running|[explorer] 5%|Agent explorer started"));
  EXPECT_TRUE(has("thinking|running|[explorer] 35%|Iteration 1/3"));
  EXPECT_TRUE(has("done|success|explorer|Found it"));
  EXPECT_TRUE(has("done|success|subagent|[explorer] done (30 tokens, 0s)"));
  // The child's Read went through the engine's clearing (high autonomy: nothing asked).
  EXPECT_TRUE(approvals->askedList().empty());
  // Request 1 is the child's second. The file's closing newline is not part of the result.
  EXPECT_EQ(client->requests().at(1).messages.back().ToolResults.at(0).Content, "needle");
}

// A child's requests stay within the model's context limit as the parent's do: kordexis's
// 128,000-token window less 16,384 for the answer. Two iterations of fifteen 8,000-byte reads
// would carry about 120,000 estimated tokens into the third request.
TEST_F(SubagentTaskTest, AChildsRequestsStayWithinTheModelsLimit) {
  r->services().setModelName("kordexis");
  for (int iteration = 0; iteration < 2; ++iteration) {
    std::vector<types::ToolCall> reads;
    for (int i = 0; i < 15; ++i) {
      const std::string name = "f" + std::to_string(iteration) + "_" + std::to_string(i) + ".txt";
      // Each file repeats one letter, 'a' for i = 0 up to 'o' for i = 14, so the last result of an
      // iteration can be recognised by its content.
      util::atomicWrite(project + "/" + name, std::string(8000, static_cast<char>('a' + i))).value();
      reads.push_back(call("r" + std::to_string(iteration) + "_" + std::to_string(i), "Read",
                           {{"path", project + "/" + name}}));
    }
    // All fifteen reads go into one model answer, which makes them one iteration. Two such answers
    // and the closing text give the three requests counted below.
    client->pushCalls(reads);
  }
  client->pushText("Read them all");
  auto results = runCalls({task("explorer", "read everything")});
  EXPECT_EQ(results.at(0), "[Task] [Subagent explorer result]\nRead them all");
  const auto reqs = client->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // 128,000 - 16,384 = 111,616. The tool definitions count against the limit together with the
  // messages, so the roughly 120,000 tokens of results cannot all be sent whole in the third
  // request.
  for (size_t i = 0; i < reqs.size(); ++i)
    EXPECT_LE(calculateMessagesTokens(reqs[i].messages) + llm::EstimateToolDefsTokens(reqs[i].tools), 111616)
        << "request " << i;
  // The newest results go whole.
  EXPECT_EQ(reqs[2].messages.back().ToolResults.at(14).Content, std::string(8000, 'o'));
}

// A given context is used instead of the session's Read results; without one those are attached;
// with neither the task stands alone. Each child here makes one request, so the request index is
// also the child's index. The calls vary the param names too: task, query and prompt, and type and
// agent_type.
TEST_F(SubagentTaskTest, WhatTheChildIsToldBesidesItsTask) {
  // The conversation holds a Read result line.
  r->session().append(message("user", "[Read] the read file's text"));
  client->pushText("a");
  client->pushText("b");
  ASSERT_TRUE(executeTool(util::Context(), "1", "Task", {{"type", "analyzer"}, {"task", "look"},
                                                           {"context", "given text"}}));
  EXPECT_EQ(childTask(0), "look\n\n<context>\ngiven text\n</context>");
  ASSERT_TRUE(executeTool(util::Context(), "1", "Task", {{"type", "reviewer"}, {"query", "check"}}));
  EXPECT_EQ(childTask(1), "check\n\n<recently_read_files>\n[Read] the read file's text\n\n</recently_read_files>");

  // Without emptying the conversation the Read line would be attached to the third child's task as
  // well.
  r->session().clearConversation();
  client->pushText("c");
  ASSERT_TRUE(executeTool(util::Context(), "1", "agent", {{"agent_type", "explorer"}, {"prompt", "alone"}}));
  EXPECT_EQ(childTask(2), "alone");
}

// Covers the size limit, the choice of messages and the window of recent messages. The assistant's
// message and the one starting with "[read_file]" are passed over, since a result must be a user
// message starting with "[Read]".
TEST(RecentFileContext, OldestWholeNewestCutOrDropped) {
  auto user = [](std::string content) { return message("user", std::move(content)); };
  // Seven bytes of prefix and 1,493 letters make 1,500 bytes, so two entries with their newlines
  // take 3,002.
  const std::string a = "[Read] " + std::string(1493, 'a');
  const std::string b = "[Read] " + std::string(1493, 'b');
  const std::string c = "[Read] " + std::string(1493, 'c');
  std::vector<types::Message> msgs = {user(a), message("assistant", "[Read] not a user message"),
                                      user("[read_file] other name"), user(b), user(c)};
  std::string got = extractRecentFileContext(msgs, 4000);
  // 4,000 - 3,002 leaves 998 bytes for the third entry, which is cut there. The truncation marker
  // is added on top, so the returned text is longer than the limit by the marker's length.
  EXPECT_EQ(got, a + "\n" + b + "\n" + c.substr(0, 4000 - 3002) + "\n... [truncated]");
  // With 100 bytes or fewer left, the third is dropped.
  got = extractRecentFileContext(msgs, 3102);
  // 3,102 - 3,002 leaves exactly 100 bytes, the largest remainder at which an entry is dropped
  // rather than cut.
  EXPECT_EQ(got, a + "\n" + b + "\n");
  // Only the last ten messages count.
  std::vector<types::Message> many = {user("[Read] old")};
  // Ten plain messages push the older Read result just outside the window, leaving nothing to
  // extract.
  for (int i = 0; i < 10; ++i) many.push_back(user("plain"));
  EXPECT_EQ(extractRecentFileContext(many, 4000), "");
  EXPECT_EQ(extractRecentFileContext({}, 4000), "");
}

// The activity label is cut to 50 characters, 47 of the task and three dots, while the output
// keeps its first 30,000 characters and gains a marker. The cut label must not affect the task the
// child is sent.
TEST_F(SubagentTaskTest, LabelsAndOutputsAreCut) {
  const std::string longTask(60, 't');
  client->pushText(std::string(40000, 'o'));
  auto out = executeTool(util::Context(), "1", "Task", {{"type", "explorer"}, {"task", longTask}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[Subagent explorer result]\n" + std::string(30000, 'o') + "\n... [truncated to 30K chars]");
  EXPECT_TRUE(approvals->hasActivity("thinking|running|subagent|[explorer] " + std::string(47, 't') + "..."));
  EXPECT_EQ(childTask(), longTask);  // the child receives the task whole
}

TEST_F(SubagentTaskTest, AFailedChildIsTheCallsError) {
  auto results = runCalls({task("explorer", "x")});  // the client has no answer: the child's model call fails
  EXPECT_EQ(results.at(0),
            "[Task] ERROR: [Subagent explorer error: LLM call failed (iteration 0): scripted client: no more responses]");
  // The failure is reported twice: by the Task row, with the iteration in its text, and by the
  // child itself, with the client's bare message.
  EXPECT_TRUE(approvals->hasActivity(
      "error|failed|subagent|LLM call failed (iteration 0): scripted client: no more responses"));
  EXPECT_TRUE(approvals->hasActivity("error|failed|explorer|scripted client: no more responses"));
  // The list is read in place rather than through a copying accessor, so the observer's mutex is
  // held for the rest of the test.
  std::lock_guard lk(approvals->mu);
  ASSERT_FALSE(approvals->toolResults.empty());
  EXPECT_TRUE(approvals->toolResults.back().starts_with("Task|failed|")) << approvals->toolResults.back();
}

// The refusal goes back to the child as a tool error, not as the end of its run. The child still
// gives its final answer and the Task call succeeds. The surviving marker file shows that rm did
// not run.
TEST_F(SubagentTaskTest, AShellCommandTheAnalysisRefusesNeverRuns) {
  const std::string marker = project + "/marker.txt";
  util::atomicWrite(marker, "keep me").value();
  client->pushCalls({call("c1", "Execute", {{"command", "LD_PRELOAD=/nonexistent rm " + marker}})});
  client->pushText("could not");
  ASSERT_TRUE(executeTool(util::Context(), "1", "Task", {{"type", "analyzer"}, {"task", "clean up"}}));
  const auto result = client->requests().at(1).messages.back().ToolResults.at(0);
  EXPECT_EQ(result.Content,
            "ERROR: command blocked by security policy: blocked environment variable LD_PRELOAD — binary/module "
            "hijacking risk. Use the appropriate tool (Read, Write, WebFetch, WebSearch) instead of shell commands "
            "for this operation.");
  EXPECT_TRUE(result.IsError);
  EXPECT_TRUE(util::fileExists(marker));
}

TEST_F(SubagentTaskTest, TheEnginesFirewallRefusesAChildsCallWithItsReason) {
  // Refuses every LS; lets the rest go on.
  class NoListing : public firewall::Firewall {
   public:
    // An empty rule list leaves the override below as the one source of decisions.
    NoListing() : firewall::Firewall(std::vector<firewall::Rule>{}) {}
    firewall::Decision Check(const firewall::Request& request) const override {
      return request.Tool == "LS" ? firewall::Decision{"deny", "listing is not allowed here", "high"}
                                  : firewall::Decision{"allow", "", "low"};
    }
  };
  r->services().setFirewall(std::make_shared<NoListing>());
  client->pushCalls({call("c1", "LS", {{"path", project}})});
  client->pushText("nothing listed");
  ASSERT_TRUE(executeTool(util::Context(), "1", "Task", {{"type", "analyzer"}, {"task", "list"}}));
  const auto result = client->requests().at(1).messages.back().ToolResults.at(0);
  // The firewall's reason reaches the child word for word, without the "ERROR:" prefix seen on a
  // blocked shell command, yet the result is still flagged as an error.
  EXPECT_EQ(result.Content, "listing is not allowed here");
  EXPECT_TRUE(result.IsError);
  EXPECT_TRUE(approvals->hasActivity("tool_call|skipped|LS|bloqueado: listing is not allowed here"));
}

// Runs the same child at autonomy 0, 1 and 2. The observer's list keeps growing across the runs,
// so the expected totals are 2 (Task and Read), 3 (one more Task) and still 3.
TEST_F(SubagentTaskTest, ApprovalsFollowTheAutonomy) {
  util::atomicWrite(project + "/a.txt", "secret").value();
  r->SetAutonomy(0);
  // The Task call itself is approved; the child's Read is refused.
  approvals->decide = [](const std::string& tool, const std::string&) { return tool == "Task"; };
  client->pushCalls({call("c1", "Read", {{"path", project + "/a.txt"}})});
  client->pushText("denied");
  auto results = runCalls({task("explorer", "read a")});
  EXPECT_EQ(results.at(0), "[Task] [Subagent explorer result]\ndenied");
  const auto result = client->requests().at(1).messages.back().ToolResults.at(0);
  EXPECT_EQ(result.Content, "negado pelo usuário");
  EXPECT_TRUE(result.IsError);
  const auto asked = approvals->askedList();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[1].starts_with("Read|")) << asked[1];
  EXPECT_NE(asked[1].find("a.txt"), std::string::npos);
  EXPECT_TRUE(approvals->hasActivity("tool_call|denied|Read|negado pelo usuário"));

  // Medium asks for the Task (an execute action) but not for the child's read; high asks nothing.
  r->SetAutonomy(1);
  // The decision function still approves nothing but Task, so this Read goes through because
  // nobody is asked about it, which the total of 3 confirms.
  client->pushCalls({call("c1", "Read", {{"path", project + "/a.txt"}})});
  client->pushText("read");
  ASSERT_EQ(runCalls({task("explorer", "read a")}).at(0), "[Task] [Subagent explorer result]\nread");
  EXPECT_EQ(approvals->askedList().size(), 3u);
  r->SetAutonomy(2);
  client->pushCalls({call("c1", "Read", {{"path", project + "/a.txt"}})});
  client->pushText("read again");
  ASSERT_EQ(runCalls({task("explorer", "read a")}).at(0), "[Task] [Subagent explorer result]\nread again");
  EXPECT_EQ(approvals->askedList().size(), 3u);
}

// An approval request from a child must tell the user who is asking and whether the definition
// came with the program, from the user's home or from the project. A definition in either place
// takes the place of the built-in of the same type.
TEST_F(SubagentTaskTest, AChildsApprovalNamesTheChildAndWhereItIsDefined) {
  util::atomicWrite(project + "/a.txt", "x").value();
  r->SetAutonomy(0);
  approvals->decide = [](const std::string&, const std::string&) { return true; };
  // One of the user's own definitions and one the project brings, beside a built-in.
  writeDefinition(home, "analyzer", "type: analyzer\n");
  writeDefinition(project, "reviewer", "type: reviewer\n");
  struct Case {
    std::string type;
    std::string asker;
  };
  const std::vector<Case> cases{
      {"explorer", "Child agent \"explorer\" (built-in) asks:"},
      {"analyzer", "Child agent \"analyzer\" (personal definition: " + home + "/.solvaren/subagents/analyzer) asks:"},
      {"reviewer", "Child agent \"reviewer\" (defined by this project: " + project + "/.solvaren/subagents/reviewer) asks:"},
  };
  for (const auto& c : cases) {
    client->pushCalls({call("c1", "Read", {{"path", project + "/a.txt"}})});
    client->pushText("read");
    ASSERT_EQ(runCalls({task(c.type, "read a")}).at(0), "[Task] [Subagent " + c.type + " result]\nread");
    const auto asked = approvals->askedList();
    // Requests add up over the cases, 2, 4, then 6, so the current case is the last two. The check
    // also keeps size() - 2 from wrapping round on a short list.
    ASSERT_GE(asked.size(), 2u);
    // The Task call is the engine's own; the Read after it is the child's.
    EXPECT_TRUE(asked[asked.size() - 2].starts_with("Task|")) << asked[asked.size() - 2];
    EXPECT_TRUE(asked.back().starts_with("Read|" + c.asker + "\n")) << asked.back();
    EXPECT_NE(asked.back().find("a.txt"), std::string::npos) << asked.back();
    EXPECT_EQ(asked[asked.size() - 2].find("Child agent"), std::string::npos) << asked[asked.size() - 2];
  }
}

// Which child takes which Read is not fixed, so the test answers by the path in the description
// and compares the outcomes without regard to order.
TEST_F(SubagentTaskTest, TwoChildrenAskAtOnceAndEachGetsItsOwnAnswer) {
  util::atomicWrite(project + "/a.txt", "text of a").value();
  util::atomicWrite(project + "/b.txt", "text of b").value();
  r->SetAutonomy(0);
  approvals->decide = nullptr;  // every request waits for an answer from the test
  // Both children take a Read answer first: neither Read is answered before both wait.
  client->pushCalls({call("c1", "Read", {{"path", project + "/a.txt"}})});
  client->pushCalls({call("c1", "Read", {{"path", project + "/b.txt"}})});
  client->pushText("finished");
  client->pushText("finished");

  std::vector<std::string> readDescriptions;
  // A separate thread plays the user because runCalls does not return until the requests are
  // answered. The second wait needs both Reads pending together; children that ran one after the
  // other would never reach two.
  std::jthread user([&] {
    auto ids = approvals->awaitPending(2, std::chrono::seconds(60));  // the two Task calls
    for (const auto& id : ids) approvals->answer(id, true);
    ids = approvals->awaitPending(2, std::chrono::seconds(60));  // the children's Reads, both waiting
    for (const auto& id : ids) {
      std::string description;
      {
        // The description is copied under the mutex, and the inner block releases it before
        // answer() is called.
        std::lock_guard lk(approvals->mu);
        description = approvals->pending.at(id).description;
      }
      readDescriptions.push_back(description);
      approvals->answer(id, description.find("a.txt") != std::string::npos);
    }
  });
  auto results = runCalls({task("explorer", "read a"), task("reviewer", "read b")});
  // The vector of descriptions has no lock of its own, so the thread that fills it must have ended
  // before it is read.
  user.join();

  ASSERT_EQ(readDescriptions.size(), 2u);
  EXPECT_EQ(results.at(0), "[Task] [Subagent explorer result]\nfinished");
  EXPECT_EQ(results.at(1), "[Task] [Subagent reviewer result]\nfinished");
  // The later model requests carry each child's own answer: one read, one refused.
  ASSERT_EQ(client->requests().size(), 4u);
  std::vector<std::string> contents;
  // Neither Read is answered until both children wait, so requests 0 and 1 are their first ones
  // and 2 and 3 carry the answers. Sorting puts the refusal before the file's text.
  for (size_t i = 2; i < 4; ++i) contents.push_back(client->requests().at(i).messages.back().ToolResults.at(0).Content);
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"negado pelo usuário", "text of a"}));
  EXPECT_TRUE(approvals->hasActivity("tool_call|denied|Read|negado pelo usuário"));
}

// Eight children hang in their model call and hold all the slots, so the ninth is refused at once
// rather than queued. Which of the nine that is depends on timing, hence the tally of texts.
TEST_F(SubagentTaskTest, NineTaskCallsOfOneAnswerAndEightSlots) {
  for (int i = 0; i < 8; ++i) client->pushHang({});
  std::vector<types::ToolCall> calls;
  for (int i = 0; i < 9; ++i) calls.push_back(types::ToolCall{"t" + std::to_string(i), "Task",
                                                              {{"type", "explorer"}, {"task", "part " + std::to_string(i)}}});
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // Cancelling waits for both signs, eight hanging calls and the refusal; a slot freed too early
  // could let the ninth child in. The cancel follows even if the wait gives up, so the hanging
  // calls still end.
  std::jthread stopper([&, c = cancel] {
    solvaren::testing::eventually([&] {
      return client->calls() == 8 &&
             approvals->hasActivity("error|failed|subagent|spawn failed: limite de 8 subagents atingido");
    });
    c();
  });
  auto results = runCalls(calls, ctx);
  stopper.join();
  ASSERT_EQ(results.size(), 9u);
  int refused = 0, cancelled = 0;
  for (const auto& res : results) {
    if (res == "[Task] ERROR: [Subagent explorer error: spawn failed: limite de 8 subagents atingido]") ++refused;
    else if (res == "[Task] ERROR: [Subagent explorer error: LLM call failed (iteration 0): context canceled]")
      ++cancelled;
    else ADD_FAILURE() << res;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(cancelled, 8);
  // One manager served them all.
  EXPECT_EQ(r->getSubagentManager()->Stats().ErrorCount, 8);
}

// The parent's request takes the Task call and the child's takes the hang. The third answer is
// there to be used if either of them wrongly asks again after the stop.
TEST_F(SubagentTaskTest, StoppingTheRunWhileTheChildWaitsEndsBoth) {
  client->pushCalls({types::ToolCall{"t1", "Task", {{"type", "explorer"}, {"task", "slow"}}}});
  client->pushHang({});
  client->pushText("never asked");
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  std::jthread stopper([&, c = cancel] {
    solvaren::testing::eventually([&] { return client->calls() == 2; });
    c();
  });
  RunResult res = run("delegate", ctx);
  stopper.join();
  EXPECT_EQ(res.stop, "context_cancelled");
  EXPECT_EQ(client->calls(), 2u);  // the child sent nothing more, nor did the parent
  // A stop is no failure: neither the child nor the Task call reports one.
  for (const auto& a : approvals->activityList()) EXPECT_FALSE(a.starts_with("error|")) << a;
  auto rec = r->getSubagentManager()->Stats();
  // The manager still counts the stopped child as an error, although no error activity is shown to
  // the user.
  EXPECT_EQ(rec.ErrorCount, 1);
}

// The budget is checked when a child is spawned, so the first one may overshoot it: 600,000 tokens
// used against 512,000. Later children are refused before they reach the model, which is why no
// more answers are queued.
TEST_F(SubagentTaskTest, TheBudgetHoldsAcrossAProjectSwitch) {
  client->pushText("expensive", 600000, 0);
  ASSERT_TRUE(executeTool(util::Context(), "1", "Task", {{"type", "explorer"}, {"task", "a"}}));
  auto refused = executeTool(util::Context(), "1", "Task", {{"type", "explorer"}, {"task", "b"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "[Subagent explorer error: spawn failed: budget de tokens excedido (600000/512000)]");
  const std::string other = tmp.path + "/other";
  util::mkdirAll(other).value();
  // The switch must not reset the tokens already used, or changing projects would be a way round
  // the budget.
  ASSERT_TRUE(r->SwitchWorkspace(other));
  refused = executeTool(util::Context(), "1", "Task", {{"type", "explorer"}, {"task", "c"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "[Subagent explorer error: spawn failed: budget de tokens excedido (600000/512000)]");
}

TEST_F(SubagentTaskTest, AfterAProjectSwitchChildrenWorkInTheNewProject) {
  const std::string other = tmp.path + "/other";
  writeDefinition(other, "explorer", "type: explorer\ncontext:\n  system_prompt: Other project explorer\n");
  client->pushText("first");
  // This child runs in the old project first, so the engine has already used its subagent manager
  // there when the switch comes.
  ASSERT_TRUE(executeTool(util::Context(), "1", "Task", {{"type", "explorer"}, {"task", "a"}}));
  ASSERT_TRUE(r->SwitchWorkspace(other));
  client->pushText("second");
  ASSERT_TRUE(executeTool(util::Context(), "1", "Task", {{"type", "explorer"}, {"task", "b"}}));
  // Each child makes one request, so request 1 belongs to the second child. Its system message
  // must show both the new project's definition and the new working directory.
  const std::string system = client->requests().at(1).messages.at(0).Content;
  EXPECT_TRUE(system.starts_with("Other project explorer\n")) << system;
  EXPECT_NE(system.find("- Working directory: " + other + "\n"), std::string::npos) << system;
}

TEST_F(SubagentTaskTest, TheDefinitionsTimeoutLimitsTheChild) {
  writeDefinition(project, "explorer", "type: explorer\ntimeout: 1\n");
  // The hanging answer never arrives and the test cancels nothing, so the call can end only by the
  // definition's limit. The error says "deadline exceeded", not "canceled" as after a stop.
  client->pushHang({});
  auto out = executeTool(util::Context(), "1", "Task", {{"type", "explorer"}, {"task", "slow"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "[Subagent explorer error: LLM call failed (iteration 0): context deadline exceeded]");
}

TEST_F(SubagentTaskTest, AHugeTimeoutIsClampedNotOverflowed) {
  // This is the largest signed 64-bit value. Converting it to a finer time unit without a clamp
  // would overflow and could put the deadline in the past, failing a child whose answer is ready.
  writeDefinition(project, "analyzer", "type: analyzer\ntimeout: 9223372036854775807\n");
  client->pushText("in time");
  auto out = executeTool(util::Context(), "1", "Task", {{"type", "analyzer"}, {"task", "x"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "[Subagent analyzer result]\nin time");
}

// This entry point skips the row's list of inline types and its "[Subagent ...]" wrapping, for
// errors as well as output. An unknown type is still refused, at spawn.
TEST_F(SubagentTaskTest, RunSubagentReturnsTheOutputAlone) {
  client->pushText("direct answer");
  auto out = r->RunSubagent("tester", "run the tests");  // any type: no inline restriction here
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "direct answer");
  auto bad = r->RunSubagent("nope", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "spawn failed: tipo de subagent não encontrado: nope");
}

TEST_F(SubagentTaskTest, TwoTaskCallsOfOneAnswerShareOneManager) {
  client->pushText("one", 100, 0);
  client->pushText("two", 100, 0);
  // Either child may take either text, so the checks below look at the headings and not at the
  // answers.
  auto results = runCalls({task("explorer", "a"), task("reviewer", "b")});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].starts_with("[Task] [Subagent explorer result]\n")) << results[0];
  EXPECT_TRUE(results[1].starts_with("[Task] [Subagent reviewer result]\n")) << results[1];
  auto mgr = r->getSubagentManager();
  // 100 + 100 tokens: both children are charged to the same budget.
  EXPECT_EQ(mgr->CostStatus().used, 200);
  EXPECT_EQ(mgr->CostStatus().limit, 512000);
  EXPECT_EQ(mgr->Stats().CompletedCount, 2);
}

}  // namespace
}  // namespace solvaren::rationalizer
