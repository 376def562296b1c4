// The shell family: Execute, BashOutput and KillProcess.
#pragma once

namespace solvaren::tools {
class Registry;
}

namespace solvaren::tools::shell {

void registerTools(Registry& registry);

}  // namespace solvaren::tools::shell
