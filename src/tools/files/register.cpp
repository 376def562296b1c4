#include "tools/files/register.h"

#include <memory>

#include "tools/files/edit_tools.h"
#include "tools/files/fs_tools.h"
#include "tools/files/read_tool.h"
#include "tools/files/todo_tool.h"
#include "tools/files/write_tools.h"
#include "tools/registry.h"

namespace solvaren::tools::files {

void registerTools(Registry& registry) {
  registry.Register(std::make_unique<SmartReadTool>());
  registry.Register(std::make_unique<CreateTool>());
  registry.Register(std::make_unique<WriteTool>());
  registry.Register(std::make_unique<AppendTool>());
  registry.Register(std::make_unique<EditTool>());
  registry.Register(std::make_unique<MultiEditTool>());
  registry.Register(std::make_unique<StatTool>());
  registry.Register(std::make_unique<MoveTool>());
  registry.Register(std::make_unique<CopyTool>());
  registry.Register(std::make_unique<DeleteTool>());
  registry.Register(std::make_unique<MkdirTool>());
  registry.Register(std::make_unique<TailTool>());
  registry.Register(std::make_unique<BatchWriteTool>());
  registry.Register(std::make_unique<TodoWriteTool>());
}

}  // namespace solvaren::tools::files
