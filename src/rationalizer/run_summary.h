// The one-line summary a run leaves behind, and the normalized signatures that let it count
// distinct writes and commands (identical calls count once). Which form a call's signature takes
// comes from its tool's ToolSpec.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "types/tool_call.h"
#include "util/json.h"

namespace solvaren::rationalizer {

class Session;

std::string toolCallNormalizedSig(const std::string& id, const std::string& name, const util::Json& params);
// The command a shell call runs: command, cmd or script; else program (or bin) and its args.
std::string execCmdSig(const util::Json& params);
// The first present key's value as an integer (numbers cut toward zero, decimal texts); 0 else.
int64_t intParam(const types::ToolCall& call, std::initializer_list<std::string_view> keys);
std::string collapseSpaces(std::string_view s);

// "✓ %d tools em %d turnos" with " · %d arquivos", " · %d escritas", " · %d comandos" when
// above zero; "" for a run without tool calls. Stored as the session's summary.
void saveSummarySimple(Session& session, int64_t turn, int64_t toolCallCount, const std::set<std::string>& sigs);

}  // namespace solvaren::rationalizer
