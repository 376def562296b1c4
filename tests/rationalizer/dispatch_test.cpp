/*
 * Checks how a tool call from the model reaches the code that runs it. Known names are mapped to a
 * registry tool with that tool's own arguments; others go to the engine's handlers, to the shell
 * step with its safety check, or to the registry as written. The alias and folding tests call
 * those functions directly, while the fixture tests go through executeTool or runCalls and then
 * read what the fake tools and the observer recorded. The last two tests use real tools and files
 * in the project folder. A fake tool has to be added before the call that needs it.
 */
#include "rationalizer/runner/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "rationalizer/dispatch_fakes.h"
#include "tools/tool_spec.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

// The engine's rows are the tool table's own mapping (held case by case in the tools' tests):
// every name form a plain registry row answers maps here exactly as there, options and all, and
// the names the engine answers itself or sends to the shell step are not mapped here.
TEST(AliasTable, EveryRegistryRowIsTheToolTablesOwnMapping) {
  // Holds several names for one thing, such as path and file_path, so the two mappings also have
  // to agree on which key wins.
  const Json params = {{"path", "a.txt"},        {"file_path", "b.txt"}, {"pattern", "*.h"},   {"query", "q"},
                       {"content", "x"},         {"old_str", "a"},       {"new_str", "b"},     {"url", "https://x.org"},
                       {"max_results", 500},     {"output_mode", "count"}, {"confirm", true},  {"other", 1},
                       {"src", "a"},             {"dst", "b"},           {"notebook", "n.ipynb"}};
  size_t mapped = 0;
  for (std::string_view form : tools::toolSpecs().forms()) {
    const std::string name(form);
    // The answer has two layers: an empty optional means that the table does not hold the name, a
    // result holding an error means that it does but the parameters will not do.
    auto ours = mapAliasedCall(types::ToolCall{"id", name, params});
    const tools::CallRow* row = tools::toolSpecs().callRow(name);
    const bool plain = row != nullptr && (row->step == tools::CallStep::Registry || row->step == tools::CallStep::Read);
    if (!plain) {
      EXPECT_FALSE(ours.has_value()) << name;
      continue;
    }
    auto theirs = tools::toolSpecs().mapCall(name, params);
    ASSERT_TRUE(ours.has_value() && theirs.has_value()) << name;
    ASSERT_EQ(ours->has_value(), theirs->has_value()) << name;
    if (!ours->has_value()) continue;
    ++mapped;
    EXPECT_EQ((*ours)->tool, (*theirs)->tool) << name;
    EXPECT_EQ((*ours)->args, (*theirs)->args) << name;
    EXPECT_EQ((*ours)->eventType + "|" + (*ours)->eventMessage + "|" + (*ours)->eventDetail,
              (*theirs)->eventType + "|" + (*theirs)->eventMessage + "|" + (*theirs)->eventDetail)
        << name;
  }
  // Keeps the test from passing when the loop compared nothing.
  EXPECT_GT(mapped, 0u);
}

// A count may come as a number or as digits in text. An empty text is passed over, so an empty
// lines with limit -3 gives -3, which is kept although negative. A word such as twenty leaves
// lines out of the arguments instead of turning into 0.
TEST(AliasTable, TailCountRule) {
  struct Case {
    Json params;
    std::optional<int64_t> lines;
  } cases[] = {
      {{{"path", "f"}, {"lines", 20}}, 20},
      {{{"path", "f"}, {"n", "20"}}, 20},
      {{{"path", "f"}, {"count", "twenty"}}, std::nullopt},
      {{{"path", "f"}}, std::nullopt},
      {{{"path", "f"}, {"lines", ""}, {"limit", -3}}, -3},
  };
  for (auto& c : cases) {
    auto mapped = mapAliasedCall(types::ToolCall{"id", "tail", c.params});
    ASSERT_TRUE(mapped && *mapped);
    if (c.lines) EXPECT_EQ((*mapped)->args["lines"], *c.lines) << c.params.dump();
    else EXPECT_FALSE((*mapped)->args.contains("lines")) << c.params.dump();
  }
}

// An empty text, a number, null or an array in place of a path is treated like no path at all. The
// message names the tool in its own fixed way, so Write is told about write_file and append_file
// about append.
TEST(AliasTable, RequiredPathErrorsAndWrongTypesCountAsAbsent) {
  struct Case {
    std::string name;
    Json params;
    std::string error;
  } cases[] = {
      {"read_file", {{"path", 42}, {"file_path", ""}},
       "read_file requires 'path' param. Example: {\"name\":\"read_file\",\"params\":{\"path\":\"/absolute/path\"}}"},
      {"Write", {{"content", "x"}},
       "write_file requires 'path' param. Example: "
       "{\"name\":\"write_file\",\"params\":{\"path\":\"/file\",\"content\":\"...\"}}"},
      {"create", Json::object(), "create requires 'path' param"},
      {"append_file", {{"file", nullptr}}, "append requires 'path' param"},
      {"stat", {{"path", Json::array({"a"})}}, "Stat requires 'path' param"},
  };
  for (auto& c : cases) {
    auto mapped = mapAliasedCall(types::ToolCall{"id", c.name, c.params});
    ASSERT_TRUE(mapped) << c.name;
    ASSERT_FALSE(*mapped) << c.name;
    EXPECT_EQ(mapped->error().message, c.error);
  }
  // A number under the first key is passed over for the next one.
  auto mapped = mapAliasedCall(types::ToolCall{"id", "Read", {{"path", 1}, {"file", "b.go"}}});
  EXPECT_EQ((*mapped)->args["path"], "b.go");
  // Names the table does not hold.
  for (auto n : {"execute", "Bash", "TodoWrite", "Task", "CoreSkill", "BashOutput", "AskUser"})
    EXPECT_FALSE(mapAliasedCall(types::ToolCall{"id", n, Json::object()})) << n;
}

// Output is joined to the error with a colon only where there is some, so exit 1 stays bare. An
// error that is no tool result at all passes through unchanged.
TEST(FoldToolResult, OutcomesBecomeTextOrError) {
  EXPECT_EQ(*foldToolResult(tools::Result::ok("fine")), "fine");
  EXPECT_EQ(foldToolResult(tools::Result::failure("exit 1", "partial")).error().message, "exit 1: partial");
  EXPECT_EQ(foldToolResult(tools::Result::failure("exit 1")).error().message, "exit 1");
  EXPECT_EQ(foldToolResult(util::fail("tool not found: X")).error().message, "tool not found: X");
}

class DispatchTest : public ToolPathTest {};

TEST_F(DispatchTest, AliasesReachTheRegistryToolWithMappedArguments) {
  auto* grep = add("Grep", true);
  // folder2 is no known key and is dropped, while path is filled in as empty, as the exact
  // comparison of the recorded arguments shows.
  auto out = executeTool(util::Context(), "1", "search", {{"pattern", "x"}, {"glob", "*.go"}, {"folder2", "/"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Grep ok");
  ASSERT_EQ(grep->count(), 1u);
  EXPECT_EQ(grep->recorded()[0], (Json{{"pattern", "x"}, {"path", ""}, {"glob", "*.go"}}));
  EXPECT_TRUE(approvals->hasActivity("searching|running|buscando|x"));
}

TEST_F(DispatchTest, UnaliasedRegisteredNamesPassThroughWithTheirOwnParameters) {
  auto* tool = add("BashOutput", true);
  Json params = {{"pid", 7}, {"filter", "err"}};
  ASSERT_TRUE(executeTool(util::Context(), "1", "BashOutput", params));
  EXPECT_EQ(tool->recorded()[0], params);
  EXPECT_TRUE(approvals->hasActivity("tool_call|running|BashOutput|"));
}

TEST_F(DispatchTest, UnknownNamesAndEngineErrors) {
  // Registered to show that execute in lower case does not find it: the name has to match exactly.
  add("Execute", false);
  struct Case {
    std::string name;
    Json params;
    std::string error;
  } cases[] = {
      {"execute", Json::object(), "unknown tool: execute"},
      {"AskUser", {{"question", "?"}}, "unknown tool: AskUser"},
      {"__parse_error__", {{"raw", "{bad"}},
       "tool_call JSON malformado. Corrija a sintaxe e tente novamente. Conteúdo recebido: {bad"},
      {"Task", {{"type", "implementer"}, {"task", "x"}},
       "tipo 'implementer' não permitido inline — use /agent spawn implementer para tipos com escrita"},
      {"Task", {{"task", "x"}}, "Task requires 'type' param (explorer, analyzer, reviewer)"},
      {"Agent", {{"type", "explorer"}}, "Task requires 'task' param with the sub-task description"},
      {"CoreSkill", {{"prompt", "p"}}, "CoreSkill requires 'skill' param (e.g. 'strategy', 'ppt/categories')"},
      // An aliased tool the registry lacks: the registry's own error, unchanged.
      {"read_file", {{"path", "a.go"}}, "tool not found: Read"},
  };
  for (auto& c : cases) {
    auto out = executeTool(util::Context(), "1", c.name, c.params);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message, c.error) << c.name;
  }
  r->services().setRegistry(nullptr);
  EXPECT_EQ(executeTool(util::Context(), "1", "Read", {{"path", "a"}}).error().message,
            "tool registry not initialized");
}

TEST_F(DispatchTest, ChecklistNamesGoToTheEngineAndTaskToTheSubagentRow) {
  // Registered under a checklist name to show that the engine answers first: its count stays 0
  // while each of the three names adds an item. Upper and lower case matter here, since task makes
  // a checklist item and Task starts a subagent.
  auto* todo = add("TodoWrite", true);
  for (auto n : {"TodoWrite", "task", "todo"}) {
    auto out = executeTool(util::Context(), "1", n, {{"subject", std::string("s-") + n}});
    ASSERT_TRUE(out) << n;
    EXPECT_TRUE(out->starts_with("Task created (id=")) << *out;
  }
  EXPECT_EQ(todo->count(), 0u);
  EXPECT_EQ(r->ChecklistItems().size(), 3u);
  // The subagent takes its reply from the same scripted client, so the text must be queued before
  // the call.
  client->pushText("looked");
  auto child = executeTool(util::Context(), "1", "Task", {{"type", "explorer"}, {"task", "look"}});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(*child, "[Subagent explorer result]\nlooked");
}

TEST_F(DispatchTest, FailuresBecomeErrorLinesThatDoNotEndTheRun) {
  add("Grep", true, [](const tools::Params&) { return util::Result<tools::Result>(tools::Result::failure("bad regex", "near (")); });
  add("Glob", true);
  // Each failure takes another way: an unknown name, an error from the tool, a bad parameter. The
  // last call still runs, and each line starts with the name as the model wrote it, grep and not
  // Grep.
  auto results = runCalls({tc("1", "nosuch"), tc("2", "grep", {{"pattern", "("}}), tc("3", "Read", {{"path", 3}}),
                           tc("4", "glob", {{"pattern", "*"}})});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "[nosuch] ERROR: unknown tool: nosuch");
  EXPECT_EQ(results[1], "[grep] ERROR: bad regex: near (");
  EXPECT_EQ(results[2],
            "[Read] ERROR: read_file requires 'path' param. Example: "
            "{\"name\":\"read_file\",\"params\":{\"path\":\"/absolute/path\"}}");
  EXPECT_EQ(results[3], "[glob] Glob ok");
}

}  // namespace
}  // namespace solvaren::rationalizer

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using util::Json;

TEST_F(DispatchTest, ShellAliasesPassTheSafetyCheckBeforeTheExecuteTool) {
  auto* exec = add("Execute", false);
  util::LogCapture log;
  auto out = executeTool(util::Context(), "1", "Bash", {{"cmd", "ls -la"}, {"cwd", "src"}, {"timeout", 30}});
  ASSERT_TRUE(out);
  // The working folder is handed over as the place it names in the project.
  EXPECT_EQ(exec->recorded().at(0), (Json{{"command", "ls -la"}, {"cwd", project + "/src"}, {"timeout", 30}}));
  EXPECT_TRUE(approvals->hasActivity("executing|running|executando|ls -la"));

  // The refusal comes before both the running event and the tool, so no event shows the command as
  // started.
  out = executeTool(util::Context(), "2", "terminal", {{"command", "; rm -rf /"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("command blocked by security policy: command starts with shell operator."))
      << out.error().message;
  EXPECT_TRUE(log.contains("[bash-security] BLOCKED command="));
  EXPECT_EQ(exec->count(), 1u);  // the refused command never ran
  EXPECT_FALSE(approvals->hasActivity("executing|running|executando|; rm -rf /"));

  // The fake tool would have answered Execute ok, so this text comes from the engine's own check.
  out = executeTool(util::Context(), "3", "run_command", Json::object());
  EXPECT_EQ(out.error().message, "Execute: program+args or command is required");
}

// With the real shell tool: a command asked to run in a sub-folder runs there, whichever of the
// folder's names the model used.
TEST_F(EngineTest, ShellCallsRunInTheFolderTheyNameWithTheRealTool) {
  std::shared_ptr<tools::Registry> reg = tools::NewRegistry();
  r->services().setRegistry(reg);
  reg->SetWorkspaceRoot(project);
  std::string sub = util::joinPath(project, "sub");
  ASSERT_TRUE(util::mkdirAll(sub));
  sub = std::filesystem::canonical(sub).string();  // as the shell prints it
  for (const char* key : {"workdir", "cwd", "working_dir"}) {
    auto out = executeTool(util::Context(), "1", "Bash", {{"command", "pwd"}, {key, sub}});
    ASSERT_TRUE(out.has_value()) << key << ": " << out.error().message;
    EXPECT_EQ(*out, sub + "\n") << key;
    // The two calls differ in form, a command line for Bash and a program for Execute; both must
    // honour the key. The final newline is pwd's own and stays in the result.
    out = executeTool(util::Context(), "2", "Execute", {{"program", "pwd"}, {key, sub}});
    ASSERT_TRUE(out.has_value()) << key << ": " << out.error().message;
    EXPECT_EQ(*out, sub + "\n") << key;
  }
}

// A model's search options do what the guides say through a whole turn of the engine: the
// results it gets back are the counts, the file list and the matches it asked for.
TEST_F(EngineTest, AModelsSearchOptionsShapeTheResultsItGetsBack) {
  r->services().setRegistry(std::shared_ptr<tools::Registry>(tools::NewRegistry()));
  for (auto [rel, text] : {std::pair{"notes/a.txt", "todo one\nTODO two\ntodo three\n"},
                           std::pair{"notes/b.md", "nothing\n"}, std::pair{"notes/c.txt", "todo\n"}}) {
    const std::string p = util::joinPath(project, rel);
    ASSERT_TRUE(util::mkdirAll(util::dirName(p)));
    ASSERT_TRUE(util::atomicWrite(p, text));
  }
  const std::string notes = std::filesystem::canonical(util::joinPath(project, "notes")).string();
  client->recordRequests(true);
  // The first search heeds case and counts 2 and 1. The second ignores case but its glob admits
  // a.txt alone; the third stops after one of the two text files.
  client->pushCalls({call("g1", "Grep", {{"pattern", "todo"}, {"path", "notes"}, {"output_mode", "count"}}),
                     call("g2", "search_files",
                          {{"query", "todo"}, {"dir", "notes"}, {"case_insensitive", true}, {"glob", "a.*"}}),
                     call("g3", "Glob", {{"pattern", "*.txt"}, {"path", "notes"}, {"max_results", 1}})});
  client->pushText("feito");
  run("conte");
  auto requests = client->requests();
  ASSERT_GE(requests.size(), 2u);
  std::string results;
  for (const auto& m : requests[1].messages) results += m.Content + "\n";
  EXPECT_NE(results.find(notes + "/a.txt:2\n" + notes + "/c.txt:1"), std::string::npos) << results;
  // Here 2 is the line number, whereas in the counts above it is the number of matches.
  EXPECT_NE(results.find(notes + "/a.txt:2:TODO two"), std::string::npos) << results;
  // A match from c.txt would mean that the glob was ignored; its count line, c.txt:1, does not
  // contain this text.
  EXPECT_EQ(results.find(notes + "/c.txt:1:todo"), std::string::npos) << results;
  EXPECT_NE(results.find("a.txt\n... (showing first 1 files)"), std::string::npos) << results;
}

}  // namespace
}  // namespace solvaren::rationalizer
