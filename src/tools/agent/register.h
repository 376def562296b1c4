// The calls the engine answers itself, with no registry tool: Task (a child agent run inline),
// AskUser, DeliverPlan and CoreSkill.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::agent {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::agent
