// The native-tool loop on a scripted client with the real tool registry.
#include <gtest/gtest.h>

#include "config/config.h"
#include "fakes/scripted_client/scripted_client.h"
#include "subagents/manager.h"
#include "subagents_fixture.h"
#include "tools/registry.h"
#include "util/files.h"
#include "util/strings.h"

namespace solvaren::subagents {
namespace {

// Runs the native-tool loop behind ExecuteInline against a scripted model client and checks the
// outcome, the reporter lines, the registry record and the messages the model was sent. A fixture
// test queues model turns on the client, builds a manager and runs a child, and the loop uses up
// one queued turn per model call. Tool calls pass a clearing callback before the registry runs
// them, so swapping the callback or the registry steers a test. The manager receives the client
// and registry when it is built, so replacements must be assigned before manager() is called. Two
// plain tests check askerText and agentTypeFor without a manager.
agent::Clearance clearance(agent::Clearance::Verdict verdict, std::string reason, std::string action,
                           std::string target, bool byFirewall) {
  agent::Clearance c;
  c.verdict = verdict;
  c.reason = std::move(reason);
  c.action = std::move(action);
  c.target = std::move(target);
  c.byFirewall = byFirewall;
  return c;
}

using testing::RecordingReporter;
using testing::SubagentsTest;

// A tool answering from a function, registered in a registry of its own.
class FuncTool : public tools::Tool {
 public:
  using Fn = std::function<tools::Result(const tools::Params&)>;
  FuncTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test tool"; }
  util::Result<tools::Result> Execute(const util::Context&, const tools::Params& p) override {
    // Counted before the function runs, so a call that ends in a failure result still counts as
    // executed.
    ++calls;
    return fn_(p);
  }
  // Public so that a test can read it through a raw pointer after the registry has taken ownership
  // of the tool.
  int calls = 0;

 private:
  std::string name_;
  Fn fn_;
};

// Omitted params become an empty JSON object rather than null, so a call to a tool without
// arguments still carries an object.
types::ToolCall call(std::string id, std::string name, util::Json params = util::Json::object()) {
  return types::ToolCall{std::move(id), std::move(name), std::move(params)};
}

class FastExecutorTest : public SubagentsTest {
 protected:
  void SetUp() override {
    // The base setup comes first because the registry is then rooted in the inherited project
    // folder.
    SubagentsTest::SetUp();
    registry = tools::NewRegistry();
    registry->SetWorkspaceRoot(project);
  }
  // Builds a new manager from the current member values on each call, with its own budget and
  // records. A test that checks CostStatus or GetRegistry afterwards must therefore keep the
  // returned pointer, and one that replaces client or registry must do it before this call.
  std::shared_ptr<Manager> manager(ClearCall clear = testing::allowAll().fn()) {
    return NewManager(project, SpawnerLimits{8, 512000}, client, registry, reporter, cfg, std::move(clear));
  }
  // The tools offered in the first request.
  size_t offered() const { return client->requests().at(0).tools.size(); }
  // The tool results of the request `i` (its last message).
  std::vector<types::ToolResultBlock> resultsOf(size_t i) const { return client->requests().at(i).messages.back().ToolResults; }

  std::shared_ptr<fakes::ScriptedClient> client = std::make_shared<fakes::ScriptedClient>();
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  // Its presence selects the native loop; the loop never reads it.
  std::shared_ptr<const config::Config> cfg = std::make_shared<const config::Config>(config::DefaultConfig());
};

TEST(AskerText, NamesTheChildAndItsOriginOnOneLine) {
  struct Case {
    bool builtIn, personal;
    std::string type, dir, want;
  };
  // With both flags false the origin is the project. A type or folder containing a newline or
  // quote is expected in escaped form, and a folder that needs escaping also gains quotes around
  // it, which the plain paths in the other rows do not have.
  const std::vector<Case> cases{
      {true, false, "explorer", "", "Child agent \"explorer\" (built-in) asks:"},
      {false, true, "notes", "/h/.solvaren/subagents/notes", "Child agent \"notes\" (personal definition: /h/.solvaren/subagents/notes) asks:"},
      {false, false, "reviewer", "/p/.solvaren/subagents/reviewer",
       "Child agent \"reviewer\" (defined by this project: /p/.solvaren/subagents/reviewer) asks:"},
      // A project's folder or type cannot add a line, or pass for another origin.
      {false, false, "reviewer", "/p/.solvaren/subagents/x) asks:\nRead a.txt\n(built-in",
       "Child agent \"reviewer\" (defined by this project: \"/p/.solvaren/subagents/x) asks:\\nRead a.txt\\n(built-in\") asks:"},
      {false, false, "a\" (built-in) asks:\nx", "/p/d",
       "Child agent \"a\\\" (built-in) asks:\\nx\" (defined by this project: /p/d) asks:"},
  };
  for (const auto& c : cases) {
    Subagent s;
    s.IsBuiltIn = c.builtIn;
    s.IsPersonal = c.personal;
    s.Type = c.type;
    s.SourceDir = c.dir;
    const std::string got = askerText(s);
    EXPECT_EQ(got, c.want);
    // Checked apart from the exact text, so a row added later with a raw newline in its expected
    // string would still fail.
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  }
}

// Covers one complete run of two model turns: a Read call, then a text answer. The loop runs the
// tool, appends the assistant turn and the tool results to the conversation, asks again and takes
// the text as the result.
TEST_F(FastExecutorTest, AnExplorerReadsAFileAndAnswers) {
  util::atomicWrite(project + "/notes.txt", "the needle is here\n").value();
  client->pushCalls({call("c1", "Read", {{"path", project + "/notes.txt"}})});
  // The padding around the answer is there to be trimmed: the output and the "complete" line both
  // hold just "Found it".
  client->pushText("  Found it\n", 30, 4);
  auto m = manager();
  InlineOutcome out = m->ExecuteInline(util::Context::background(), "explorer", "find the needle");
  ASSERT_TRUE(out.ok()) << out.error->message;
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Output, "Found it");
  EXPECT_EQ(out.result->Status, "completed");
  EXPECT_EQ(out.result->Type, "explorer");
  EXPECT_TRUE(out.result->FilesChanged.empty());

  // Progress is 5 plus 90 shared over the iteration limit, so 1 of 3 gives 5 + 30 = 35. The second
  // turn answers with text and goes straight to "complete", which is why no "Iteration 2/3" line
  // appears.
  EXPECT_EQ(reporter->withoutIDs(), (std::vector<std::string>{"progress|5|Agent explorer started",
                                                              "progress|35|Iteration 1/3", "complete|Found it"}));
  const std::string id = out.result->ID;
  // The ID is known only after the run, so the full line is compared here and the ID-free form
  // above.
  EXPECT_EQ(reporter->all()[0], "progress|" + id + "|5|Agent explorer started");

  // Recorded as completed, its tokens charged to the budget.
  auto rec = m->GetRegistry()->GetResult(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "completed");
  EXPECT_EQ(rec->TokensUsed, out.result->TokensUsed);
  // The tool-call turn counts 10 + 5 tokens by the script's defaults and the text turn 30 + 4,
  // which makes 49. The same sum must show in the result, the record and the budget.
  EXPECT_EQ(out.result->TokensUsed, 10 + 5 + 30 + 4);
  EXPECT_EQ(m->CostStatus().used, 49);
  // The pair reads as no active run and one finished run.
  EXPECT_EQ(m->GetRegistry()->Count(), (std::pair<int64_t, int64_t>{0, 1}));

  // The conversation the model saw: the explorer's own prompt, the environment, the task; then
  // the Read result as a tool-results message.
  auto reqs = client->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& system = reqs[0].messages.at(0);
  EXPECT_EQ(system.Role, "system");
  EXPECT_TRUE(system.Content.starts_with("You are a fast code-explorer subagent.")) << system.Content;
  EXPECT_TRUE(system.Content.ends_with("\n\nENVIRONMENT:\n- Working directory: " + project +
                                       "\n- Platform: linux\n- All file paths MUST be absolute paths (starting with /)"
                                       "\n\nIMPORTANT: Be FAST. Complete in as few iterations as possible."))
      << system.Content;
  EXPECT_EQ(reqs[0].messages.at(1).Content, "find the needle");
  const auto& assistant = reqs[1].messages.at(2);
  EXPECT_EQ(assistant.Kind, types::KindAssistantToolCalls);
  // The scripted turn had no text beside its call, so the stored assistant message carries this
  // placeholder instead of empty content.
  EXPECT_EQ(assistant.Content, "(tools executed)");
  ASSERT_EQ(assistant.ToolUses.size(), 1u);
  const auto& results = reqs[1].messages.at(3);
  EXPECT_EQ(results.Kind, types::KindToolResults);
  // Tool output travels twice in the same message: as readable text in Content and as structured
  // blocks in ToolResults. The blocks are tied to their calls by ID, so "c1" must come back
  // unchanged.
  EXPECT_EQ(results.Content, "Tool results:\n\nthe needle is here\n\n");
  ASSERT_EQ(results.ToolResults.size(), 1u);
  EXPECT_EQ(results.ToolResults[0].ToolUseID, "c1");
  EXPECT_FALSE(results.ToolResults[0].IsError);
}

TEST_F(FastExecutorTest, TheInstanceKeepsItsActions) {
  client->pushCalls({call("c1", "Glob", {{"pattern", "*.txt"}, {"path", project}})});
  client->pushText("done here");
  auto m = manager();
  SubagentPtr seen;
  // The callback fires inside a model call, while the child is still listed. Taking the shared
  // pointer there keeps the instance readable after the run has ended.
  client->onCall([&](size_t i) {
    if (i == 1) seen = m->List().at(0);
  });
  ASSERT_TRUE(m->ExecuteInline(util::Context::background(), "explorer", "t").ok());
  ASSERT_TRUE(seen);
  auto actions = seen->GetActions();
  // One opening action plus one per executed tool. The closing text answer adds none, so a single
  // Glob gives two entries.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].Description, "Iniciando execução");
  EXPECT_EQ(actions[0].Status, "in_progress");
  EXPECT_EQ(actions[1].Description, "Tool: Glob");
  EXPECT_EQ(actions[1].Status, "done");
  EXPECT_EQ(seen->GetStatus(), "completed");
  EXPECT_EQ(seen->GetProgress(), 100);
}

TEST_F(FastExecutorTest, OfferedToolsFollowTheAgentType) {
  // Plan runs from a definition written into the project here, while the other types in the table
  // are spawned without one.
  writeDefinition("plan", "type: Plan\nname: Planner\n");
  struct Case {
    std::string type;
    // The numbers count what each type is left with from the registry that NewRegistry builds.
    // Adding a tool there changes every row whose type may use it.
    size_t tools;
  } cases[] = {{"explorer", 25}, {"Plan", 26}, {"analyzer", 30}, {"reviewer", 30}, {"tester", 35}, {"implementer", 35}};
  for (const auto& c : cases) {
    // offered() reads request 0, so each case needs a fresh client; with a shared one every row
    // would be compared with the explorer's list.
    client = std::make_shared<fakes::ScriptedClient>();
    client->pushText("ok");
    ASSERT_TRUE(manager()->ExecuteInline(util::Context::background(), c.type, "t").ok()) << c.type;
    EXPECT_EQ(offered(), c.tools) << c.type;
    const auto reqs = client->requests();  // a copy: the loop must not outlive it
    for (const auto& t : reqs.at(0).tools) {
      // These two are withheld from every type in the table, even from those with the longest list
      // of 35.
      EXPECT_NE(t.Name, "Task");
      EXPECT_NE(t.Name, "SendMessage");
    }
  }
}

TEST_F(FastExecutorTest, IterationLimitsByType) {
  // tester runs as general-purpose: 10 iterations, nothing barred.
  for (int i = 0; i < 10; ++i) client->pushCalls({call("c" + std::to_string(i), "LS", {{"path", project}})});
  auto out = manager()->ExecuteInline(util::Context::background(), "tester", "t");
  ASSERT_TRUE(out.ok());
  // Ten tool turns are queued and ten calls are made: at its limit the loop stops instead of
  // asking an eleventh time.
  EXPECT_EQ(client->calls(), 10u);
  EXPECT_EQ(out.result->Output, "Max iterations reached without final response");
  // Running out of iterations is not an error. The run completes with a fixed sentence as its
  // output.
  EXPECT_EQ(out.result->Status, "completed");
  // Entry 0 is the "started" line, so entry n belongs to iteration n. The values are 5 + 90 * 10 /
  // 10 = 95 here and 5 + 90 * 1 / 10 = 14 below.
  EXPECT_EQ(reporter->withoutIDs().at(10), "progress|95|Iteration 10/10");
  EXPECT_EQ(reporter->withoutIDs().at(1), "progress|14|Iteration 1/10");
}

TEST_F(FastExecutorTest, ThreeToolOnlyAnswersEndAnExploreRun) {
  // This text is 71 bytes long, while "short" and "tiny" have 5 and 4. The fallback must therefore
  // pass over the latest turn and pick the middle one.
  const std::string narration = "I looked at the layout of the folders and will now read the main files.";
  client->pushCalls({call("c1", "LS", {{"path", project}})}, "short");
  client->pushCalls({call("c2", "LS", {{"path", project}})}, narration);
  client->pushCalls({call("c3", "LS", {{"path", project}})}, "tiny");
  auto out = manager()->ExecuteInline(util::Context::background(), "explorer", "t");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.result->Output, narration);  // the last narration longer than 50 bytes
  EXPECT_EQ(reporter->withoutIDs(),
            (std::vector<std::string>{"progress|5|Agent explorer started", "progress|35|Iteration 1/3",
                                      "progress|65|Iteration 2/3", "progress|95|Iteration 3/3",
                                      "complete|" + narration}));

  client = std::make_shared<fakes::ScriptedClient>();
  // Three turns fill the explorer's limit, and none has text, so there is no narration to fall
  // back on and the fixed sentence is used.
  for (int i = 0; i < 3; ++i) client->pushCalls({call("c", "LS", {{"path", project}})});
  out = manager()->ExecuteInline(util::Context::background(), "explorer", "t");
  EXPECT_EQ(out.result->Output, "Max iterations reached without final response");
}

TEST_F(FastExecutorTest, BlankAnswerCutAtTheLimit) {
  // The text is blank once trimmed. With the stop reason "max_tokens" a marker takes its place, so
  // the caller can tell a cut answer from an empty one.
  client->pushText("   \n ", 10, 5, "max_tokens");
  auto out = manager()->ExecuteInline(util::Context::background(), "analyzer", "t");
  EXPECT_EQ(out.result->Output, "[Response truncated]");
  // The same blank text with a normal stop stays an empty output. The client is shared by both
  // runs, so this turn serves the second one.
  client->pushText("   ", 10, 5, "end_turn");
  out = manager()->ExecuteInline(util::Context::background(), "analyzer", "t");
  EXPECT_EQ(out.result->Output, "");
}

TEST_F(FastExecutorTest, LongCompletionsAreReportedShort) {
  const std::string longAnswer(150, 'a');
  client->pushText(longAnswer);
  auto out = manager()->ExecuteInline(util::Context::background(), "analyzer", "t");
  EXPECT_EQ(out.result->Output, longAnswer);
  // The reported line is cut to 97 characters plus three dots, 100 in all, while the result keeps
  // all 150.
  EXPECT_EQ(reporter->withoutIDs().back(), "complete|" + std::string(97, 'a') + "...");
}

TEST_F(FastExecutorTest, BarredToolsAreRefusedButTheirPathsCount) {
  // All three calls sit in one model turn, and their results come back in the same order, so
  // results[n] answers the call at position n.
  client->pushCalls({call("c1", "write", {{"path", "/p/a.go"}, {"content", "x"}}),
                     call("c2", "append_file", {{"path", "/p/b.go"}}), call("c3", "Edit", {{"file_path", "/p/c.go"}})});
  client->pushText("done");
  // Held in a variable because its `asked` list is read after the run. Barred calls are refused
  // before the clearing step, so just one of the three names reaches it.
  auto clearing = testing::allowAll();
  auto out = manager(clearing.fn())->ExecuteInline(util::Context::background(), "analyzer", "t");
  ASSERT_TRUE(out.ok());
  auto results = resultsOf(1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Content, "BLOCKED: tool 'write' not available for analyzer agent");
  EXPECT_TRUE(results[0].IsError);
  EXPECT_EQ(results[2].Content, "BLOCKED: tool 'Edit' not available for analyzer agent");
  // append_file is not barred for an analyzer: it was cleared and ran (and failed as a tool).
  EXPECT_EQ(*clearing.asked, std::vector<std::string>{"append_file"});
  EXPECT_TRUE(results[1].Content.starts_with("ERROR: ")) << results[1].Content;
  // Both write-like calls with a "path" count, run or not; Edit named its file otherwise.
  EXPECT_EQ(out.result->FilesChanged, (std::vector<std::string>{"/p/a.go", "/p/b.go"}));
}

TEST_F(FastExecutorTest, ToolOutputsAreCappedForTheChild) {
  auto own = std::make_shared<tools::Registry>();
  // 9000 bytes exceed the cap of 8000, so the last 1000 are dropped. The truncation note is added
  // after the cut, which makes the final content slightly longer than 8000.
  auto big = std::make_unique<FuncTool>("Big", [](const tools::Params&) { return tools::Result::ok(std::string(9000, 'x')); });
  // The two arguments are the error and the output gathered so far. The child sees both, the error
  // first and the output on the next line.
  auto fails = std::make_unique<FuncTool>("Fails", [](const tools::Params&) { return tools::Result::failure("bad", "partial"); });
  own->Register(std::move(big));
  own->Register(std::move(fails));
  // Must happen before manager() is called below, or the child would run with the registry made in
  // SetUp.
  registry = own;
  // "Missing" is registered nowhere. Such a call yields an error result for the model and does not
  // end the run.
  client->pushCalls({call("c1", "Big"), call("c2", "Fails"), call("c3", "Missing")});
  client->pushText("ok");
  ASSERT_TRUE(manager()->ExecuteInline(util::Context::background(), "tester", "t").ok());
  auto results = resultsOf(1);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Content, std::string(8000, 'x') + "\n... [truncated for subagent context]");
  EXPECT_FALSE(results[0].IsError);
  EXPECT_EQ(results[1].Content, "ERROR: bad\npartial");
  EXPECT_TRUE(results[1].IsError);
  EXPECT_EQ(results[2].Content, "ERROR: tool not found: Missing");
  EXPECT_TRUE(results[2].IsError);
}

TEST_F(FastExecutorTest, RefusedCallsDoNotRun) {
  auto own = std::make_shared<tools::Registry>();
  auto tool = std::make_unique<FuncTool>("Touch", [](const tools::Params&) { return tools::Result::ok("ran"); });
  // Ownership moves into the registry on the next line. The raw pointer stays valid because `own`
  // and `registry` hold that registry until the test ends.
  FuncTool* touch = tool.get();
  own->Register(std::move(tool));
  registry = own;
  // A denial becomes one fixed sentence whatever its reason, here an empty one. A block passes its
  // reason on with "ERROR: " in front, unless byFirewall is set, in which case the reason stands
  // without a prefix.
  struct Case {
    agent::Clearance verdict;
    std::string content;
  } cases[] = {
      {clearance(agent::Clearance::Verdict::Denied, "", "execute", "x", false), "negado pelo usuário"},
      {clearance(agent::Clearance::Verdict::Blocked, "command blocked by security policy: no", "", "", false),
       "ERROR: command blocked by security policy: no"},
      // A firewall's refusal is its reason alone.
      {clearance(agent::Clearance::Verdict::Blocked, "outside_workspace", "write", "/etc/x", true), "outside_workspace"},
  };

  for (const auto& c : cases) {
    client = std::make_shared<fakes::ScriptedClient>();
    client->pushCalls({call("c1", "Touch")});
    client->pushText("ok");
    auto m = manager(testing::FixedClearing{c.verdict}.fn());
    SubagentPtr seen;
    client->onCall([&](size_t i) {
      if (i == 1) seen = m->List().at(0);
    });
    // A refusal does not fail the run: the model receives it as a tool result and goes on to
    // answer "ok".
    ASSERT_TRUE(m->ExecuteInline(util::Context::background(), "tester", "t").ok());
    EXPECT_EQ(resultsOf(1).at(0).Content, c.content);
    EXPECT_TRUE(resultsOf(1).at(0).IsError);
    // The single entry is the opening action; a tool that had run would have added a second.
    EXPECT_EQ(seen->GetActions().size(), 1u);  // no "Tool:" action for a refused call
  }
  // Without a clearing step nothing a model asks for runs.
  client = std::make_shared<fakes::ScriptedClient>();
  client->pushCalls({call("c1", "Touch")});
  client->pushText("ok");
  ASSERT_TRUE(manager(ClearCall{})->ExecuteInline(util::Context::background(), "tester", "t").ok());
  EXPECT_EQ(resultsOf(1).at(0).Content, "ERROR: no clearing step for subagent tool calls");
  // All four runs share one registry and thus one tool, so this one count covers the three
  // verdicts and the run without a clearing step.
  EXPECT_EQ(touch->calls, 0);
}

TEST_F(FastExecutorTest, ModelFailuresAndEndedContexts) {
  client->pushError("boom");
  auto m = manager();
  auto out = m->ExecuteInline(util::Context::background(), "explorer", "t");
  ASSERT_FALSE(out.ok());
  // Iterations are numbered from 0 in error messages but from 1 in progress lines.
  EXPECT_EQ(out.error->message, "LLM call failed (iteration 0): boom");
  // A failed run returns a result next to the error, so callers still have its ID, status and
  // token count.
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Status, "error");
  EXPECT_EQ(out.result->Error, "LLM call failed (iteration 0): boom");
  // The reporter gets the bare cause, without the prefix that the returned error carries.
  EXPECT_EQ(reporter->withoutIDs().back(), "error|boom");
  EXPECT_EQ(m->GetRegistry()->GetResult(out.result->ID)->Status, "error");

  // A context that ends during the second model call.
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  client->pushCalls({call("c1", "LS", {{"path", project}})});
  client->pushText("never");
  client->onCall([c = cancel](size_t i) {
    if (i == 2) c();  // call 1 was the failed run above
  });
  out = m->ExecuteInline(ctx, "explorer", "t");
  // Iteration 1 in the message shows that the first answer had been taken in and its tool call
  // handled before the context's end was noticed.
  EXPECT_EQ(out.error->message, "LLM call failed (iteration 1): context canceled");
  EXPECT_EQ(out.result->Status, "error");
  EXPECT_EQ(out.result->TokensUsed, 15);  // the first answer's tokens are still charged
  // The budget belongs to the manager and spans both runs. The failed first run added nothing, so
  // the total is the 10 + 5 tokens of the one tool turn.
  EXPECT_EQ(m->CostStatus().used, 15);

  // Already ended: the run returns the context's error at once, without asking the model.
  const size_t before = client->calls();
  out = m->ExecuteInline(ctx, "explorer", "t");
  // No model call was attempted, so the message lacks the "LLM call failed" prefix.
  EXPECT_EQ(out.error->message, "context canceled");
  EXPECT_EQ(client->calls(), before);

  // No model client at all.
  auto none = NewManager(project, std::nullopt, nullptr, registry, reporter, cfg, testing::allowAll().fn());
  // A null client is reported as a failed first call, in the same form as any other model failure.
  EXPECT_EQ(none->ExecuteInline(util::Context::background(), "explorer", "t").error->message,
            "LLM call failed (iteration 0): LLM client not available");
}

TEST_F(FastExecutorTest, DefinitionPromptsReplaceTheTypePrompt) {
  client->pushText("ok");
  // The definition replaces the built-in explorer but sets no prompt, so the prompt falls back to
  // that of the Explore type and not to the fast explorer's own text.
  writeDefinition("explorer", "type: explorer\nname: Plain Explorer\n");
  ASSERT_TRUE(manager()->ExecuteInline(util::Context::background(), "explorer", "t").ok());
  const std::string system = client->requests()[0].messages[0].Content;
  EXPECT_TRUE(system.starts_with("You are a file-search specialist.")) << system;  // Explore's own prompt

  client->pushText("ok");
  writeDefinition("explorer", "type: explorer\ncontext:\n  system_prompt: Project prompt\n");
  ASSERT_TRUE(manager()->ExecuteInline(util::Context::background(), "explorer", "t").ok());
  // The client is shared by the two runs, so request 1 is the second run's first. A prompt from a
  // definition still gets the environment block appended.
  EXPECT_TRUE(client->requests()[1].messages[0].Content.starts_with("Project prompt\n\nENVIRONMENT:\n"));
}

TEST(AgentTypeLookup, ExplorerAndUnknownTypes) {
  EXPECT_EQ(agentTypeFor("explorer").Type, "Explore");
  EXPECT_EQ(agentTypeFor("analyzer").Type, "analyzer");
  // "tester" has no type of its own and falls back to general-purpose, as the empty name does.
  // That is where its limit of ten iterations in the tests above comes from.
  EXPECT_EQ(agentTypeFor("tester").Type, "general-purpose");
  EXPECT_EQ(agentTypeFor("").Type, "general-purpose");
  EXPECT_EQ(agentTypeFor("Explore").Type, "Explore");
}

}  // namespace
}  // namespace solvaren::subagents
