// The Sleep tool (tools/sleep/sleep_tool.h).
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::sleep_tool {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::sleep_tool
