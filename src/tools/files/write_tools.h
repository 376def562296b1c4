// Write, Append and BatchWrite: whole texts into files. Every one of them replaces the file
// through a temporary sibling and a rename (atomicWriteWithRetry, appendAtomically), so a failed
// call leaves the old content whole. Write can refuse a file that changed since it was read
// (expected_hash). A device, FIFO or socket at the path is refused and left as it is.
#pragma once

#include <expected>
#include <string>

#include "tools/errors.h"
#include "tools/basic_tool.h"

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

// Reads a whole regular file of at most limit bytes (readRegularFile); the failure in the tools'
// text form.
util::Expected<std::string, FsError> readWholeFile(const std::string& path, size_t limit, std::string_view reader,
                                                  const util::Context& ctx = util::Context::background());

}  // namespace solvaren::tools::files
