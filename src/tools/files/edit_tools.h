// Create (Write under its own answer), Edit (one quoted piece of a file, or every occurrence)
// and MultiEdit (several replacements in one file, all or none). The edited file is replaced
// through a temporary sibling and a rename, so a failure leaves the old content whole.
// Edit and MultiEdit hold the whole file: a file larger than kMaxEditBytes is refused, and so is
// an edit that would make the file larger than that, before anything is built or written.
#pragma once

#include <cstddef>

#include "tools/basic_tool.h"
#include "tools/files/write_tools.h"

namespace solvaren::tools::files {

inline constexpr size_t kMaxEditBytes = 8u << 20;

class CreateTool final : public BasicTool {
 public:
  CreateTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  WriteTool writer;
};

class EditTool final : public BasicTool {
 public:
  EditTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class MultiEditTool final : public BasicTool {
 public:
  MultiEditTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

}  // namespace solvaren::tools::files
