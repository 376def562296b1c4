#include "tools/todo/register.h"

#include "tools/tool_spec.h"
#include "tools/todo/todo_tool.h"

namespace solvaren::tools::todo {

using namespace use;

void registerTools(ToolSink& tools) {
  tools.add<TodoWriteTool>({
      .name = "TodoWrite",
      .description = "Gerencia lista de tarefas para manter contexto em tarefas longas",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::No},
      .forms = {{"TodoWrite", kCall | kClassify | kParallel}, {"task", kCall}, {"todo", kCall}},
      // The checklist reads the mapped call, so what it does is what the approval shows.
      .call = {.step = CallStep::Checklist,
               .params = {{.target = "action", .keys = {"action", "type", "op"}, .rule = ParamRule::NonEmpty},
                          {.target = "id", .keys = {"id", "taskId", "task_id"}, .rule = ParamRule::NonEmpty},
                          {.target = "subject", .keys = {"subject", "title", "name"}, .rule = ParamRule::NonEmpty},
                          {.target = "status", .keys = {"status", "state"}, .rule = ParamRule::NonEmpty},
                          {.target = "description",
                           .keys = {"description", "desc", "detail"},
                           .rule = ParamRule::NonEmpty},
                          {.target = "activeForm",
                           .keys = {"activeForm", "active_form", "active"},
                           .rule = ParamRule::NonEmpty},
                          // What the registry's own list (a child agent's) reads as well.
                          {.target = "task", .keys = {"task"}, .rule = ParamRule::NonEmpty},
                          {.target = "todos", .keys = {"todos"}, .rule = ParamRule::Raw},
                          {.target = "index", .keys = {"index"}, .rule = ParamRule::Raw}}},
      .classification = Classification{.action = "write", .fixedTarget = "todo"},
      .planSafe = true,
      .offer = SchemaOffer::Core,
  });
}

}  // namespace solvaren::tools::todo
