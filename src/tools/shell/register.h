// The shell family: Execute, BashOutput and KillProcess.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::shell {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::shell
