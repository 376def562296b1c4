// Write, Append and BatchWrite: whole texts into files. Every one of them replaces the file
// through a temporary sibling and a rename (atomicWriteWithRetry), so a failed call leaves the old
// content whole. Write can refuse a file that changed since it was read (expected_hash).
#pragma once

#include <expected>
#include <string>

#include "tools/errors.h"
#include "tools/files/tool_base.h"

namespace solvaren::tools::files {

class WriteTool final : public BasicTool {
 public:
  WriteTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class AppendTool final : public BasicTool {
 public:
  AppendTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class BatchWriteTool final : public BasicTool {
 public:
  BatchWriteTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

// Reads a whole file; the failure in the tools' text form.
std::expected<std::string, FsError> readWholeFile(const std::string& path);

}  // namespace solvaren::tools::files
