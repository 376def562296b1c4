/*
 * Pins down the tool list that toolSchemas returns: the names and their order, the exact texts,
 * the JSON the schemas are written as, and that two calls share no data. The first test checks the
 * structure of each schema, and the second compares every schema with a row of the table in
 * expectedSchemas. That comparison leaves out array element schemas, so the third test checks
 * those in their serialized form. Rows and schemas are matched by position, so a tool added,
 * removed or moved in toolSchemas needs the same change in both the name list and the table.
 */
#include "tools/schema.h"

#include <gtest/gtest.h>

namespace solvaren::tools {
namespace {

TEST(SchemaTest, FortyTwoSchemasInOrder) {
  const std::vector<std::string> names = {
      "Read",          "Write",        "Create",        "Edit",         "MultiEdit",  "Glob",      "Grep",
      "LS",            "Find",         "Explore",       "Execute",      "Append",     "Delete",    "Move",
      "Copy",          "Mkdir",        "Stat",          "Tail",         "WebSearch",  "WebFetch",  "BashOutput",
      "KillProcess",   "NotebookRead", "NotebookWrite", "NotebookEdit", "TodoWrite",  "Task",      "AskUser",
      "DeliverPlan",   "ToolSearch",   "Sleep",         "TaskCreate",   "TaskUpdate", "TaskGet",   "TaskList",
      "TaskStop",      "TaskOutput",   "EnterPlanMode", "ExitPlanMode", "EnterWorktree", "ExitWorktree",
      "SendMessage"};
  auto list = toolSchemas();
  ASSERT_EQ(list.size(), names.size());
  size_t withRequired = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Name, names[i]);
    const auto& p = list[i].Parameters;
    EXPECT_EQ(p["type"], "object");
    ASSERT_TRUE(p["properties"].is_object());
    // A tool without mandatory parameters must leave this key out altogether; a key that is
    // present with an empty array fails.
    if (p.contains("required")) {
      ++withRequired;
      EXPECT_FALSE(p["required"].empty()) << names[i];
    }
    for (auto& [key, param] : p["properties"].items()) {
      EXPECT_TRUE(param.contains("type") && param.contains("description")) << names[i] << "." << key;
      // Both sides must be true or both false: an array parameter has to describe its elements
      // under items, and a parameter of another type must not have that key. Of the expected
      // parameters, edits, args and cells are the arrays.
      EXPECT_EQ(param.contains("items"), param["type"] == "array") << names[i] << "." << key;
    }
  }
  EXPECT_EQ(withRequired, 34u);
}

// The texts the model is offered, tool by tool, as the tools' documentation gives them: name,
// description, required parameters in order, and every parameter's type and description (an
// array's element schema is checked in WrittenFormSortsKeysAtEveryDepth). Four texts say what the
// tools do rather than what they were first described as, and are marked.
struct ParamText {
  // These point at string literals, which live as long as the program, so rows can be copied
  // freely and own no text.
  const char* name;
  const char* type;
  const char* description;
};
struct SchemaText {
  const char* name;
  const char* description;
  // Compared as an ordered list: Edit's path, old_str, new_str in another order would fail. Left
  // empty, it means the schema must have no required key.
  std::vector<const char*> required;
  // Order does not matter here, as parameters are looked up by name, but the names in a row must
  // differ for the count check to rule out extra parameters.
  std::vector<ParamText> params;
};

const std::vector<SchemaText>& expectedSchemas() {
  // Built on the first call and kept until the program ends, so the reference returned below stays
  // valid and later calls reuse the same rows. In a row, the braces hold name, description,
  // required names and parameters in that order; TaskList shows the shortest form, with both lists
  // empty.
  static const std::vector<SchemaText> table = {
      // Read answers with the lines alone and skips `offset` lines.
      {"Read",
       "Read a file's contents. Returns the lines as plain text (no line numbers). Supports offset/limit for large "
       "files.",
       {"path"},
       {{"path", "string", "Absolute file path to read"},
        {"offset", "integer", "Number of lines to skip before reading (default 0)"},
        {"limit", "integer", "Maximum number of lines to read"}}},
      {"Write",
       "Write content to a file atomically (tmp + rename). Creates parent directories if needed.",
       {"path", "content"},
       {{"path", "string", "Absolute file path to write"}, {"content", "string", "Full file content to write"}}},
      {"Create",
       "Create a new file with content. Alias for Write.",
       {"path", "content"},
       {{"path", "string", "Absolute file path to create"}, {"content", "string", "File content"}}},
      {"Edit",
       "Edit a file by replacing a specific string with new content. Use old_str to match existing text.",
       {"path", "old_str", "new_str"},
       {{"path", "string", "Absolute file path"},
        {"old_str", "string", "Exact text to find and replace"},
        {"new_str", "string", "Replacement text"},
        {"replace_all", "boolean", "Replace all occurrences (default false)"},
        {"line_hint", "integer", "Approximate line number to disambiguate multiple matches"}}},
      {"MultiEdit",
       "Apply multiple edits to a single file in one call. Each edit has old_str and new_str.",
       {"path", "edits"},
       {{"path", "string", "Absolute file path"}, {"edits", "array", "Array of {old_str, new_str} edit objects"}}},
      {"Glob",
       "Find files matching a glob pattern (e.g. '**/*.go', 'src/**/*.ts'). Returns matching paths.",
       {"pattern"},
       {{"pattern", "string", "Glob pattern to match"},
        {"path", "string", "Directory to search in (default: current directory)"}}},
      {"Grep",
       "Search file contents using regex pattern. Returns matching lines with context.",
       {"pattern"},
       {{"pattern", "string", "Regex pattern to search for"}, {"path", "string", "File or directory to search in"}}},
      {"LS",
       "List directory contents with file sizes and types.",
       {},
       {{"path", "string", "Directory to list (default: current directory)"}}},
      {"Find",
       "Find files by name pattern. Alias for Glob.",
       {"pattern"},
       {{"pattern", "string", "File name pattern"}, {"path", "string", "Directory to search in"}}},
      {"Explore",
       "Explore a directory: tree structure, key files, and summary. Good for understanding project layout.",
       {},
       {{"path", "string", "Directory to explore (default: current directory)"}}},
      // Execute's time limit is read in seconds.
      {"Execute",
       "Run a shell command.",
       {},
       {{"command", "string", "Shell command string"},
        {"program", "string", "Program to run (preferred — no shell parsing)"},
        {"args", "array", "Arguments for program"},
        {"cwd", "string", "Working directory"},
        {"background", "boolean", "Run in background"},
        {"timeout", "integer", "Timeout in seconds"}}},
      {"Append",
       "Append content to end of file. Creates file if it doesn't exist.",
       {"path", "content"},
       {{"path", "string", "Absolute file path"}, {"content", "string", "Content to append"}}},
      {"Delete",
       "Delete a file or directory. Requires confirm=true for directories.",
       {"path"},
       {{"path", "string", "Path to delete"}, {"confirm", "boolean", "Must be true for directory deletion"}}},
      {"Move",
       "Move or rename a file/directory.",
       {"src", "dst"},
       {{"src", "string", "Source path"}, {"dst", "string", "Destination path"}}},
      {"Copy",
       "Copy a file or directory.",
       {"src", "dst"},
       {{"src", "string", "Source path"}, {"dst", "string", "Destination path"}}},
      {"Mkdir",
       "Create a directory (creates parents automatically).",
       {"path"},
       {{"path", "string", "Directory path to create"}}},
      {"Stat",
       "Get file info: size, permissions, type, and optional hash.",
       {"path"},
       {{"path", "string", "File path"}}},
      // Tail's default is 50 lines.
      {"Tail",
       "Read last N lines of a file. Good for logs.",
       {"path"},
       {{"path", "string", "File path"}, {"lines", "integer", "Number of lines (default 50)"}}},
      {"WebSearch",
       "Search the web using DuckDuckGo. Returns search results.",
       {"query"},
       {{"query", "string", "Search query"}}},
      {"WebFetch",
       "Fetch a URL and return its content. Supports CSS selector for extraction.",
       {"url"},
       {{"url", "string", "URL to fetch"}, {"selector", "string", "CSS selector to extract specific content"}}},
      {"BashOutput",
       "Read output from a background command started with Execute(background=true).",
       {"pid"},
       {{"pid", "integer", "Process ID"}, {"filter", "string", "Regex filter for output lines"}}},
      {"KillProcess", "Kill a process by PID.", {"pid"}, {{"pid", "integer", "Process ID to kill"}}},
      {"NotebookRead",
       "Read a Jupyter notebook (.ipynb) and return formatted content.",
       {"path"},
       {{"path", "string", "Notebook file path"}}},
      {"NotebookWrite",
       "Create a Jupyter notebook with defined cells.",
       {"path", "cells"},
       {{"path", "string", "Notebook file path"},
        {"cells", "array", "Array of cell objects with type and source"},
        {"kernel", "string", "Kernel language (e.g. python3)"}}},
      // NotebookEdit numbers cells from 0.
      {"NotebookEdit",
       "Edit a single cell in a Jupyter notebook.",
       {"path", "cell_number", "edit_mode"},
       {{"path", "string", "Notebook file path"},
        {"cell_number", "integer", "Cell number (0-based)"},
        {"edit_mode", "string", "Edit mode: replace, insert, or delete"},
        {"cell_type", "string", "Cell type: code or markdown"},
        {"new_source", "string", "New cell content"}}},
      {"TodoWrite",
       "Manage task checklist. Actions: create, update, delete, clear, list.",
       {},
       {{"action", "string", "Action: create, update, delete, clear, list"},
        {"subject", "string", "Task subject/title (for create)"},
        {"description", "string", "Task description (for create)"},
        {"id", "string", "Task ID (for update/delete)"},
        {"status", "string", "Task status: pending, in_progress, completed (for update)"}}},
      {"Task",
       "Delegate a sub-task to a specialized agent (explorer, analyzer, reviewer).",
       {"type", "task"},
       {{"type", "string", "Agent type: explorer, analyzer, reviewer"},
        {"task", "string", "Task description for the sub-agent"}}},
      {"AskUser",
       "Ask the user a question and wait for their response. Use when you need clarification or confirmation.",
       {"question"},
       {{"question", "string", "The question to ask the user"}}},
      {"DeliverPlan",
       "Submit an execution plan for user review (only in plan mode).",
       {"plan"},
       {{"plan", "string", "The plan text in markdown format"}}},
      {"ToolSearch",
       "Search for available tools by name or keyword. Use 'select:Name' for exact match.",
       {"query"},
       {{"query", "string", "Search query: 'select:ToolName' or keywords. Use '+term' for required match."},
        {"max_results", "integer", "Max results to return (default 5)"}}},
      {"Sleep",
       "Pause execution for a specified number of seconds (max 300).",
       {"seconds"},
       {{"seconds", "number", "Number of seconds to sleep"}}},
      {"TaskCreate",
       "Create a new task to track progress.",
       {"subject"},
       {{"subject", "string", "Brief task title"},
        {"description", "string", "What needs to be done"},
        {"activeForm", "string", "Present continuous form for spinner (e.g. 'Running tests')"}}},
      {"TaskUpdate",
       "Update a task's status, subject, or owner.",
       {"taskId"},
       {{"taskId", "string", "Task ID to update"},
        {"status", "string", "New status: pending, in_progress, completed, deleted"},
        {"subject", "string", "New subject"},
        {"owner", "string", "New owner"}}},
      {"TaskGet", "Get details of a specific task.", {"taskId"}, {{"taskId", "string", "Task ID"}}},
      {"TaskList", "List all tasks.", {}, {}},
      {"TaskStop", "Stop/cancel a running task.", {"taskId"}, {{"taskId", "string", "Task ID to stop"}}},
      {"TaskOutput", "Get output of a completed task.", {"taskId"}, {{"taskId", "string", "Task ID"}}},
      {"EnterPlanMode", "Switch to plan mode. Only read-only tools available. Use to analyze before changes.", {}, {}},
      {"ExitPlanMode", "Exit plan mode. All tools become available again.", {}, {}},
      {"EnterWorktree",
       "Create an isolated git worktree for safe parallel work.",
       {},
       {{"name", "string", "Worktree name (default: auto-generated)"}}},
      {"ExitWorktree",
       "Exit and clean up a git worktree session.",
       {"path"},
       {{"path", "string", "Path to the worktree to remove"}}},
      {"SendMessage",
       "Send a message to another agent/teammate. Use '*' to broadcast.",
       {"to", "text"},
       {{"to", "string", "Recipient name or '*' for broadcast"},
        {"text", "string", "Message content"},
        {"from", "string", "Sender name (default: main)"},
        {"summary", "string", "Brief summary of the message"}}},
  };
  return table;
}

TEST(SchemaTest, EveryNameDescriptionAndParameterTextAsDocumented) {
  auto list = toolSchemas();
  const auto& want = expectedSchemas();
  // Both lists are indexed with the same i below, so a differing count has to end the test before
  // any access.
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    const auto& got = list[i];
    EXPECT_EQ(got.Name, w.name) << "row " << i + 1;
    EXPECT_EQ(got.Description, w.description) << w.name;
    // Turned into a JSON array so it can be compared whole with the schema's value; JSON arrays
    // are equal only when length, elements and order agree.
    util::Json required = util::Json::array();
    for (const char* r : w.required) required.push_back(r);
    if (w.required.empty()) {
      EXPECT_FALSE(got.Parameters.contains("required")) << w.name;
    } else {
      EXPECT_EQ(got.Parameters["required"], required) << w.name;
    }
    util::Json props = got.Parameters["properties"];
    // Equal counts, together with each expected name being found, leave no room for an
    // undocumented parameter. If Stat gained a second parameter, the sizes would be 2 and 1 and
    // the test would stop here.
    ASSERT_EQ(props.size(), w.params.size()) << w.name;
    for (const auto& p : w.params) {
      // Has to come before the lookup: props is not const, so indexing it with an unknown name
      // would add a null entry instead of failing.
      ASSERT_TRUE(props.contains(p.name)) << w.name << "." << p.name;
      util::Json param = props[p.name];
      // Works on a copy, so the schema keeps its items. Erasing does nothing for parameters that
      // lack the key; for edits, args and cells it leaves just type and description to compare.
      param.erase("items");
      // Compares the whole object, so an extra key such as a default or an enum fails as well as a
      // wrong text.
      EXPECT_EQ(param, (util::Json{{"type", p.type}, {"description", p.description}})) << w.name << "." << p.name;
    }
  }
}

// Compares the serialized text, so key order and spacing count as well as values. The tool's own
// level is written as name, description, input_schema; sorting applies from input_schema downward,
// where properties comes before required and type.
TEST(SchemaTest, WrittenFormSortsKeysAtEveryDepth) {
  auto list = toolSchemas();
  auto find = [&](std::string_view n) {
    for (auto& s : list)
      if (s.Name == n) return s;
    return ToolSchema{};
  };
  EXPECT_EQ(util::dumpJson(toJson(find("Stat"))),
            R"({"name":"Stat","description":"Get file info: size, permissions, type, and optional hash.",)"
            R"("input_schema":{"properties":{"path":{"description":"File path","type":"string"}},)"
            R"("required":["path"],"type":"object"}})");
  // With no parameters, properties is still written, as an empty object, while required is left
  // out.
  EXPECT_EQ(util::dumpJson(find("TaskList").Parameters), R"({"properties":{},"type":"object"})");
  // Sorting moves object keys, not array elements: new_str precedes old_str among the properties,
  // yet required keeps old_str first. The edit objects also refuse keys other than these two,
  // through additionalProperties.
  EXPECT_EQ(util::dumpJson(find("MultiEdit").Parameters["properties"]["edits"]["items"]),
            R"({"additionalProperties":false,"properties":{"new_str":{"description":"Replacement text","type":"string"},)"
            R"("old_str":{"description":"Exact text to find","type":"string"}},"required":["old_str","new_str"],)"
            R"("type":"object"})");
  // Cells carry no additionalProperties, so this schema allows keys besides type and source. Here
  // type is also the name of a property, so it appears once as a key inside properties and again
  // as the schema keyword.
  EXPECT_EQ(util::dumpJson(find("NotebookWrite").Parameters["properties"]["cells"]["items"]),
            R"({"properties":{"source":{"description":"Cell content","type":"string"},)"
            R"("type":{"description":"Cell type: code or markdown","type":"string"}},"required":["type","source"],)"
            R"("type":"object"})");
  auto exec = find("Execute").Parameters;
  EXPECT_EQ(exec["properties"].size(), 6u);
  // The schema offers both command and program and requires neither, so a call may give whichever
  // it uses.
  EXPECT_FALSE(exec.contains("required"));
  EXPECT_EQ(util::dumpJson(exec["properties"]["args"]["items"]), R"({"type":"string"})");
  // In JSON Schema, number admits fractions such as 0.5, while integer, used for pid and timeout,
  // does not.
  EXPECT_EQ(find("Sleep").Parameters["properties"]["seconds"]["type"], "number");
}

// Repeats the four texts marked in the table. Editing the schema and its table row together would
// satisfy the table test, but a changed unit, numbering base or default still fails here.
TEST(SchemaTest, TextsSayWhatTheToolsDo) {
  auto list = toolSchemas();
  // An unknown tool gives an empty string, which equals none of the texts expected below, so a
  // renamed tool shows up as a failed comparison.
  auto prop = [&](std::string_view tool, const char* param) {
    for (auto& s : list)
      if (s.Name == tool) return s.Parameters["properties"][param]["description"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(prop("Execute", "timeout"), "Timeout in seconds");
  EXPECT_EQ(prop("NotebookEdit", "cell_number"), "Cell number (0-based)");
  EXPECT_EQ(prop("Tail", "lines"), "Number of lines (default 50)");
  EXPECT_EQ(prop("Read", "offset"), "Number of lines to skip before reading (default 0)");
}

TEST(SchemaTest, CallsShareNoMaps) {
  auto a = toolSchemas();
  auto b = toolSchemas();
  // Changes the first result, then looks for the change in two places: b, made before it, would
  // show data shared between results, and the fresh call on the last line would show a change that
  // reached something toolSchemas keeps between calls.
  a[0].Parameters["properties"]["path"]["description"] = "changed";
  EXPECT_EQ(b[0].Parameters["properties"]["path"]["description"], "Absolute file path to read");
  EXPECT_EQ(toolSchemas()[0].Parameters, b[0].Parameters);
}

}  // namespace
}  // namespace solvaren::tools
