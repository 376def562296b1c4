/*
 * Turns a tool call as the model wrote it into one registry run and folds the outcome into a text
 * or an error. executeTool tries the name in a fixed order: the parse-error marker, Read, Execute,
 * the names the engine answers itself, the alias table, and last the registry's own names. A name
 * taken by an earlier step does not reach a later one, so moving a step can change which tool
 * runs. For table rows the arguments are mapped first, then the activity event is emitted, then
 * the tool runs; a call refused while mapping therefore shows no activity.
 */
#include "rationalizer/dispatch.h"

#include <array>
#include <charconv>
#include <initializer_list>

#include <fmt/format.h>

#include "agent/event_bus.h"
#include "rationalizer/read_dedup.h"
#include "rationalizer/shell_prechecks.h"
#include "tools/registry.h"
#include "util/lookup.h"

namespace solvaren::rationalizer {

namespace {

using Keys = std::initializer_list<std::string_view>;

using util::oneOf;

// Sets target from the first non-empty text of keys (empty when none) and returns it.
std::string put(util::Json& args, const ToolCall& call, const char* target, Keys keys) {
  // The key is written even when no text was found, so the tool sees an empty text and not a
  // missing key. Callers use the returned copy as the event's detail.
  std::string v = call.getParam(keys);
  args[target] = v;
  return v;
}

// Copies the key's value whatever its kind; a missing key becomes null when `always`.
void copyKey(util::Json& args, const ToolCall& call, const char* key, bool always) {
  // Params that are not an object count as holding no key, so `always` still yields null for them.
  if (call.Params.is_object()) {
    auto it = call.Params.find(key);
    if (it != call.Params.end()) {
      args[key] = *it;
      return;
    }
  }
  if (always) args[key] = nullptr;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The sign is cut off first because from_chars does not accept a leading '+': "+20" is parsed as
  // "20", and "-20" as "20" and negated at the end. A lone sign has no digits left and gives
  // nullopt.
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return std::nullopt;
  int64_t v = 0;
  auto digits = s.substr(start);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text has to be consumed: "20x" stops at the x, and a number too large for int64_t
  // sets ec, so both give nullopt.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

// Tail's count: the first of lines, n, count, limit holding a number or a non-empty text.
void putTailCount(util::Json& args, const ToolCall& call) {
  if (!call.Params.is_object()) return;
  // An empty text, a boolean or a null does not count, and the next key is tried:
  // {"lines":"","n":5} gives 5. When no key fits, args gets no "lines" at all.
  for (auto key : {"lines", "n", "count", "limit"}) {
    auto it = call.Params.find(key);
    if (it == call.Params.end()) continue;
    if (it->is_number()) {
      args["lines"] = *it;
      return;
    }
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      // A non-empty text ends the search even when it is no integer: {"lines":"abc","n":5} leaves
      // "lines" unset.
      if (auto v = parseDecimal(it->get_ref<const std::string&>())) args["lines"] = *v;
      return;
    }
  }
}

AliasedCall row(std::string tool, std::string type, std::string message) {
  AliasedCall a;
  a.tool = std::move(tool);
  a.eventType = std::move(type);
  a.eventMessage = std::move(message);
  return a;
}

}  // namespace

// Upper and lower case matter in these names: "task" is the checklist, while "Task" is a subagent.
bool isChecklistAlias(std::string_view n) { return oneOf(n, {"TodoWrite", "task", "todo"}); }
bool isSubagentAlias(std::string_view n) { return oneOf(n, {"Task", "Agent", "agent", "Subagent", "subagent"}); }
bool isCoreSkillAlias(std::string_view n) { return oneOf(n, {"CoreSkill", "core_skill"}); }
bool isReadAlias(std::string_view n) { return oneOf(n, {"read_file", "Read", "read"}); }

// The rows that require a path return early through withRequiredPath; the other rows fill one
// shared record and leave by the last return. Nothing is run or emitted here, so the caller can
// still refuse the call.
std::optional<util::Result<AliasedCall>> mapAliasedCall(const ToolCall& call) {
  const std::string& n = call.Name;

  // Rows whose path is required stop before any event.
  auto withRequiredPath = [&](AliasedCall a, const char* missing) -> util::Result<AliasedCall> {
    std::string path = call.getParam({"path", "file_path", "file"});
    if (path.empty()) return util::fail(missing);
    a.args["path"] = path;
    a.eventDetail = path;
    return a;
  };

  if (isReadAlias(n))
    return withRequiredPath(row("Read", "reading", "lendo"),
                            "read_file requires 'path' param. Example: "
                            "{\"name\":\"read_file\",\"params\":{\"path\":\"/absolute/path\"}}");
  if (oneOf(n, {"append_file", "Append", "append"})) {
    auto a = withRequiredPath(row("Append", "writing", "append"), "append requires 'path' param");
    // Content is added only to a row that got its path, since an error holds no args to write to.
    // Missing content goes on as empty text.
    if (a) put(a->args, call, "content", {"content", "text"});
    return a;
  }
  if (oneOf(n, {"write_file", "Write", "write"})) {
    auto a = withRequiredPath(row("Write", "writing", "escrevendo"),
                              "write_file requires 'path' param. Example: "
                              "{\"name\":\"write_file\",\"params\":{\"path\":\"/file\",\"content\":\"...\"}}");
    if (a) put(a->args, call, "content", {"content", "text"});
    return a;
  }
  if (oneOf(n, {"create_file", "Create", "create"})) {
    auto a = withRequiredPath(row("Create", "writing", "criando"), "create requires 'path' param");
    if (a) put(a->args, call, "content", {"content", "text"});
    return a;
  }
  if (oneOf(n, {"file_info", "Stat", "stat"})) return withRequiredPath(row("Stat", "searching", "stat"), "Stat requires 'path' param");

  // From here on a missing parameter does not stop the row. LS and Explore fall back to "."; other
  // text parameters go on empty, and the tool has to deal with them.
  AliasedCall a;
  if (oneOf(n, {"list_files", "LS", "ls", "list"})) {
    a = row("LS", "searching", "listando");
    std::string path = call.getParam({"path", "directory_path", "dir", "folder"});
    if (path.empty()) path = ".";
    a.args["path"] = path;
    a.eventDetail = path;
  } else if (oneOf(n, {"search_files", "Grep", "grep", "search"})) {
    a = row("Grep", "searching", "buscando");
    a.eventDetail = put(a.args, call, "pattern", {"pattern", "query", "search"});
    put(a.args, call, "path", {"path", "dir", "folder"});
  } else if (oneOf(n, {"web_search", "WebSearch"})) {
    a = row("WebSearch", "searching", "buscando web");
    a.eventDetail = put(a.args, call, "query", {"query", "q", "search", "search_query"});
  } else if (oneOf(n, {"fetch_url", "web_fetch", "WebFetch"})) {
    a = row("WebFetch", "searching", "fetching");
    a.eventDetail = put(a.args, call, "url", {"url", "link", "href"});
    put(a.args, call, "selector", {"selector", "css"});
  } else if (oneOf(n, {"find_files", "Glob", "glob"})) {
    a = row("Glob", "searching", "glob");
    a.eventDetail = put(a.args, call, "pattern", {"pattern", "patterns", "glob", "name"});
    put(a.args, call, "path", {"path", "folder", "dir"});
  } else if (oneOf(n, {"Find", "find"})) {
    a = row("Glob", "searching", "find");
    // Shares the Glob tool with the row above but ranks the keys differently: given both name
    // "*.h" and glob "*.c", this row takes "*.h" and the Glob row "*.c".
    a.eventDetail = put(a.args, call, "pattern", {"pattern", "name", "glob"});
    put(a.args, call, "path", {"path", "folder", "dir"});
  } else if (oneOf(n, {"explore_project", "Explore", "explore"})) {
    a = row("Explore", "searching", "explorando");
    std::string path = call.getParam({"path", "dir", "directory"});
    if (path.empty()) path = ".";
    a.args["path"] = path;
    a.eventDetail = path;
  } else if (oneOf(n, {"Tail", "tail"})) {
    a = row("Tail", "reading", "tail");
    a.eventDetail = put(a.args, call, "path", {"path", "file_path", "file"});
    putTailCount(a.args, call);
  } else if (oneOf(n, {"create_dir", "Mkdir", "mkdir"})) {
    a = row("Mkdir", "writing", "mkdir");
    a.eventDetail = put(a.args, call, "path", {"path", "dir", "folder"});
  } else if (oneOf(n, {"Edit", "edit", "patch"})) {
    a = row("Edit", "writing", "editando");
    a.eventDetail = put(a.args, call, "path", {"path", "file_path", "file"});
    put(a.args, call, "old_str", {"old_str", "old_string", "oldText", "old", "find", "search"});
    put(a.args, call, "new_str", {"new_str", "new_string", "newText", "new", "replace"});
    // Copied instead of read as text, so a boolean or number keeps its kind. When the model did
    // not give these two keys, they stay absent from args.
    copyKey(a.args, call, "replace_all", false);
    copyKey(a.args, call, "line_hint", false);
  } else if (oneOf(n, {"multi_edit", "MultiEdit"})) {
    a = row("MultiEdit", "writing", "multi-edit");
    a.eventDetail = put(a.args, call, "path", {"path", "file_path", "file"});
    // The edits keep their JSON structure, which a text parameter would lose; when missing, the
    // key is present with null.
    copyKey(a.args, call, "edits", true);
  } else if (oneOf(n, {"Delete", "delete", "rm", "remove"})) {
    a = row("Delete", "writing", "delete");
    a.eventDetail = put(a.args, call, "path", {"path", "file_path", "file"});
  } else if (oneOf(n, {"Move", "move", "mv", "rename"})) {
    a = row("Move", "writing", "move");
    // "path" comes last, so it serves as the source only when no more specific key holds a text.
    a.eventDetail = put(a.args, call, "src", {"src", "source", "from", "path"});
    put(a.args, call, "dst", {"dst", "destination", "to", "dest", "target"});
  } else if (oneOf(n, {"Copy", "copy", "cp"})) {
    a = row("Copy", "writing", "copy");
    a.eventDetail = put(a.args, call, "src", {"src", "source", "from", "path"});
    put(a.args, call, "dst", {"dst", "destination", "to", "dest", "target"});
  } else if (oneOf(n, {"notebook_read", "NotebookRead"})) {
    a = row("NotebookRead", "reading", "notebook");
    a.eventDetail = put(a.args, call, "path", {"path", "file_path", "notebook"});
  } else if (oneOf(n, {"notebook_write", "NotebookWrite"})) {
    a = row("NotebookWrite", "writing", "notebook");
    a.eventDetail = put(a.args, call, "path", {"path", "file_path", "notebook"});
    copyKey(a.args, call, "cells", true);
    put(a.args, call, "kernel", {"kernel", "language"});
  } else if (oneOf(n, {"notebook_edit", "NotebookEdit"})) {
    a = row("NotebookEdit", "writing", "notebook");
    a.eventDetail = put(a.args, call, "path", {"path", "file_path", "notebook"});
    copyKey(a.args, call, "cell_number", true);
    put(a.args, call, "edit_mode", {"edit_mode", "mode"});
    put(a.args, call, "cell_type", {"cell_type", "type"});
    put(a.args, call, "new_source", {"new_source", "source", "content"});
  } else {
    // Tells executeTool that the name is not in the table, which lets it try the registry under
    // the name as given.
    return std::nullopt;
  }
  return a;
}

util::Result<std::string> foldToolResult(util::Result<tools::Result> outcome) {
  if (!outcome) return util::fail(outcome.error());
  if (outcome->Success) return std::move(outcome->Output);
  // Both parts are kept so the caller sees what the tool printed before failing: error "exit 1"
  // with output "no such file" gives "exit 1: no such file".
  if (!outcome->Output.empty()) return util::failf("{}: {}", outcome->Error, outcome->Output);
  return util::fail(outcome->Error);
}

namespace {

// The subagent row checks its parameters; running a child agent needs the subagent manager,
// which this build does not have.
util::Result<std::string> inlineSubagentUnavailable(const ToolCall& call) {
  // Every path ends in an error, and the order decides which one: missing type, missing task, a
  // type outside the three, and only then the general refusal. The model thus hears about a wrong
  // parameter first.
  std::string type = call.getParam({"type", "agent_type", "agent"});
  if (type.empty()) return util::fail("Task requires 'type' param (explorer, analyzer, reviewer)");
  if (call.getParam({"task", "description", "prompt", "query"}).empty())
    return util::fail("Task requires 'task' param with the sub-task description");
  if (type != "explorer" && type != "analyzer" && type != "reviewer")
    return util::failf("tipo '{}' não permitido inline — use /agent spawn {} para tipos com escrita", type, type);
  return util::fail("subagents are not available in this build");
}

// Gateway-side skills need the engine's own skill request, which this build does not have.
util::Result<std::string> coreSkillUnavailable(const ToolCall& call) {
  // A missing skill name is reported before the general refusal, as for subagents.
  if (call.getParam({"skill", "name"}).empty())
    return util::fail("CoreSkill requires 'skill' param (e.g. 'strategy', 'ppt/categories')");
  return util::fail("core skills are not available in this build");
}

}  // namespace

util::Result<std::string> Rationalizer::executeTool(const util::Context& ctx, const std::string& id,
                                                    const std::string& name, const util::Json& params) {
  auto reg = getRegistry();
  // Checked before any name, so without a registry even the names the engine answers itself fail
  // here.
  if (!reg) return util::fail("tool registry not initialized");
  ToolCall call{id, name, params};
  // A marker name in place of a tool: the call's JSON could not be read. The raw text goes back in
  // the error so that the model can correct its syntax.
  if (name == "__parse_error__")
    return util::failf("tool_call JSON malformado. Corrija a sintaxe e tente novamente. Conteúdo recebido: {}",
                       call.getParam({"raw"}));

  // Read is taken here, ahead of the table, so the Read row of mapAliasedCall is not used on this
  // path.
  if (isReadAlias(name)) return executeReadCall(*this, ctx, *reg, call);

  if (isExecuteAlias(name)) {
    auto req = prepareExecuteCall(call);
    if (!req) return util::fail(req.error());
    events->Emit("executing", "running", "executando", req->eventDetail);
    auto outcome = reg->Execute(ctx, "Execute", req->args);
    // The note is added before folding and only on success; on failure it would end up inside the
    // error text, which is built from the output too.
    if (outcome && outcome->Success) outcome->Output += downloadNote(*req);
    return foldToolResult(std::move(outcome));
  }

  if (isChecklistAlias(name)) return handleTaskWrite(id, name, params);
  if (isSubagentAlias(name)) return inlineSubagentUnavailable(call);
  if (isCoreSkillAlias(name)) return coreSkillUnavailable(call);

  // Two levels are checked: the optional says whether the table knows the name, the result inside
  // it whether the arguments were accepted.
  if (auto mapped = mapAliasedCall(call)) {
    if (!*mapped) return util::fail(mapped->error());
    auto& a = **mapped;
    events->Emit(a.eventType, "running", a.eventMessage, a.eventDetail);
    return foldToolResult(reg->Execute(ctx, a.tool, a.args));
  }

  // Looked up before the event, so an unknown name shows no activity and gets the error below.
  if (reg->Get(name)) {
    events->Emit("tool_call", "running", name, "");
    // A copy with the model's own keys, not renamed; the caller's params stay unchanged whatever
    // the run does to its arguments.
    util::Json own = params;
    return foldToolResult(reg->Execute(ctx, name, own));
  }
  return util::failf("unknown tool: {}", name);
}

}  // namespace solvaren::rationalizer
