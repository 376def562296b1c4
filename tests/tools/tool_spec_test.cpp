// The lists every part of the system reads from the ToolSpec records, each pinned to its exact
// membership: a name list is compared whole, so a name gained or lost in any ToolSpec shows here.
#include "tools/tool_spec.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tools/deferred.h"
#include "tools/registry.h"

namespace solvaren::tools {
namespace {

using util::Json;
using Names = std::set<std::string>;

// The shared table that the program itself reads, taken by const reference. The SpecTable tests at
// the end fill tables of their own, so their made-up specs never mix with the real names.
const SpecTable& specs() { return toolSpecs(); }

// Every known name form for which pred holds, plus names no ToolSpec knows that must never count.
template <class Pred>
Names namesWhere(Pred pred) {
  Names out;
  // Walking the table's own forms, not a list written here, is what makes a newly added name show
  // up: it lands in the result and the comparison with the expected set fails.
  for (auto n : specs().forms())
    if (pred(n)) out.insert(std::string(n));
  // Spellings close to real names, and the empty one, must get the default answer. A predicate
  // that holds for a default (Alone, Whole, Params, a cap of 32000) would collect these five as
  // well, so the tests check defaults with plain loops over chosen names and use namesWhere only
  // for answers that differ from the default.
  for (auto n : {"", "execute_Command", "READ", "AskUser2", "select"})
    if (pred(n)) out.insert(n);
  return out;
}

// Several spellings share one tool but not always one activity: "Glob" and "find" both run Glob,
// yet report "glob" and "find" as their message. The expected map therefore spells out tool, type
// and message for each name.
TEST(ToolSpecs, DispatcherRowsNameTheirToolAndActivity) {
  // name → registry tool (or the engine's step) and the activity's type and message.
  const std::map<std::string, std::string> want = {
      {"read_file", "Read|reading|lendo"},          {"Read", "Read|reading|lendo"},
      {"read", "Read|reading|lendo"},               {"append_file", "Append|writing|append"},
      {"Append", "Append|writing|append"},          {"append", "Append|writing|append"},
      {"write_file", "Write|writing|escrevendo"},   {"Write", "Write|writing|escrevendo"},
      {"write", "Write|writing|escrevendo"},        {"create_file", "Create|writing|criando"},
      {"Create", "Create|writing|criando"},         {"create", "Create|writing|criando"},
      {"list_files", "LS|searching|listando"},      {"LS", "LS|searching|listando"},
      {"ls", "LS|searching|listando"},              {"list", "LS|searching|listando"},
      {"search_files", "Grep|searching|buscando"},  {"Grep", "Grep|searching|buscando"},
      {"grep", "Grep|searching|buscando"},          {"search", "Grep|searching|buscando"},
      {"run_command", "Execute|executing|executando"}, {"execute_command", "Execute|executing|executando"},
      {"Execute", "Execute|executing|executando"},  {"Bash", "Execute|executing|executando"},
      {"bash", "Execute|executing|executando"},     {"shell", "Execute|executing|executando"},
      {"cmd", "Execute|executing|executando"},      {"run", "Execute|executing|executando"},
      {"Terminal", "Execute|executing|executando"}, {"terminal", "Execute|executing|executando"},
      {"web_search", "WebSearch|searching|buscando web"}, {"WebSearch", "WebSearch|searching|buscando web"},
      {"fetch_url", "WebFetch|searching|fetching"}, {"web_fetch", "WebFetch|searching|fetching"},
      {"WebFetch", "WebFetch|searching|fetching"},  {"find_files", "Glob|searching|glob"},
      {"Glob", "Glob|searching|glob"},              {"glob", "Glob|searching|glob"},
      {"Find", "Glob|searching|find"},              {"find", "Glob|searching|find"},
      {"explore_project", "Explore|searching|explorando"}, {"Explore", "Explore|searching|explorando"},
      {"explore", "Explore|searching|explorando"},  {"TodoWrite", "TodoWrite||"},
      {"task", "TodoWrite||"},                      {"todo", "TodoWrite||"},
      {"Tail", "Tail|reading|tail"},                {"tail", "Tail|reading|tail"},
      {"create_dir", "Mkdir|writing|mkdir"},        {"Mkdir", "Mkdir|writing|mkdir"},
      {"mkdir", "Mkdir|writing|mkdir"},             {"Edit", "Edit|writing|editando"},
      {"edit", "Edit|writing|editando"},            {"patch", "Edit|writing|editando"},
      {"multi_edit", "MultiEdit|writing|multi-edit"}, {"MultiEdit", "MultiEdit|writing|multi-edit"},
      {"Delete", "Delete|writing|delete"},          {"delete", "Delete|writing|delete"},
      {"rm", "Delete|writing|delete"},              {"remove", "Delete|writing|delete"},
      {"Move", "Move|writing|move"},                {"move", "Move|writing|move"},
      {"mv", "Move|writing|move"},                  {"rename", "Move|writing|move"},
      {"Copy", "Copy|writing|copy"},                {"copy", "Copy|writing|copy"},
      {"cp", "Copy|writing|copy"},                  {"notebook_read", "NotebookRead|reading|notebook"},
      {"NotebookRead", "NotebookRead|reading|notebook"}, {"notebook_write", "NotebookWrite|writing|notebook"},
      {"NotebookWrite", "NotebookWrite|writing|notebook"}, {"notebook_edit", "NotebookEdit|writing|notebook"},
      {"NotebookEdit", "NotebookEdit|writing|notebook"}, {"Task", "Task|thinking|subagent"},
      {"Agent", "Task|thinking|subagent"},          {"agent", "Task|thinking|subagent"},
      {"Subagent", "Task|thinking|subagent"},       {"subagent", "Task|thinking|subagent"},
      {"file_info", "Stat|searching|stat"},         {"Stat", "Stat|searching|stat"},
      {"stat", "Stat|searching|stat"},              {"core_skill", "CoreSkill|thinking|core-skill"},
      {"CoreSkill", "CoreSkill|thinking|core-skill"},
  };
  // Forms without a call row are skipped, so got holds exactly the names the dispatcher can carry
  // out. Comparing the two maps whole catches a row gained, a row lost and a changed activity
  // alike.
  std::map<std::string, std::string> got;
  for (auto n : specs().forms()) {
    const CallRow* row = specs().callRow(n);
    if (row == nullptr) continue;
    // mapCall answers in two layers: the outer value is there when the name has a row, the inner
    // one holds either the mapped call or the error that stops it. An empty object is enough for
    // some rows and stops others.
    auto mapped = specs().mapCall(n, Json::object());
    ASSERT_TRUE(mapped.has_value()) << n;
    // A stopped call carries no tool name, so the row has to supply it. "ls" maps with an empty
    // object and answers LS by itself; "read_file" stops for want of its path, and its name comes
    // from the row's tool or, when that is empty, from the name of the spec that owns the form.
    std::string tool = *mapped ? (*mapped)->tool : std::string(row->tool.empty() ? specs().form(n).spec->name : row->tool);
    got[std::string(n)] = tool + "|" + std::string(row->activity.type) + "|" + std::string(row->activity.message);
  }
  EXPECT_EQ(got, want);
  // Neither a lower-case "execute" nor the engine's own names without a row are aliases.
  for (auto n : {"execute", "AskUser", "DeliverPlan", "BatchWrite", "BashOutput", "ToolSearch", "Sleep", "READ"})
    EXPECT_EQ(specs().callRow(n), nullptr) << n;
}

// Names are matched with their letter case. "task" is the checklist and "Task" starts a child
// agent, so folding the case anywhere in the lookup would send one kind of call to the other's
// step. Only a sample of names is checked here, with at least one for each step listed.
TEST(ToolSpecs, StepsAroundTheRegistryCall) {
  const std::map<std::string, CallStep> want = {
      {"read", CallStep::Read},         {"read_file", CallStep::Read},     {"Read", CallStep::Read},
      {"cmd", CallStep::Shell},         {"Terminal", CallStep::Shell},     {"execute_command", CallStep::Shell},
      {"todo", CallStep::Checklist},    {"task", CallStep::Checklist},     {"TodoWrite", CallStep::Checklist},
      {"Task", CallStep::Subagent},     {"subagent", CallStep::Subagent},  {"core_skill", CallStep::CoreSkill},
      {"CoreSkill", CallStep::CoreSkill}, {"grep", CallStep::Registry},    {"find", CallStep::Registry},
  };
  for (const auto& [name, step] : want) {
    const CallRow* row = specs().callRow(name);
    // The assertion has to end the test before the next line, which would otherwise read the step
    // through a null row.
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->step, step) << name;
  }
}

// One call as the model sends it and what must come out of the mapping. Because args is compared
// as a whole object, a key that slips through fails a case just as a missing one does.
struct MapCase {
  std::string name;
  Json params;
  std::string tool;
  Json args;
  std::string event;  // type|message|detail
};

// Each argument of a row is filled from the first usable of its alternative keys and passed on
// under one fixed name: "dir" or "folder" becomes "path", "to" becomes "dst". Arguments that were
// not sent may get a default, such as "." for the path of "ls" and an empty content for "write".
// The tool's declared options follow under their own names, and other keys are dropped.
TEST(ToolSpecs, CallsKeepTheirRowsArgumentsAndTheToolsOwnOptions) {
  // Null is not treated alike everywhere, so check the case in question before changing it. A null
  // option such as "hidden" of LS is left out. A null "replace_all" of "patch" stays in the
  // arguments, while one that was not sent is simply absent. MultiEdit without edits gets an
  // explicit null for them.
  const MapCase cases[] = {
      {"search_files", {{"query", "TODO"}, {"dir", "src"}, {"output_mode", "content"}, {"case_insensitive", true}},
       "Grep", {{"pattern", "TODO"}, {"path", "src"}, {"output_mode", "content"}, {"case_insensitive", true}},
       "searching|buscando|TODO"},
      // A key no row or option names is dropped, and so is a null option.
      {"Glob", {{"pattern", "*.h"}, {"folder", "inc"}, {"max_results", 500}, {"hidden", true}}, "Glob",
       {{"pattern", "*.h"}, {"path", "inc"}, {"max_results", 500}}, "searching|glob|*.h"},
      {"LS", {{"dir", "d"}, {"max", 3}, {"hidden", nullptr}, {"max_results", 9}}, "LS", {{"path", "d"}, {"max", 3}},
       "searching|listando|d"},
      {"rm", {{"path", "d"}, {"confirm", true}}, "Delete", {{"path", "d"}, {"confirm", true}}, "writing|delete|d"},
      {"web_fetch", {{"href", "https://x.org"}, {"css", "main"}, {"timeout", 3}}, "WebFetch",
       {{"url", "https://x.org"}, {"selector", "main"}}, "searching|fetching|https://x.org"},
      {"write", {{"file", "a.txt"}, {"expected_hash", "abc"}}, "Write",
       {{"path", "a.txt"}, {"content", ""}, {"expected_hash", "abc"}},
       "writing|escrevendo|a.txt"},
      {"find", {{"name", "config.yaml"}}, "Glob", {{"pattern", "config.yaml"}, {"path", ""}},
       "searching|find|config.yaml"},
      {"ls", Json::object(), "LS", {{"path", "."}}, "searching|listando|."},
      {"explore_project", {{"directory", "pkg"}}, "Explore", {{"path", "pkg"}}, "searching|explorando|pkg"},
      {"patch", {{"file_path", "m.go"}, {"oldText", "a"}, {"replace", "b"}, {"replace_all", nullptr}, {"other", 1}},
       "Edit", {{"path", "m.go"}, {"old_str", "a"}, {"new_str", "b"}, {"replace_all", nullptr}},
       "writing|editando|m.go"},
      {"edit", {{"path", "m.go"}, {"line_hint", 7}}, "Edit",
       {{"path", "m.go"}, {"old_str", ""}, {"new_str", ""}, {"line_hint", 7}}, "writing|editando|m.go"},
      {"MultiEdit", {{"path", "m.go"}}, "MultiEdit", {{"path", "m.go"}, {"edits", nullptr}}, "writing|multi-edit|m.go"},
      {"mv", {{"path", "a"}, {"to", "b"}}, "Move", {{"src", "a"}, {"dst", "b"}}, "writing|move|a"},
      {"cp", {{"source", "a"}, {"destination", "b"}}, "Copy", {{"src", "a"}, {"dst", "b"}}, "writing|copy|a"},
      {"rm", {{"file_path", "old.txt"}}, "Delete", {{"path", "old.txt"}}, "writing|delete|old.txt"},
      {"mkdir", {{"folder", "out"}}, "Mkdir", {{"path", "out"}}, "writing|mkdir|out"},
      {"notebook_edit",
       {{"notebook", "n.ipynb"}, {"cell_number", 2}, {"mode", "insert"}, {"type", "code"}, {"content", "x"}},
       "NotebookEdit",
       {{"path", "n.ipynb"}, {"cell_number", 2}, {"edit_mode", "insert"}, {"cell_type", "code"}, {"new_source", "x"}},
       "writing|notebook|n.ipynb"},
      {"NotebookWrite", {{"path", "n.ipynb"}, {"language", "python"}}, "NotebookWrite",
       {{"path", "n.ipynb"}, {"cells", nullptr}, {"kernel", "python"}}, "writing|notebook|n.ipynb"},
      {"notebook_read", {{"file_path", "n.ipynb"}}, "NotebookRead", {{"path", "n.ipynb"}}, "reading|notebook|n.ipynb"},
      {"web_search", {{"q", "weather"}}, "WebSearch", {{"query", "weather"}}, "searching|buscando web|weather"},
      {"append", {{"path", "log"}, {"text", "x"}}, "Append", {{"path", "log"}, {"content", "x"}}, "writing|append|log"},
      {"create", {{"file_path", "n.md"}, {"content", "# N"}}, "Create", {{"path", "n.md"}, {"content", "# N"}},
       "writing|criando|n.md"},
      {"file_info", {{"file", "a"}}, "Stat", {{"path", "a"}}, "searching|stat|a"},
      // The shell step picks the program or the command form from these.
      {"run", {{"cmd", "ls"}, {"workdir", "src"}, {"timeout", 5}, {"env", nullptr}, {"x", 1}}, "Execute",
       {{"command", "ls"}, {"cwd", "src"}, {"timeout", 5}}, "executing|executando|"},
      {"Bash", {{"program", "git"}, {"args", {"status"}}, {"command", ""}, {"working_dir", ""}}, "Execute",
       {{"program", "git"}, {"args", {"status"}}}, "executing|executando|"},
      // A path given as a number is passed over for the next key.
      {"read", {{"path", 5}, {"file", "b.go"}, {"limit", "20"}}, "Read", {{"path", "b.go"}, {"limit", "20"}},
       "reading|lendo|b.go"},
      // Offset and limit go on unchanged when present and not null; a null one hides the keys behind it.
      {"read_file", {{"path", "a.go"}, {"start_line", 10}, {"offset", nullptr}, {"line_count", 5}}, "Read",
       {{"path", "a.go"}, {"limit", 5}}, "reading|lendo|a.go"},
      {"CoreSkill", {{"name", "strategy"}, {"input", "plan it"}}, "CoreSkill",
       {{"skill", "strategy"}, {"prompt", "plan it"}, {"framework", ""}}, "thinking|core-skill|strategy"},
  };
  for (const auto& c : cases) {
    auto mapped = specs().mapCall(c.name, c.params);
    // Both layers are checked before use: first that the name has a row, then that the mapping was
    // not stopped by a missing argument. Reading tool or args from a stopped call would be an
    // access to a value that is not there.
    ASSERT_TRUE(mapped && *mapped) << c.name;
    EXPECT_EQ((*mapped)->tool, c.tool) << c.name;
    EXPECT_EQ((*mapped)->args, c.args) << c.name;
    // Joining the three event fields lets one comparison cover them. Shell calls end in a bare "|"
    // because their detail is left empty at this point, as in "executing|executando|", while the
    // file tools put the path there.
    EXPECT_EQ((*mapped)->eventType + "|" + (*mapped)->eventMessage + "|" + (*mapped)->eventDetail, c.event) << c.name;
  }
}

// The count may come under "lines", "n", "count" or "limit", as a number or as text, and reaches
// the tool as a number named "lines". When nothing usable is sent the key is left out altogether,
// so that the arguments hold only the path.
TEST(ToolSpecs, TailCountRule) {
  // Empty text and a boolean are passed over for the next key: "" with limit 5 gives 5, and true
  // with n 2.5 gives 2.5, fraction kept. Text that is no number ends the search instead: "twenty"
  // with limit 5 gives no count at all. Negative text is converted like any other, "-3" to -3.
  const std::pair<Json, Json> cases[] = {
      {{{"path", "l"}, {"lines", 20}}, {{"path", "l"}, {"lines", 20}}},
      {{{"path", "l"}, {"n", "20"}}, {{"path", "l"}, {"lines", 20}}},
      {{{"path", "l"}, {"count", "-3"}}, {{"path", "l"}, {"lines", -3}}},
      {{{"path", "l"}, {"lines", "twenty"}, {"limit", 5}}, {{"path", "l"}}},
      {{{"path", "l"}, {"lines", ""}, {"limit", 5}}, {{"path", "l"}, {"lines", 5}}},
      {{{"path", "l"}, {"lines", true}, {"n", 2.5}}, {{"path", "l"}, {"lines", 2.5}}},
      {{{"file", "l"}}, {{"path", "l"}}},
  };
  for (const auto& [params, args] : cases) {
    auto mapped = specs().mapCall("tail", params);
    ASSERT_TRUE(mapped && *mapped) << params.dump();
    EXPECT_EQ((*mapped)->args, args) << params.dump();
  }
}

// The message belongs to the row and does not echo the spelling that was called: "Write" is
// answered with "write_file requires", "stat" with "Stat requires" and "agent" with "Task
// requires". The texts are compared in full, examples included, so a reworded one has to be
// changed here too.
TEST(ToolSpecs, RequiredArgumentsStopTheCallWithTheirText) {
  const std::pair<std::string, std::string> cases[] = {
      {"read_file",
       "read_file requires 'path' param. Example: {\"name\":\"read_file\",\"params\":{\"path\":\"/absolute/path\"}}"},
      {"Write",
       "write_file requires 'path' param. Example: "
       "{\"name\":\"write_file\",\"params\":{\"path\":\"/file\",\"content\":\"...\"}}"},
      {"create_file", "create requires 'path' param"},
      {"append", "append requires 'path' param"},
      {"stat", "Stat requires 'path' param"},
      {"agent", "Task requires 'type' param (explorer, analyzer, reviewer)"},
      {"core_skill", "CoreSkill requires 'skill' param (e.g. 'strategy', 'ppt/categories')"},
  };
  // The path given as a number, and no parameters at all, are both a missing path.
  for (const Json& params : {Json{{"path", 7}, {"content", "x"}}, Json()}) {
    // Each name runs with both parameter sets. The number 7 under "path" is not turned into the
    // text "7", and a null in place of the parameter object is accepted as an object without keys.
    for (const auto& [name, text] : cases) {
      auto mapped = specs().mapCall(name, params);
      ASSERT_TRUE(mapped.has_value()) << name;
      // The name is known, so the outer value is present and only the inner one holds an error.
      // Confusing the two would make a call that lacks an argument look like a call to an unknown
      // tool.
      ASSERT_FALSE(*mapped) << name;
      EXPECT_EQ(mapped->error().message, text) << name;
    }
  }
  // A child agent's type comes before its task.
  auto noTask = specs().mapCall("Subagent", Json{{"agent_type", "explorer"}});
  // "agent_type" is accepted for the type, so the check moves on to the next required argument and
  // reports the missing task. When both are missing, only the type is reported, as the "agent"
  // case above shows.
  ASSERT_TRUE(noTask && !*noTask);
  EXPECT_EQ(noTask->error().message, "Task requires 'task' param with the sub-task description");
  // A name without a row maps to nothing.
  EXPECT_FALSE(specs().mapCall("BashOutput", Json{{"pid", 1}}).has_value());
  // Two different reasons lead to the same empty answer: "BashOutput" is a form the table knows
  // but has no row, while "nope" is not in the table at all.
  EXPECT_FALSE(specs().mapCall("nope", Json::object()).has_value());
}

// Checks the answers the spec table gives from the name alone, when no tool object is asked. A
// name that is in neither set runs Alone, so forgetting a spelling costs speed but never lets two
// calls overlap.
TEST(ToolSpecs, BatchingWithoutTheRegistry) {
  const Names parallel = {"LS",       "ls",          "Read",       "read",       "Stat",         "stat",
                          "Tail",     "tail",        "Glob",       "glob",       "Grep",         "grep",
                          "Find",     "find",        "Task",       "Agent",      "agent",        "Subagent",
                          "subagent", "Sleep",       "TaskGet",    "TaskList",   "Explore",      "explore",
                          "WebFetch", "WebSearch",   "TodoWrite",  "read_file",  "BashOutput",   "TaskOutput",
                          "ToolSearch", "SendMessage", "ExitPlanMode", "NotebookRead", "EnterPlanMode"};
  // Here the spelling counts, not the tool behind it. "run" and "shell" reach Execute through the
  // dispatcher, yet they are not in this set and are checked below to run Alone; lower-case
  // "execute" is in it although it has no call row.
  const Names byCommand = {"Bash", "bash", "Execute", "execute", "Terminal", "terminal"};
  // A std::set silently merges equal entries, so a name typed twice above would go unnoticed. The
  // count shows that the list really holds 35 different names.
  EXPECT_EQ(parallel.size(), 35u);
  EXPECT_EQ(namesWhere([](auto n) { return specs().fallbackConcurrency(n) == Concurrency::Parallel; }), parallel);
  EXPECT_EQ(namesWhere([](auto n) { return specs().fallbackConcurrency(n) == Concurrency::ByCommand; }), byCommand);
  // The names recognised as shell calls and those whose concurrency depends on the command must
  // stay the same set. A name in just one of them would be judged by its command in one place and
  // not in the other.
  EXPECT_EQ(namesWhere([](auto n) { return specs().isShellCall(n); }), byCommand);
  for (auto n : {"AskUser", "DeliverPlan", "TaskCreate", "TaskUpdate", "run", "shell", "Write", "unknown"})
    EXPECT_EQ(specs().fallbackConcurrency(n), Concurrency::Alone) << n;
}

TEST(ToolSpecs, PlanAndAskPhasesCarryOutOnlyThePlanSafeNames) {
  const Names want = {"LS",       "Read",     "Stat",      "Tail",      "Find",       "Glob",        "Grep",
                      "Explore", "WebFetch", "TodoWrite", "WebSearch", "BashOutput", "DeliverPlan", "NotebookRead"};
  EXPECT_EQ(namesWhere([](auto n) { return specs().isPlanSafe(n); }), want);
}

// Spellings of one tool may age differently. "bash", "Execute" and "execute_command" are shortened
// as commands, while "Bash" and "execute" keep their whole text, so a new alias does not take over
// the form of its tool and has to be given one.
TEST(ToolSpecs, AgeingSummaryForms) {
  const std::map<AgeForm, Names> want = {
      {AgeForm::Read, {"Read", "read", "read_file", "smart_read"}},
      {AgeForm::Search, {"LS", "ls", "Find", "find", "Glob", "glob", "Grep", "grep"}},
      {AgeForm::Exec, {"bash", "Execute", "execute_command"}},
      {AgeForm::Web, {"WebFetch", "WebSearch", "web_fetch", "web_search"}},
  };
  for (const auto& [form, names] : want)
    EXPECT_EQ(namesWhere([form](auto n) { return specs().ageForm(n) == form; }), names);
  // The writing tools and the shell's other names keep their whole text.
  for (auto n : {"Write", "Edit", "Bash", "execute", "BatchWrite", ""}) EXPECT_EQ(specs().ageForm(n), AgeForm::Whole) << n;
}

// The signature, too, is chosen per spelling. "terminal" and "execute" are summed up as commands,
// but "run_command" falls back to Params, and so does "Find" although its calls run Glob.
TEST(ToolSpecs, RunSummarySignatures) {
  const std::map<Signature, Names> want = {
      {Signature::LS, {"LS", "ls"}},
      {Signature::Glob, {"Glob", "glob"}},
      {Signature::Grep, {"Grep", "grep"}},
      {Signature::Read, {"Read", "read", "read_file"}},
      {Signature::Write, {"Write", "write", "Create", "create", "write_file", "create_file"}},
      {Signature::Edit, {"Edit", "edit", "patch", "MultiEdit", "multi_edit"}},
      {Signature::Exec, {"Bash", "bash", "Execute", "execute", "Terminal", "terminal"}},
  };
  // Each signature is asked for separately, so a name that moves from one to another fails twice:
  // it is missing from its old set and surplus in the new one.
  for (const auto& [sig, names] : want)
    EXPECT_EQ(namesWhere([sig](auto n) { return specs().signature(n) == sig; }), names);
  for (auto n : {"Find", "find", "smart_read", "Append", "run_command", ""}) EXPECT_EQ(specs().signature(n), Signature::Params) << n;
}

// The reported event and the dispatcher keep separate name lists. "rm" and "remove" run Delete but
// give no Delete report, whereas "delete_file" has the report without being a name the dispatcher
// carries out.
TEST(ToolSpecs, SuccessEventsAndResultCaps) {
  const std::map<Report, Names> reports = {
      {Report::Search, {"LS", "ls", "Find", "find", "Glob", "glob", "Grep", "grep"}},
      {Report::Exec, {"Bash", "bash", "Execute", "execute"}},
      {Report::FileRead, {"Read", "read", "read_file"}},
      {Report::Edit, {"Edit", "edit", "patch", "MultiEdit", "multi_edit"}},
      {Report::Create, {"Write", "write", "write_file", "Create", "create", "create_file"}},
      {Report::Delete, {"Delete", "delete", "delete_file"}},
  };
  for (const auto& [report, names] : reports)
    EXPECT_EQ(namesWhere([report](auto n) { return specs().report(n) == report; }), names);

  // The cap goes with the spelling as well: "explore" has 0 but "explore_project" the default of
  // 32000, and "ls" has 16000 but "list" the default. An unknown name such as "nope" gets 32000
  // too.
  EXPECT_EQ(namesWhere([](auto n) { return specs().resultCap(n) == 0; }),
            (Names{"Read", "read", "smart_read", "read_file", "Explore", "explore"}));
  EXPECT_EQ(namesWhere([](auto n) { return specs().resultCap(n) == 16000; }),
            (Names{"LS", "ls", "Find", "find", "Glob", "glob", "Grep", "grep"}));
  for (auto n : {"explore_project", "list", "Execute", "WebFetch", "nope"}) EXPECT_EQ(specs().resultCap(n), 32000) << n;
}

TEST(ToolSpecs, FailedCallDomainSources) {
  // Turns a wanted source into the set of names that have it. The capture by value gives the inner
  // predicate its own copy of the enumerator.
  auto source = [](DomainSource want) {
    return namesWhere([want](auto n) { return specs().domainSource(n) == want; });
  };
  EXPECT_EQ(source(DomainSource::Command), (Names{"cmd", "run", "Bash", "bash", "shell", "Execute", "Terminal",
                                                  "terminal", "run_command", "execute_command"}));
  EXPECT_EQ(source(DomainSource::Url), (Names{"WebFetch", "fetch_url", "web_fetch"}));
  // The second argument of domainSource is an optional output: it receives a pointer to the list
  // of parameter keys that hold the command or the address. The pointer is only borrowed, and
  // nothing here frees it.
  const std::vector<std::string_view>* keys = nullptr;
  specs().domainSource("shell", &keys);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(*keys, (std::vector<std::string_view>{"command", "cmd", "script"}));
  // keys still points to the shell's list from the call before. A lookup that failed to set it
  // would leave that list in place, and the comparison below would show "command" where "url" is
  // expected.
  specs().domainSource("fetch_url", &keys);
  EXPECT_EQ(*keys, (std::vector<std::string_view>{"url", "link", "href"}));
}

// No name is in both sets. The deferred set is also narrower than the deferrable trait: Sleep and
// the tools from TaskCreate to TaskOutput carry the trait in the registry table but are not in the
// set, so neither can be worked out from the other.
TEST(ToolSpecs, CoreAndDeferredNames) {
  EXPECT_EQ(namesWhere([](auto n) { return specs().isCoreTool(n); }),
            (Names{"Read", "Write", "Create", "Edit", "MultiEdit", "Execute", "Glob", "Grep", "LS", "Find", "Explore",
                   "TodoWrite", "DeliverPlan", "AskUser", "ToolSearch"}));
  EXPECT_EQ(namesWhere([](auto n) { return IsDeferredTool(n); }),
            (Names{"Stat", "Move", "Copy", "Delete", "Mkdir", "Tail", "BatchWrite", "BashOutput", "KillProcess",
                   "WebSearch", "WebFetch", "NotebookRead", "NotebookWrite", "NotebookEdit", "GenerateImage", "Append"}));
}

TEST(ToolSpecs, FirewallClassificationOfEachName) {
  // name → action and the target keys tried in order ("=" a fixed target).
  const std::map<std::string, std::string> want = {
      {"Read", "read path,file_path,file"},        {"NotebookRead", "read path,file_path,file"},
      {"Grep", "read path,directory"},             {"LS", "read path,pattern,directory"},
      {"Glob", "read path,pattern,directory"},     {"Find", "read path,pattern,directory"},
      {"Stat", "read path,pattern,directory"},     {"Tail", "read path,pattern,directory"},
      {"Explore", "read path,pattern,directory"},  {"Write", "write path,file_path,file"},
      {"Create", "write path,file_path,file"},     {"Edit", "write path,file_path,file"},
      {"MultiEdit", "write path,file_path,file"},  {"NotebookEdit", "write path,file_path,file"},
      {"TodoWrite", "write =todo"},                {"WebFetch", "network url,query"},
      {"WebSearch", "network url,query"},          {"Execute", "command command,cmd;program"},
      {"Bash", "command command,cmd;program"},     {"bash", "command command,cmd;program"},
      {"Terminal", "command command,cmd;program"}, {"execute_command", "command command,cmd;program"},
  };
  // Keeps the keys in the order of the list, so swapping two of them changes the text and fails
  // the test. That matters because the keys are tried one after the other, and the first match
  // decides what is judged.
  auto join = [](const std::vector<std::string_view>& keys) {
    std::string out;
    for (auto k : keys) out += (out.empty() ? "" : ",") + std::string(k);
    return out;
  };
  std::map<std::string, std::string> got;
  for (auto n : specs().forms()) {
    const Classification* c = specs().classification(n);
    if (c == nullptr) continue;
    std::string text = c->command ? "command" : std::string(c->action);
    if (c->command) {
      // The text above shows "command" in place of the action for these entries, which would hide
      // a wrong action. It is therefore checked by itself.
      EXPECT_EQ(c->action, "execute") << n;
    }
    text += " " + (c->fixedTarget.empty() ? join(c->targetKeys) : "=" + std::string(c->fixedTarget));
    if (!c->thenKeys.empty()) text += ";" + join(c->thenKeys);
    got[std::string(n)] = text;
  }
  EXPECT_EQ(got, want);
}

TEST(ToolSpecs, RegistryTableTraitsAndDescriptions) {
  // Name, IsConcurrencySafe, IsReadOnly, IsDestructive (Y, N, "-" absent, C by command),
  // ShouldDefer, and the tool's own description, in registration order.
  struct Row {
    // The three fields are compared by position with the table's entries. A new tool needs its row
    // at the place where it is registered, not at the end of the list.
    const char* name;
    const char* traits;
    const char* description;
  };
  const Row rows[] = {
      {"Read", "YYN-", "Lê arquivo com suporte a paginação (offset/limit em linhas)"},
      {"Create", "NN--", "Cria um novo arquivo com o conteúdo especificado (usa Write internamente)"},
      {"Write", "NN--", "Escreve arquivo atomicamente (tmp + rename). Suporta expected_hash para evitar race conditions."},
      {"Append", "NN-Y", "Adiciona conteúdo ao final de arquivo existente (cria se não existir)"},
      {"Edit", "NN--", "Edita um arquivo substituindo texto"},
      {"MultiEdit", "NN--", "Faz múltiplas substituições em um arquivo em uma única operação"},
      {"Stat", "YY-Y", "Retorna informações sobre arquivo (tamanho, permissões, tipo, hash opcional)"},
      {"Move", "NN-Y", "Move ou renomeia arquivo/diretório"},
      {"Copy", "NN-Y", "Copia arquivo ou diretório"},
      {"Delete", "NNYY", "Remove arquivo ou diretório (requer confirm=true para diretórios)"},
      {"Mkdir", "NN-Y", "Cria diretório (cria pais automaticamente)"},
      {"Tail", "YY-Y", "Lê últimas N linhas de um arquivo (para logs)"},
      {"BatchWrite", "NN-Y", "Cria múltiplos arquivos atomicamente em uma única operação"},
      {"Execute", "CC--", "Executa comando (suporta program+args nativo, shell fallback, background, sessão)"},
      {"BashOutput", "YY-Y", "Lê output de processo background. Suporta filter (regex) para filtrar linhas."},
      {"KillProcess", "NNYY", "Mata um processo pelo PID"},
      {"LS", "YY--", "Lista diretório com informações úteis"},
      {"Grep", "YY--", "Busca padrão em arquivos (usa ripgrep). Suporta context, type filter, glob, multiline"},
      {"Glob", "YY--", "Busca arquivos por padrão (ex: **/*.go, src/**/*.ts)"},
      {"Find", "YY--", "Encontra arquivos por nome (alias para Glob)"},
      {"Explore", "YY--",
       "Explores a project directory: walks filesystem, builds tree with file counts per directory, identifies and "
       "reads key files (README, go.mod, etc). Returns structured overview. Use instead of multiple LS/Glob/Read "
       "calls."},
      {"WebSearch", "YY-Y", "Search the web. Uses Tavily/Brave via gateway (primary) with DuckDuckGo fallback."},
      {"WebFetch", "YY-Y",
       "Baixa conteúdo de URL. Suporta 'prompt' para instrução de extração e 'selector' para CSS selectors."},
      {"NotebookRead", "YY-Y", "Lê notebook Jupyter (.ipynb) e retorna conteúdo formatado com cells numeradas e outputs"},
      {"NotebookWrite", "NN-Y", "Cria notebook Jupyter (.ipynb) com cells definidas"},
      {"NotebookEdit", "NN-Y", "Edita cell individual de notebook Jupyter (.ipynb): replace, insert ou delete"},
      {"TodoWrite", "YN--", "Gerencia lista de tarefas para manter contexto em tarefas longas"},
      {"GenerateImage", "NN-Y", "Gera imagens a partir de descrição usando Nano Banana Pro"},
      {"ToolSearch", "YY--",
       "Search for available tools by name or keyword. Use 'select:Name' for exact match or keywords for search."},
      {"Sleep", "YY-Y", "Pause execution for a specified number of seconds (max 300)."},
      {"TaskCreate", "YN-Y", "Create a new task to track progress."},
      {"TaskUpdate", "Y--Y", "Update a task's status, subject, or owner."},
      {"TaskGet", "YY-Y", "Get details of a specific task."},
      {"TaskList", "YY-Y", "List all tasks."},
      {"TaskStop", "---Y", "Stop/cancel a running task."},
      {"TaskOutput", "-Y-Y", "Get the output of a completed task."},
      {"EnterPlanMode", "YY-Y",
       "Switch to plan mode. In plan mode only read-only tools are available. Use to analyze before making changes."},
      {"ExitPlanMode", "YY-Y", "Exit plan mode and return to execution mode where all tools are available."},
      {"EnterWorktree", "NN-Y", "Create an isolated git worktree for safe parallel work. Changes are on a separate branch."},
      {"ExitWorktree", "---Y", "Exit and clean up a git worktree session."},
      {"SendMessage", "YN-Y", "Send a message to another agent or teammate. Use '*' to broadcast to all."},
  };
  // The last case stands for a trait the tool does not state, which is kept apart from a plain No:
  // TaskStop leaves all three answers open, while Move says No to the first two.
  auto letter = [](Answer a) { return a == Answer::Yes ? 'Y' : a == Answer::No ? 'N' : a == Answer::ByCommand ? 'C' : '-'; };
  std::vector<std::string> registryNames;
  // Names the engine answers itself have to be left out here, or their entries would shift the
  // positions and each later row would be compared with the wrong tool.
  for (const auto& e : specs().entries())
    if (!e.spec.engineHandled) registryNames.push_back(std::string(e.spec.name));
  // Has to be an assertion that ends the test: the loop indexes registryNames by row number and
  // would read past its end if the table held fewer tools than there are rows.
  ASSERT_EQ(registryNames.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(registryNames[i], r.name);
    const ToolSpec* s = specs().byName(r.name);
    ASSERT_NE(s, nullptr) << r.name;
    // Four letters in the order of the row. Execute gives "CC--": concurrency and read-only depend
    // on the command, destructive is not stated, and it is not deferrable. Delete gives "NNYY".
    std::string traits{letter(s->traits.concurrent), letter(s->traits.readOnly), letter(s->traits.destructive),
                       s->traits.deferrable ? 'Y' : '-'};
    EXPECT_EQ(traits, r.traits) << r.name;
    EXPECT_EQ(s->description, r.description) << r.name;
  }
  // The names the engine answers itself have ToolSpec records but no registry entry.
  for (auto n : {"Task", "AskUser", "DeliverPlan", "CoreSkill"}) {
    // byName finds these records like any other, so code that wants only tools with a registry
    // entry must look at engineHandled too.
    const ToolSpec* s = specs().byName(n);
    ASSERT_NE(s, nullptr) << n;
    EXPECT_TRUE(s->engineHandled) << n;
  }
}

TEST(ToolSpecs, OnlyReadAndExploreSkipTheOutputLimiter) {
  // byName matches only a spec's own name, not its other forms, which is why "read" and "explore"
  // are absent although they belong to the same two specs. The null check is needed because
  // namesWhere also passes such forms and names the table does not know.
  EXPECT_EQ(namesWhere([](auto n) {
              const ToolSpec* s = specs().byName(n);
              return s != nullptr && !s->limited;
            }),
            (Names{"Read", "Explore"}));
}

// A form may belong to one spec only, since a second owner would leave it open which tool a call
// reaches. The refusal is kept in the table as an error for the caller to read, and the spec is
// dropped whole: Beta is not found even under its own, free name.
TEST(SpecTable, ANameTakenTwiceIsRefused) {
  SpecTable table;
  table.add(ToolSpec{.name = "Alpha", .forms = {{"alpha", use::kCall}}});
  EXPECT_FALSE(table.error());
  table.add(ToolSpec{.name = "Beta", .forms = {{"alpha", use::kCall}}});
  ASSERT_TRUE(table.error());
  EXPECT_EQ(table.error()->message, "tool name \"alpha\" of Beta is already a name of Alpha");
  EXPECT_EQ(table.entries().size(), 1u) << "nothing of the refused spec is kept";
  EXPECT_EQ(table.form("alpha").spec->name, "Alpha");
  EXPECT_EQ(table.byName("Beta"), nullptr);

  // The rule holds inside one spec as well, even when the two entries carry different uses. The
  // first has no use at all and still claims the name, so the uses of a form have to be combined
  // in a single entry.
  SpecTable twice;
  twice.add(ToolSpec{.name = "Gamma", .forms = {{"g", 0}, {"g", use::kCap}}});
  ASSERT_TRUE(twice.error());
  EXPECT_EQ(twice.error()->message, "tool name \"g\" of Gamma is already a name of Gamma");

  SpecTable nameless;
  nameless.add(ToolSpec{.name = ""});
  ASSERT_TRUE(nameless.error());
  EXPECT_EQ(nameless.error()->message, "a tool spec without a name");
}

// An option goes on as sent, so nothing that must be mapped, resolved or judged may be one.
TEST(SpecTable, AnOptionThatNamesAPlaceOrAMappedKeyIsRefused) {
  // The tool that the last refused case calls. Its "pattern" argument also accepts the key "glob",
  // which is what makes an option of that name clash.
  const ToolSpec glob{.name = "Seek",
                      .call = {.step = CallStep::Registry,
                               .params = {{.target = "pattern", .keys = {"pattern", "glob"}},
                                          {.target = "path", .keys = {"path", "folder"}}}},
                      .paths = {{"path", "read"}}};
  // Builds a spec in which each rule has something to catch: "q" is an alternative key of an
  // argument, "scope" is a classification key, and "extra" is a path without being an argument.
  // Only the options and the called tool vary. The keys are held as string_view, so their text
  // must outlive the table, as literals do.
  auto row = [](std::string_view name, std::vector<std::string_view> options, std::string_view tool = {}) {
    return ToolSpec{.name = name,
                    .forms = {{name, use::kCall}},
                    .call = {.step = CallStep::Registry,
                             .tool = tool,
                             .params = {{.target = "query", .keys = {"query", "q"}},
                                        {.target = "where", .keys = {"where"}}},
                             .options = std::move(options)},
                    .classification = Classification{.action = "read", .targetKeys = {"scope"}},
                    .paths = {{"where", "read"}, {"extra", "read"}}};
  };
  // "dir", "cwd" and "env" appear nowhere in the spec and are refused by name alone, whatever the
  // tool. "glob" is refused only because the row calls Seek; the spec's own arguments do not use
  // it.
  const std::pair<ToolSpec, std::string> refused[] = {
      {row("T", {"q"}), "option \"q\" of T is a key of its mapped arguments"},
      {row("T", {"query"}), "option \"query\" of T is a key of its mapped arguments"},
      {row("T", {"extra"}), "option \"extra\" of T is one of its paths"},
      {row("T", {"scope"}), "option \"scope\" of T is what the firewall judges it by"},
      {row("T", {"dir"}), "option \"dir\" of T names a place, a command or an environment"},
      {row("T", {"cwd"}), "option \"cwd\" of T names a place, a command or an environment"},
      {row("T", {"env"}), "option \"env\" of T names a place, a command or an environment"},
      {row("T", {"_workspace_root"}), "option \"_workspace_root\" of T is the registry's own or empty"},
      {row("T", {"max", "max"}), "option \"max\" of T is listed twice"},
      // A row that calls another tool keeps to that tool's keys as well.
      {row("T", {"glob"}, "Seek"), "option \"glob\" of T is a key of its mapped arguments"},
  };
  for (const auto& [spec, message] : refused) {
    SpecTable table;
    // Seek is added before T, so its keys are known when the last case is checked. A fresh table
    // for each case keeps one refusal from showing up as the error of the next.
    table.add(glob);
    table.add(spec);
    ASSERT_TRUE(table.error()) << message;
    EXPECT_EQ(table.error()->message, message);
    EXPECT_EQ(table.byName("T"), nullptr);
  }
  SpecTable fine;
  fine.add(glob);
  fine.add(row("T", {"max", "case_insensitive"}, "Seek"));
  // The message is read only when the check fails, because gtest evaluates the streamed part only
  // then. On success there is no error to look into.
  EXPECT_FALSE(fine.error()) << fine.error()->message;
  auto mapped = fine.mapCall("T", {{"q", "x"}, {"max", 3}, {"case_insensitive", nullptr}, {"glob", "*"}, {"dir", "/"}});
  ASSERT_TRUE(mapped && *mapped);
  // "q" arrives as "query", the unsent "where" becomes empty text, and "max" passes unchanged. The
  // null "case_insensitive" is dropped, and so are "glob" and "dir", which the row declares
  // neither as argument nor as option.
  EXPECT_EQ((*mapped)->args, (Json{{"query", "x"}, {"where", ""}, {"max", 3}}));
}

// An empty table must answer each question without failing, and with the cautious choice: run
// alone, not allowed while planning, no special report. "Read" is asked for as well, to show that
// the answers come from the added specs and not from names built into the lookups.
TEST(SpecTable, UnknownNamesGetTheDefaults) {
  SpecTable empty;
  for (auto n : {"", "Read", "x"}) {
    EXPECT_EQ(empty.form(n).spec, nullptr);
    EXPECT_EQ(empty.callRow(n), nullptr);
    EXPECT_EQ(empty.classification(n), nullptr);
    EXPECT_EQ(empty.fallbackConcurrency(n), Concurrency::Alone);
    EXPECT_EQ(empty.resultCap(n), 32000);
    EXPECT_EQ(empty.report(n), Report::None);
    EXPECT_FALSE(empty.isPlanSafe(n));
    EXPECT_FALSE(empty.isDeferredTool(n));
  }
}

}  // namespace
}  // namespace solvaren::tools
