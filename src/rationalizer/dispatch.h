// Tool dispatch: models name one tool in many forms (definition names, snake case, shell words),
// so every accepted form of a name is mapped onto one registry tool, and every accepted form of
// a parameter onto the key that tool reads. mapAliasedCall is the pure part (which tool, which
// arguments, which activity); Rationalizer::executeTool runs it. Names outside the table pass
// through to the registry when it holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rationalizer/rationalizer.h"
#include "tools/tool.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::rationalizer {

// The engine answers these names itself.
bool isChecklistAlias(std::string_view name);   // "TodoWrite", "task", "todo"
bool isSubagentAlias(std::string_view name);    // "Task", "Agent", "agent", "Subagent", "subagent"
bool isCoreSkillAlias(std::string_view name);   // "CoreSkill", "core_skill"
bool isReadAlias(std::string_view name);        // "read_file", "Read", "read"

// One aliased call ready for the registry.
struct AliasedCall {
  std::string tool;                          // the registry name
  util::Json args = util::Json::object();    // only the row's target keys
  std::string eventType;                     // activity type; status is always "running"
  std::string eventMessage;
  std::string eventDetail;
};

// The registry call of a table row for `call` (Read's and Execute's extra steps are not applied
// here; Read gets only its path). nullopt when the name is not a plain registry row (engine-
// handled names, Execute aliases, names outside the table). An error for a missing required
// path, with the row's message.
std::optional<util::Result<AliasedCall>> mapAliasedCall(const ToolCall& call);

// A registry outcome as dispatch returns it: the output on success; otherwise "error: output",
// or the error alone when there is no output. An error value of the call passes unchanged.
util::Result<std::string> foldToolResult(util::Result<tools::Result> outcome);

}  // namespace solvaren::rationalizer
