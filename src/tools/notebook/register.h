// The notebook family: NotebookRead, NotebookWrite and NotebookEdit. This build has none of the
// tools yet: their specs are registered with registry stand-ins that answer every call as
// unavailable.
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::notebook {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::notebook
