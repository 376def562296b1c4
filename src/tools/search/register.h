// The search tools family: LS, Grep, Glob, Find and Explore.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::search {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::search
