/*
 * Declares the task tools to the sink, each with the name and description it is offered under and
 * its traits. All are deferrable. The tools that only look up or list tasks are marked read-only
 * and carry a parallel form.
 */
#include "tools/tasks/register.h"

#include "tools/tool_spec.h"
#include "tools/tasks/task_tools.h"

namespace solvaren::tools::tasks {

void registerTools(ToolSink& tools) {
  tools.add<TaskCreateTool>({
      .name = "TaskCreate",
      .description = "Create a new task to track progress.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::No, .deferrable = true},
  });
  // Unlike for TaskCreate, readOnly is not answered here and keeps the default of the traits type.
  tools.add<TaskUpdateTool>({
      .name = "TaskUpdate",
      .description = "Update a task's status, subject, or owner.",
      .traits = {.concurrent = Answer::Yes, .deferrable = true},
  });
  tools.add<TaskGetTool>({
      .name = "TaskGet",
      .description = "Get details of a specific task.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"TaskGet", use::kParallel}},
  });
  tools.add<TaskListTool>({
      .name = "TaskList",
      .description = "List all tasks.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"TaskList", use::kParallel}},
  });
  // Neither concurrent nor readOnly is answered, so both keep their defaults, although stopping
  // does write to the task store.
  tools.add<TaskStopTool>({
      .name = "TaskStop",
      .description = "Stop/cancel a running task.",
      .traits = {.deferrable = true},
  });
  // Without the concurrency operation the tool runs alone; a call the registry cannot place
  // runs side by side.
  tools.add<TaskOutputTool>({
      .name = "TaskOutput",
      .description = "Get the output of a completed task.",
      .traits = {.readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"TaskOutput", use::kParallel}},
  });
}

}  // namespace solvaren::tools::tasks
