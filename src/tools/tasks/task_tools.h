// The task list tools over a task store (the process-wide one unless a caller gives its own):
// TaskCreate, TaskUpdate, TaskGet, TaskList, TaskStop and TaskOutput. Each answers with a Result
// and never an error value: a missing "subject" or "taskId" (a value of another kind counts as
// missing) and an unknown id are failures written for the model.
#pragma once

#include "tools/basic_tool.h"
#include "tools/tasks/task_store.h"

namespace solvaren::tools::tasks {

class TaskTool : public BasicTool {
 protected:
  TaskTool(std::string_view name, TaskStore& store) : BasicTool(name), store(store) {}
  TaskStore& store;
};

class TaskCreateTool final : public TaskTool {
 public:
  explicit TaskCreateTool(TaskStore& store = defaultTaskStore()) : TaskTool("TaskCreate", store) {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class TaskUpdateTool final : public TaskTool {
 public:
  explicit TaskUpdateTool(TaskStore& store = defaultTaskStore()) : TaskTool("TaskUpdate", store) {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class TaskGetTool final : public TaskTool {
 public:
  explicit TaskGetTool(TaskStore& store = defaultTaskStore()) : TaskTool("TaskGet", store) {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class TaskListTool final : public TaskTool {
 public:
  explicit TaskListTool(TaskStore& store = defaultTaskStore()) : TaskTool("TaskList", store) {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class TaskStopTool final : public TaskTool {
 public:
  explicit TaskStopTool(TaskStore& store = defaultTaskStore()) : TaskTool("TaskStop", store) {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

// The same answer as TaskGet: there is no separate output to fetch.
class TaskOutputTool final : public TaskTool {
 public:
  explicit TaskOutputTool(TaskStore& store = defaultTaskStore()) : TaskTool("TaskOutput", store) {}
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

}  // namespace solvaren::tools::tasks
