// The task list tools: TaskCreate, TaskUpdate, TaskGet, TaskList, TaskStop and TaskOutput. This
// build has none of them yet: their specs are registered with registry stand-ins that answer
// every call as unavailable.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::tasks {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::tasks
