// TodoWrite: one in-memory checklist for the whole process, shared by every registry and caller
// and never stored. One lock guards the list for each whole action.
#pragma once

#include <string>
#include <vector>

#include "tools/basic_tool.h"

namespace solvaren::tools::todo {

class TodoWriteTool final : public BasicTool {
 public:
  TodoWriteTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  std::vector<std::string> todos;  // kept for the record's shape; the list itself is process-wide
};

// Empties the process-wide list (tests).
void resetTodoList();

}  // namespace solvaren::tools::todo
