// The task list tools: TaskCreate, TaskUpdate, TaskGet, TaskList, TaskStop and TaskOutput, over
// the process-wide task store (tools/tasks/task_tools.h).
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::tasks {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::tasks
