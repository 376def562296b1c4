/*
 * Turns short parameter tables into the JSON Schema objects that describe the tools to the model.
 * Each entry is built inside out: rows of Param become a property map in properties, object wraps
 * that map with its required names, and schema joins the result to a name and a description.
 * toolSchemas appends the entries one by one, and the order of those calls is the order of the
 * list. Limits and conditions written in a description are not enforced here, so the code that
 * runs a tool has to check its own arguments.
 */
#include "tools/schema.h"

#include <initializer_list>

namespace solvaren::tools {

namespace {

using util::Json;

// One row of a parameter table, written as a brace list. The pointers are not copied here, so they
// must outlive the building of the schema; string literals do.
struct Param {
  const char* name;
  const char* type;
  const char* description;
  // Null means the row has no element schema, and properties then leaves the "items" key out. Rows
  // of three values therefore suit scalars, and a fourth value is given for arrays.
  Json items = nullptr;  // element schema of an array
};

// Starts from an empty object rather than a null value, so a tool without parameters still gets
// "properties": {}. Names must be unique within one table: a second row of the same name would
// replace the first.
Json properties(std::initializer_list<Param> params) {
  Json props = Json::object();
  for (const auto& p : params) {
    Json s = Json::object();
    s["type"] = p.type;
    s["description"] = p.description;
    // Elements of an initializer list are const, so the element schema is copied here and cannot
    // be moved out.
    if (!p.items.is_null()) s["items"] = p.items;
    props[p.name] = std::move(s);
  }
  return props;
}

// A top-level (or element) object schema; "required" only when something is required.
Json object(std::initializer_list<Param> params, std::initializer_list<const char*> required = {}) {
  // A row {"path", "string", "..."} with required {"path"} gives type "object", a "path" entry
  // under "properties" and "required": ["path"]. The required names are not compared with the
  // rows, so renaming a parameter means changing it in both lists.
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = properties(params);
  // With no required names the key is left out altogether instead of being written as an empty
  // array.
  if (required.size() > 0) {
    Json req = Json::array();
    for (const char* r : required) req.push_back(r);
    s["required"] = std::move(req);
  }
  return s;
}

// Takes the parameters by value and moves them on, so the temporary built by object reaches the
// ToolSchema without a deep copy.
ToolSchema schema(const char* name, const char* description, Json parameters) {
  return ToolSchema{name, description, std::move(parameters)};
}

// Element schema of MultiEdit's "edits" array. Both texts are required, so a deletion is written
// as an empty new_str and not by leaving the key out.
Json editElement() {
  Json e = object({{"old_str", "string", "Exact text to find"}, {"new_str", "string", "Replacement text"}},
                  {"old_str", "new_str"});
  // Closes the element to other keys. The replace_all and line_hint options of Edit are thus not
  // part of a MultiEdit element, and offering them there means adding rows above.
  e["additionalProperties"] = false;
  return e;
}

// Element schema of NotebookWrite's "cells" array. Unlike the edit element it does not forbid
// further keys, and the two cell types are named in the description without an enum, so another
// string still fits the schema.
Json cellElement() {
  return object({{"type", "string", "Cell type: code or markdown"}, {"source", "string", "Cell content"}},
                {"type", "source"});
}

}  // namespace

// Takes no arguments, so the list is the same in every mode of the program: a tool meant for plan
// mode alone is listed too, and its description has to say so.
std::vector<ToolSchema> toolSchemas() {
  std::vector<ToolSchema> list;
  // Only reserves room. Nothing compares the final length with kSchemaCount, so a tool added or
  // removed below needs the constant changed by hand to keep the stated count true.
  list.reserve(kSchemaCount);

  // File tools.
  list.push_back(schema("Read",
                        "Read a file's contents. Returns the lines as plain text (no line numbers). Supports offset/limit for "
                        "large files.",
                        object({{"path", "string", "Absolute file path to read"},
                                {"offset", "integer", "Number of lines to skip before reading (default 0)"},
                                {"limit", "integer", "Maximum number of lines to read"}},
                               {"path"})));
  // Write and Create have the same two required keys, path and content, so a call fitting one
  // schema fits the other. A change to the parameters of one belongs in both for the alias to
  // hold.
  list.push_back(schema("Write",
                        "Write content to a file atomically (tmp + rename). Creates parent directories if needed.",
                        object({{"path", "string", "Absolute file path to write"},
                                {"content", "string", "Full file content to write"}},
                               {"path", "content"})));
  list.push_back(schema("Create", "Create a new file with content. Alias for Write.",
                        object({{"path", "string", "Absolute file path to create"}, {"content", "string", "File content"}},
                               {"path", "content"})));
  // The three required keys describe a single replacement. replace_all and line_hint matter when
  // old_str occurs more than once: the first asks for every occurrence, the second points at one
  // of them.
  list.push_back(schema(
      "Edit", "Edit a file by replacing a specific string with new content. Use old_str to match existing text.",
      object({{"path", "string", "Absolute file path"},
              {"old_str", "string", "Exact text to find and replace"},
              {"new_str", "string", "Replacement text"},
              {"replace_all", "boolean", "Replace all occurrences (default false)"},
              {"line_hint", "integer", "Approximate line number to disambiguate multiple matches"}},
             {"path", "old_str", "new_str"})));
  // The path is given once for the whole call, and the element schema becomes "items" of the
  // array, which tells the model the shape of each edit.
  list.push_back(schema("MultiEdit",
                        "Apply multiple edits to a single file in one call. Each edit has old_str and new_str.",
                        object({{"path", "string", "Absolute file path"},
                                {"edits", "array", "Array of {old_str, new_str} edit objects", editElement()}},
                               {"path", "edits"})));

  // Search tools.
  list.push_back(schema("Glob",
                        "Find files matching a glob pattern (e.g. '**/*.go', 'src/**/*.ts'). Returns matching paths.",
                        object({{"pattern", "string", "Glob pattern to match"},
                                {"path", "string", "Directory to search in (default: current directory)"}},
                               {"pattern"})));
  // The pattern here is a regular expression while Glob and Find take file name patterns; the key
  // is called "pattern" in all three, so the descriptions carry the difference.
  list.push_back(schema("Grep", "Search file contents using regex pattern. Returns matching lines with context.",
                        object({{"pattern", "string", "Regex pattern to search for"},
                                {"path", "string", "File or directory to search in"}},
                               {"pattern"})));
  list.push_back(schema("LS", "List directory contents with file sizes and types.",
                        object({{"path", "string", "Directory to list (default: current directory)"}})));
  // Keeps the parameter names of Glob, pattern and path, with pattern alone required, as the alias
  // in its description implies.
  list.push_back(schema("Find", "Find files by name pattern. Alias for Glob.",
                        object({{"pattern", "string", "File name pattern"}, {"path", "string", "Directory to search in"}},
                               {"pattern"})));
  // ExploreTool also reads "dir", "directory" and "_workspace_root" when "path" is absent or
  // empty. Those keys are not shown to the model, and the current directory is the last choice
  // after them.
  list.push_back(schema(
      "Explore",
      "Explore a directory: tree structure, key files, and summary. Good for understanding project layout.",
      object({{"path", "string", "Directory to explore (default: current directory)"}})));

  // Shell.
  list.push_back(schema("Execute", "Run a shell command.",
                        object({{"command", "string", "Shell command string"},
                                {"program", "string", "Program to run (preferred — no shell parsing)"},
                                {"args", "array", "Arguments for program", Json{{"type", "string"}}},
                                {"cwd", "string", "Working directory"},
                                {"background", "boolean", "Run in background"},
                                {"timeout", "integer", "Timeout in seconds"}})));

  // More file tools.
  list.push_back(schema("Append", "Append content to end of file. Creates file if it doesn't exist.",
                        object({{"path", "string", "Absolute file path"}, {"content", "string", "Content to append"}},
                               {"path", "content"})));
  // The need for confirm depends on whether the path is a directory, which a plain required list
  // cannot express. It is therefore optional in the schema and the condition stands in the text.
  list.push_back(schema("Delete", "Delete a file or directory. Requires confirm=true for directories.",
                        object({{"path", "string", "Path to delete"},
                                {"confirm", "boolean", "Must be true for directory deletion"}},
                               {"path"})));
  list.push_back(schema("Move", "Move or rename a file/directory.",
                        object({{"src", "string", "Source path"}, {"dst", "string", "Destination path"}}, {"src", "dst"})));
  list.push_back(schema("Copy", "Copy a file or directory.",
                        object({{"src", "string", "Source path"}, {"dst", "string", "Destination path"}}, {"src", "dst"})));
  list.push_back(schema("Mkdir", "Create a directory (creates parents automatically).",
                        object({{"path", "string", "Directory path to create"}}, {"path"})));
  list.push_back(schema("Stat", "Get file info: size, permissions, type, and optional hash.",
                        object({{"path", "string", "File path"}}, {"path"})));
  // The default of 50 is told in the description only; no "default" key is written, so the number
  // must be kept in step with the tool by hand.
  list.push_back(schema("Tail", "Read last N lines of a file. Good for logs.",
                        object({{"path", "string", "File path"}, {"lines", "integer", "Number of lines (default 50)"}},
                               {"path"})));

  // Web.
  list.push_back(schema("WebSearch", "Search the web using DuckDuckGo. Returns search results.",
                        object({{"query", "string", "Search query"}}, {"query"})));
  list.push_back(schema("WebFetch", "Fetch a URL and return its content. Supports CSS selector for extraction.",
                        object({{"url", "string", "URL to fetch"},
                                {"selector", "string", "CSS selector to extract specific content"}},
                               {"url"})));

  // Processes.
  list.push_back(schema(
      "BashOutput", "Read output from a background command started with Execute(background=true).",
      object({{"pid", "integer", "Process ID"}, {"filter", "string", "Regex filter for output lines"}}, {"pid"})));
  // Takes the same integer pid key as BashOutput, so a process number can be passed to either tool
  // unchanged.
  list.push_back(schema("KillProcess", "Kill a process by PID.",
                        object({{"pid", "integer", "Process ID to kill"}}, {"pid"})));

  // Notebooks.
  list.push_back(schema("NotebookRead", "Read a Jupyter notebook (.ipynb) and return formatted content.",
                        object({{"path", "string", "Notebook file path"}}, {"path"})));
  // The kernel may be left out, but cells may not: a notebook without cells is asked for with an
  // empty array, which still satisfies the schema.
  list.push_back(schema("NotebookWrite", "Create a Jupyter notebook with defined cells.",
                        object({{"path", "string", "Notebook file path"},
                                {"cells", "array", "Array of cell objects with type and source", cellElement()},
                                {"kernel", "string", "Kernel language (e.g. python3)"}},
                               {"path", "cells"})));
  // Only what each of the three modes needs is required: the notebook, the cell and the mode.
  // cell_type and new_source stay optional because a delete has no use for them. Cell numbers
  // start at 0, so the third cell is number 2.
  list.push_back(schema("NotebookEdit", "Edit a single cell in a Jupyter notebook.",
                        object({{"path", "string", "Notebook file path"},
                                {"cell_number", "integer", "Cell number (0-based)"},
                                {"edit_mode", "string", "Edit mode: replace, insert, or delete"},
                                {"cell_type", "string", "Cell type: code or markdown"},
                                {"new_source", "string", "New cell content"}},
                               {"path", "cell_number", "edit_mode"})));

  // Agent and planning.
  list.push_back(schema("TodoWrite", "Manage task checklist. Actions: create, update, delete, clear, list.",
                        object({{"action", "string", "Action: create, update, delete, clear, list"},
                                {"subject", "string", "Task subject/title (for create)"},
                                {"description", "string", "Task description (for create)"},
                                {"id", "string", "Task ID (for update/delete)"},
                                {"status", "string", "Task status: pending, in_progress, completed (for update)"}})));
  // The agent types are listed in prose and not as an enum, so the schema accepts any string for
  // "type". A new type has to be named in both the tool description and the parameter description.
  list.push_back(schema("Task", "Delegate a sub-task to a specialized agent (explorer, analyzer, reviewer).",
                        object({{"type", "string", "Agent type: explorer, analyzer, reviewer"},
                                {"task", "string", "Task description for the sub-agent"}},
                               {"type", "task"})));
  list.push_back(schema(
      "AskUser",
      "Ask the user a question and wait for their response. Use when you need clarification or confirmation.",
      object({{"question", "string", "The question to ask the user"}}, {"question"})));
  list.push_back(schema("DeliverPlan", "Submit an execution plan for user review (only in plan mode).",
                        object({{"plan", "string", "The plan text in markdown format"}}, {"plan"})));
  // A single query string carries two forms, an exact "select:" lookup and keywords, so the
  // description of the parameter is where the model learns the syntax.
  list.push_back(schema(
      "ToolSearch", "Search for available tools by name or keyword. Use 'select:Name' for exact match.",
      object({{"query", "string", "Search query: 'select:ToolName' or keywords. Use '+term' for required match."},
              {"max_results", "integer", "Max results to return (default 5)"}},
             {"query"})));
  // "number" and not "integer", so fractions such as 0.5 fit. The maximum of 300 is part of the
  // description; no "maximum" key limits the value.
  list.push_back(schema("Sleep", "Pause execution for a specified number of seconds (max 300).",
                        object({{"seconds", "number", "Number of seconds to sleep"}}, {"seconds"})));
  list.push_back(schema("TaskCreate", "Create a new task to track progress.",
                        object({{"subject", "string", "Brief task title"},
                                {"description", "string", "What needs to be done"},
                                {"activeForm", "string", "Present continuous form for spinner (e.g. 'Running tests')"}},
                               {"subject"})));
  list.push_back(schema("TaskUpdate", "Update a task's status, subject, or owner.",
                        object({{"taskId", "string", "Task ID to update"},
                                {"status", "string", "New status: pending, in_progress, completed, deleted"},
                                {"subject", "string", "New subject"},
                                {"owner", "string", "New owner"}},
                               {"taskId"})));
  list.push_back(schema("TaskGet", "Get details of a specific task.",
                        object({{"taskId", "string", "Task ID"}}, {"taskId"})));
  // An empty table still yields a complete object schema with empty "properties", the same as for
  // the two plan mode switches below.
  list.push_back(schema("TaskList", "List all tasks.", object({})));
  list.push_back(schema("TaskStop", "Stop/cancel a running task.",
                        object({{"taskId", "string", "Task ID to stop"}}, {"taskId"})));
  list.push_back(schema("TaskOutput", "Get output of a completed task.",
                        object({{"taskId", "string", "Task ID"}}, {"taskId"})));
  list.push_back(schema("EnterPlanMode",
                        "Switch to plan mode. Only read-only tools available. Use to analyze before changes.",
                        object({})));
  list.push_back(schema("ExitPlanMode", "Exit plan mode. All tools become available again.", object({})));
  list.push_back(schema("EnterWorktree", "Create an isolated git worktree for safe parallel work.",
                        object({{"name", "string", "Worktree name (default: auto-generated)"}})));
  list.push_back(schema("ExitWorktree", "Exit and clean up a git worktree session.",
                        object({{"path", "string", "Path to the worktree to remove"}}, {"path"})));
  // The recipient and the text are required; the sender has a stated default and the summary is an
  // extra. "*" is an ordinary string to the schema and gets its broadcast meaning from the
  // description.
  list.push_back(schema("SendMessage", "Send a message to another agent/teammate. Use '*' to broadcast.",
                        object({{"to", "string", "Recipient name or '*' for broadcast"},
                                {"text", "string", "Message content"},
                                {"from", "string", "Sender name (default: main)"},
                                {"summary", "string", "Brief summary of the message"}},
                               {"to", "text"})));
  return list;
}

}  // namespace solvaren::tools
