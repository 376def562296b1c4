// The text protocol of tool calls, for loops that run tools without the model's native tool
// calls: the model writes each call into its answer as "<tool_call>{"name":…,"params":{…}}</tool_call>",
// and each result goes back as "<tool_result name="…">\n…\n</tool_result>".
//
// One scanner finds the call blocks for every such loop; what a loop accepts is a rule set of
// its own: kConsoleCallRules (ParseToolCalls, the terminal console's loop) and kSubagentCallRules
// (the text-protocol subagent loop). Nothing here fails: a block that does not decode is skipped.
// Every function is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "util/json.h"

namespace solvaren::tools {

// One call of the text protocol.
struct ToolCall {
  std::string Name;
  util::Json Params;  // an object, or null for none
};

// How a scan treats the blocks it finds.
struct CallBlockRules {
  // After a block: go on just after its closing tag (false), or take the block out of the text
  // and scan the shortened text again from its start (true).
  bool rescanAfterRemoval = false;
  // A block whose name is absent or empty is dropped.
  bool nameRequired = false;
};

// The terminal console's rules: blocks are read in place; a call may have an empty name.
inline constexpr CallBlockRules kConsoleCallRules{.rescanAfterRemoval = false, .nameRequired = false};
// The subagent loop's rules: each block is taken out of the text before the next is looked for;
// a call must have a name.
inline constexpr CallBlockRules kSubagentCallRules{.rescanAfterRemoval = true, .nameRequired = true};

struct ScannedCalls {
  std::vector<ToolCall> calls;  // in the order of their blocks
  // The text without the blocks the scan took out (rescanAfterRemoval); the text unchanged
  // otherwise. An unclosed block stays.
  std::string remaining;
};

// Finds "<tool_call>" … "</tool_call>" blocks (they do not nest: a second opening tag is part of
// the body, which then fails to decode). A body is trimmed of white space and must be one JSON
// object and nothing else (or null: a call without anything), whose keys "name" (a text) and
// "params" (an object) are matched in any letter case (an exact match preferred; other keys
// ignored; null counts as absent, any other kind fails the block). An unclosed block ends the scan,
// and so does the answer's types::kMaxCallsPerAnswer-th call: the blocks after it are neither read
// nor taken out.
ScannedCalls scanToolCalls(std::string_view text, const CallBlockRules& rules);

// The calls of an answer, under the console's rules.
std::vector<ToolCall> ParseToolCalls(std::string_view text);

// "<tool_result name=\"<name>\">\n" + the output (on failure "Error: <error>\n<output>"), cut in
// its middle to 64000 characters when it is longer than 64000 bytes, + "\n</tool_result>". The
// name is written as given; params is not read.
std::string FormatToolResult(std::string_view name, const util::Json& params, const Result& result);

// The one-line label a console shows while a call runs ("Reading main.go", "Running: git status",
// "Using TodoWrite").
std::string FormatToolCallShort(std::string_view name, const util::Json& params);

// The last element of a slash-separated path (the one before a trailing slash), cut to 22 bytes
// and "..." from 26 bytes up.
std::string shortPath(std::string_view path);
// The program's base name and the first argument, cut the same way.
std::string shortCmd(std::string_view command);

}  // namespace solvaren::tools
