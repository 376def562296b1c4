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
      .call = {.step = CallStep::Checklist},
      .classification = Classification{.action = "write", .fixedTarget = "todo"},
      .planSafe = true,
      .offer = SchemaOffer::Core,
  });
}

}  // namespace solvaren::tools::todo
