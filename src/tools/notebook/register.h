// The notebook family: NotebookRead, NotebookWrite and NotebookEdit over one notebook model
// (notebook.h).
#pragma once

namespace solvaren::tools {
class ToolSink;
}

namespace solvaren::tools::notebook {

void registerTools(ToolSink& tools);

}  // namespace solvaren::tools::notebook
