#include "tools/search/register.h"

#include <memory>

#include "tools/registry.h"
#include "tools/search/explore_tool.h"
#include "tools/search/glob_tool.h"
#include "tools/search/grep_tool.h"

namespace solvaren::tools::search {

void registerTools(Registry& registry) {
  registry.Register(std::make_unique<SmartLSTool>());
  registry.Register(std::make_unique<SmartGrepTool>());
  registry.Register(std::make_unique<GlobTool>());
  registry.Register(std::make_unique<FindTool>());
  registry.Register(std::make_unique<ExploreTool>());
}

}  // namespace solvaren::tools::search
