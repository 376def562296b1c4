// Tool dispatch: models name one tool in many forms (definition names, snake case, shell words),
// so every accepted form of a name is mapped onto one registry tool, and every accepted form of
// a parameter onto the key that tool reads. The forms and their rows are the tools' ToolSpec records;
// mapAliasedCall is the pure part (which tool, which arguments, which activity) and
// Runner::executeTool runs it. Names outside the table pass through to the registry when it
// holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_spec.h"
#include "tools/tool.h"
#include "types/tool_call.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::rationalizer {

// The engine answers these names itself.
bool isChecklistAlias(std::string_view name);   // "TodoWrite", "task", "todo"
bool isSubagentAlias(std::string_view name);    // "Task", "Agent", "agent", "Subagent", "subagent"
bool isCoreSkillAlias(std::string_view name);   // "CoreSkill", "core_skill"
bool isReadAlias(std::string_view name);        // "read_file", "Read", "read"

// One aliased call ready for the registry: the tool, the row's target keys and the options its
// tool reads as sent (nothing else of the call), and the activity (its status is always
// "running").
using AliasedCall = tools::MappedCall;

// The registry call of a table row for `call` (Read's own steps are not applied here: its row
// gives the path, and the offset and limit when the call has them). nullopt when the name is not
// a plain registry row (engine-handled names, Execute aliases, names outside the table). An
// error for a missing required path, with the row's message.
std::optional<util::Result<AliasedCall>> mapAliasedCall(const types::ToolCall& call);

// A registry outcome as dispatch returns it: the output on success; otherwise "error: output",
// or the error alone when there is no output. An error value of the call passes unchanged.
util::Result<std::string> foldToolResult(util::Result<tools::Result> outcome);

// The engine's own rows that answer that they are absent from this build, after checking their
// parameters as the full rows do.
util::Result<std::string> coreSkillUnavailable(const types::ToolCall& call);

}  // namespace solvaren::rationalizer
