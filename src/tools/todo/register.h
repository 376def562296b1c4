// The todo family: TodoWrite, the process-wide checklist tool. The dispatcher hands TodoWrite's
// names to the engine's own checklist; the tool answers other callers (subagents, the console).
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::todo {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::todo
