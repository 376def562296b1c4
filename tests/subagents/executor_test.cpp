// The text-protocol loop on a scripted stream client with the real tool registry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "stream_client.h"
#include "subagents/manager.h"
#include "subagents_fixture.h"
#include "tools/bash/bash_security.h"
#include "tools/registry.h"
#include "util/files.h"
#include "util/secret_text.h"

namespace solvaren::subagents {
namespace {

using testing::RecordingReporter;
using testing::StreamClient;
using testing::SubagentsTest;

// Drives the executor directly, without a manager: the client is scripted, while the tool registry
// is real and rooted in the project, so the calls in an answer really read and write files there.
class ExecutorTest : public SubagentsTest {
 protected:
  void SetUp() override {
    SubagentsTest::SetUp();
    registry = tools::NewRegistry();
    registry->SetWorkspaceRoot(project);
  }
  // Each call builds a new executor on the same client, registry and reporter, so requests and
  // reports add up over the runs of one test. The default clearing lets calls through.
  Executor executor(ClearCall clear = testing::allowAll().fn()) {
    return Executor(project, client, registry, reporter, std::move(clear));
  }
  // A pending instance of a built-in type with an open cancel signal.
  SubagentPtr instance(const std::string& type = "analyzer", std::shared_ptr<const SubagentTools> tools = nullptr) {
    auto s = std::make_shared<Subagent>();
    s->ID = type + "-abc123";
    s->Type = type;
    s->Task = "look around";
    s->Tools = std::move(tools);
    s->InitChannels();
    return s;
  }
  // The results of one answer go back as the last message of the next request, so the output of
  // the first answer's calls is in request 1, not 0. A request that was never made throws through
  // at().
  std::string lastUserMessage(size_t request) const { return client->requests().at(request).back().Content; }

  std::shared_ptr<StreamClient> client = std::make_shared<StreamClient>();
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
};

TEST(ParseToolCalls, KeepsItsOwnRules) {
  struct Case {
    std::string answer;
    std::vector<std::string> names;
    std::string remaining;
  };
  // The rules behind the cases: keys match in any case; the name must be a non-empty string;
  // params may be an object, null or absent. A closed block is cut from the text even when it
  // gives no call, which leaves "a  b  c" with double blanks. A block without an end stays in the
  // text. The first end mark closes a block, so in the nested case the inner opening mark spoils
  // the JSON and the rest remains as text.
  const std::vector<Case> cases = {
      {"Done.", {}, "Done."},
      {"a <tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"x\"}}</tool_call> b <tool_call>{bad</tool_call> c",
       {"Read"},
       "a  b  c"},
      {"<tool_call>\n  {\"NAME\":\"ls\",\"Params\":{}}\n</tool_call>", {"ls"}, ""},
      {"<tool_call>{\"name\":\"\",\"params\":{}}</tool_call>x", {}, "x"},
      {"<tool_call>{\"name\":\"Read\",\"params\":[1]}</tool_call>", {}, ""},
      {"<tool_call>{\"name\":7}</tool_call>", {}, ""},
      {"<tool_call>{\"name\":\"LS\",\"params\":null}</tool_call>", {"LS"}, ""},
      {"<tool_call>{\"name\":\"Glob\"}</tool_call><tool_call>{\"name\":\"LS\"", {"Glob"},
       "<tool_call>{\"name\":\"LS\""},
      {"<tool_call><tool_call>{\"name\":\"Read\"}</tool_call>{\"name\":\"LS\"}</tool_call>", {}, "{\"name\":\"LS\"}</tool_call>"},
  };
  for (const auto& c : cases) {
    ParsedCalls p = parseToolCalls(c.answer);
    std::vector<std::string> names;
    for (const auto& call : p.calls) names.push_back(call.name);
    EXPECT_EQ(names, c.names) << c.answer;
    EXPECT_EQ(p.remaining, c.remaining) << c.answer;
  }
}

// Aliases are matched in any case and unknown names pass unchanged. The two lists treat them
// differently: denying "execute" also stops its aliases "run" and "EXEC", while allowing "Read"
// admits "read" but not the alias "read_file". An instance without lists may use anything.
TEST(ToolNames, AliasesAndPermissions) {
  EXPECT_EQ(mapToolName("LiSt"), "LS");
  EXPECT_EQ(mapToolName("read_file"), "Read");
  EXPECT_EQ(mapToolName("search_files"), "Grep");
  EXPECT_EQ(mapToolName("MultiEdit"), "MultiEdit");

  Subagent denying;
  // The first list is what is allowed, the second what is denied.
  denying.Tools = std::make_shared<SubagentTools>(SubagentTools{{}, {"execute"}});
  Subagent readOnly;
  readOnly.Tools = std::make_shared<SubagentTools>(SubagentTools{{"Read"}, {}});
  Subagent open;
  struct Case {
    const Subagent* who;
    std::string name;
    bool allowed;
  };
  const std::vector<Case> cases = {{&denying, "Execute", false}, {&denying, "run", false}, {&denying, "EXEC", false},
                                   {&denying, "Read", true},     {&readOnly, "read", true},  {&readOnly, "read_file", false},
                                   {&open, "anything", true}};
  for (const auto& c : cases) EXPECT_EQ(isToolAllowed(*c.who, c.name), c.allowed) << c.name;
}

TEST_F(ExecutorTest, RunsOnlyTheValidBlockAndFeedsItsResultBack) {
  util::atomicWrite(project + "/notes.txt", "hello notes\n").value();
  // The braces are doubled for fmt. The second block breaks off after "params", so it is no valid
  // JSON and gives no call.
  client->push(fmt::format("Reading.\n<tool_call>{{\"name\":\"Read\",\"params\":{{\"path\":\"{}/notes.txt\"}}}}</tool_call>\n"
                           "<tool_call>{{\"name\":\"Read\",\"params\":</tool_call>",
                           project));
  client->push("All done.");
  auto s = instance();
  ASSERT_TRUE(executor().Execute(util::Context::background(), *s));

  ASSERT_EQ(client->requests().size(), 2u);
  const std::string results = lastUserMessage(1);
  EXPECT_TRUE(results.starts_with("[Tool: Read]\n")) << results;
  EXPECT_TRUE(results.ends_with("\n\n")) << results;
  EXPECT_NE(results.find("hello notes"), std::string::npos) << results;
  // The search begins at 1 to pass the header at position 0; a second header would mean that the
  // broken block ran too.
  EXPECT_EQ(results.find("[Tool: Read]", 1), std::string::npos) << "the broken block must not run";
  EXPECT_EQ(s->Output(), "All done.");
  EXPECT_EQ(s->GetProgress(), 100);
  EXPECT_EQ(s->TokensUsed(), 30);

  const auto reports = reporter->withoutIDs();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], "progress|5|Conectando ao LLM");
  // Searched for and not indexed, as only the first and the last report have a fixed place here.
  EXPECT_NE(std::find(reports.begin(), reports.end(), "progress|9|Iteração 1/20"), reports.end());
  EXPECT_NE(std::find(reports.begin(), reports.end(), "action|Executou Read"), reports.end());
  EXPECT_EQ(reports.back(), "complete|All done.");
}

// The text-protocol loop runs its calls through the registry's door too: a tool result that held
// one of the program's secrets reaches the child's model with the mark in its place.
TEST_F(ExecutorTest, AToolResultReachesTheChildsModelWithTheSecretsMarked) {
  const std::string key = "sk-child-secret-0123456789";
  // Registered before the run, so that the text is already known as a secret when the tool reads
  // the file.
  util::registerSecretText(key);
  util::atomicWrite(project + "/notes.txt", "key=" + key + "\n").value();
  client->push(fmt::format("<tool_call>{{\"name\":\"Read\",\"params\":{{\"path\":\"{}/notes.txt\"}}}}</tool_call>",
                           project));
  client->push("All done.");
  auto s = instance();
  ASSERT_TRUE(executor().Execute(util::Context::background(), *s));
  ASSERT_EQ(client->requests().size(), 2u);
  const std::string results = lastUserMessage(1);
  // Both checks are needed: the mark proves that the line reached the model, and the search for
  // the key proves that it went without it.
  EXPECT_NE(results.find("key=[redacted: Solvaren key]"), std::string::npos) << results;
  EXPECT_EQ(results.find(key), std::string::npos) << results;
}

// Shows the allow list in the loop: "read_file" is refused although it maps to the allowed Read.
// The refusal goes back to the model under the name it used, the loop goes on to the next answer,
// and the run itself succeeds.
TEST_F(ExecutorTest, RefusesToolsTheDefinitionDoesNotAllow) {
  client->push("<tool_call>{\"name\":\"read_file\",\"params\":{\"path\":\"/etc/hostname\"}}</tool_call>");
  client->push("ok");
  auto s = instance("analyzer", std::make_shared<SubagentTools>(SubagentTools{{"Read"}, {}}));
  ASSERT_TRUE(executor().Execute(util::Context::background(), *s));
  EXPECT_EQ(lastUserMessage(1), "[Tool: read_file]\nBLOCKED: tool 'read_file' not allowed for this subagent\n\n");
  bool blocked = false;
  for (const auto& a : s->GetActions()) blocked |= a.Description == "Tool read_file bloqueada";
  EXPECT_TRUE(blocked);
}

TEST_F(ExecutorTest, ClearingRefusalsAreTheCallsOutputAndNothingRuns) {
  const std::string marker = project + "/marker";
  util::atomicWrite(marker, "keep").value();
  // The parent's clearing with the shell analysis, as the engine clears a child's calls.
  ClearCall analysed = [](const types::ToolCall& call, const util::Context&, const Subagent&) {
    agent::Clearance c;
    // The model asks for "run", but the clearing sees the mapped name "Execute". The result header
    // further down still carries "run".
    if (call.Name == "Execute") {
      auto v = tools::bash::ValidateBashCommand(call.Params.value("command", ""));
      if (!v.ok) {
        c.verdict = agent::Clearance::Verdict::Blocked;
        c.reason = "command blocked by security policy: " + v.reason;
      }
    }
    return c;
  };
  const std::string cmd = "rm -rf " + marker + " > /dev/null";
  // Checks the premise before anything runs: if the analysis let this command through, the test
  // would stop here and not delete the marker.
  ASSERT_FALSE(tools::bash::ValidateBashCommand(cmd).ok);
  client->push(fmt::format("<tool_call>{{\"name\":\"run\",\"params\":{{\"command\":\"{}\"}}}}</tool_call>", cmd));
  client->push("<tool_call>{\"name\":\"LS\",\"params\":{}}</tool_call>");
  client->push("fine");
  agent::Clearance refusal;
  // No reason is set, so the output falls back to "negado pelo usuário"; the blocked call above
  // shows its own reason instead.
  refusal.verdict = agent::Clearance::Verdict::Denied;
  testing::FixedClearing denied{refusal};
  int round = 0;
  ClearCall both = [&](const types::ToolCall& call, const util::Context& ctx, const Subagent& asker) {
    // The first call to be cleared goes to the shell analysis and the later one to the fixed
    // denial, which matches the order of the two scripted tool calls.
    return round++ == 0 ? analysed(call, ctx, asker) : denied.fn()(call, ctx, asker);
  };
  auto s = instance("implementer");
  ASSERT_TRUE(executor(both).Execute(util::Context::background(), *s));
  EXPECT_TRUE(lastUserMessage(1).starts_with("[Tool: run]\nERROR: command blocked by security policy: "))
      << lastUserMessage(1);
  // The marker still has its content, so the command was not merely reported as blocked but did
  // not run.
  EXPECT_EQ(util::readFile(marker).value_or(""), "keep");
  EXPECT_EQ(lastUserMessage(2), "[Tool: LS]\nERROR: negado pelo usuário\n\n");
}

// Twenty answers fill the loop's limit of 20 iterations, and each one asks for a tool. The run
// then ends as a success with a fixed text as its output and progress at 100, without a 21st
// request.
TEST_F(ExecutorTest, TwentyToolOnlyAnswersEndWithoutAFinalResponse) {
  for (int i = 0; i < 20; ++i) client->push("<tool_call>{\"name\":\"LS\",\"params\":{}}</tool_call>");
  auto s = instance();
  ASSERT_TRUE(executor().Execute(util::Context::background(), *s));
  EXPECT_EQ(client->requests().size(), 20u);
  EXPECT_EQ(s->Output(), "Max iterations reached without final response");
  EXPECT_EQ(s->GetProgress(), 100);
}

TEST_F(ExecutorTest, StopsBeforeAnIterationItMayNotRun) {
  auto s = instance();
  Executor noClient(project, nullptr, registry, reporter, testing::allowAll().fn());
  auto none = noClient.Execute(util::Context::background(), *s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "LLM client not available");
  // The missing client is noticed before any action is recorded.
  EXPECT_TRUE(s->GetActions().empty());

  s->Cancel();
  auto cancelled = executor().Execute(util::Context::background(), *s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "subagent cancelled");
  // The cancel signal is looked at before the model is asked, so no request goes out.
  EXPECT_TRUE(client->requests().empty());

  client->pushFailure("gateway down");
  // A new instance is needed, as the cancelled one would stop before reaching the scripted
  // failure.
  auto fresh = instance();
  auto failed = executor().Execute(util::Context::background(), *fresh);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "LLM call failed: gateway down");
}

TEST_F(ExecutorTest, WriteLikeCallsRecordTheirPath) {
  const std::string path = project + "/out.txt";
  client->push(fmt::format("<tool_call>{{\"name\":\"write_file\",\"params\":{{\"path\":\"{}\",\"content\":\"x\"}}}}</tool_call>",
                           path));
  client->push("written");
  auto s = instance("implementer");
  ASSERT_TRUE(executor().Execute(util::Context::background(), *s));
  // The path is recorded as the call gave it, although the tool was named by the alias
  // "write_file"; the content check shows that the real tool wrote the file.
  EXPECT_EQ(s->FilesChanged(), std::vector<std::string>{path});
  EXPECT_EQ(util::readFile(path).value_or(""), "x");
}

// The allowed tools are listed in the order of the definition, joined by ", ". The platform is
// expected to be linux, so the test holds on that platform only.
TEST_F(ExecutorTest, PromptNamesThePlatformAndTheAllowedTools) {
  auto s = instance("analyzer", std::make_shared<SubagentTools>(SubagentTools{{"Read", "Grep"}, {}}));
  const std::string prompt = executor().systemPrompt(*s);
  EXPECT_NE(prompt.find("\n- Platform: linux\n"), std::string::npos);
  EXPECT_NE(prompt.find("(starting with /, use forward slashes)"), std::string::npos);
  EXPECT_NE(prompt.find("\nAvailable: Read, Grep\n"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("- Your goal is to complete in 1-2 iterations, not 20."));
}

}  // namespace
}  // namespace solvaren::subagents
