#include "tools/shell/register.h"

#include <memory>

#include "tools/registry.h"
#include "tools/shell/execute_tool.h"
#include "tools/shell/process_tools.h"

namespace solvaren::tools::shell {

void registerTools(Registry& registry) {
  registry.Register(std::make_unique<SmartExecuteTool>());
  registry.Register(std::make_unique<BashOutputTool>());
  registry.Register(std::make_unique<KillProcessTool>());
}

}  // namespace solvaren::tools::shell
