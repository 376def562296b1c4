// NotebookRead, NotebookWrite and NotebookEdit. Paths go through ResolvePath; parameter errors
// are error values, file errors failed Results; every check fails before anything is written,
// and a write replaces the file through the atomic writer, so a failed call leaves it as it was.
#pragma once

#include "tools/basic_tool.h"

namespace solvaren::tools::notebook {

class NotebookReadTool final : public BasicTool {
 public:
  NotebookReadTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class NotebookWriteTool final : public BasicTool {
 public:
  NotebookWriteTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

// Replaces, inserts after, or deletes the cell of a 0-based number. A cell inserted into a
// notebook whose format asks for cell ids gets a fresh one.
class NotebookEditTool final : public BasicTool {
 public:
  NotebookEditTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

}  // namespace solvaren::tools::notebook
