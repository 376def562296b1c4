// The Sleep tool. This build has no Sleep tool yet: its spec is registered with a registry
// stand-in that answers every call as unavailable.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::sleep_tool {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::sleep_tool
