// Glob (files whose path or name matches one or more patterns below a folder), Find (Glob with
// name/dir parameters) and LS (one folder's entries, or one file's line). Read-only; relative
// paths stay relative to the working folder.
#pragma once

#include <chrono>

#include "tools/basic_tool.h"

namespace solvaren::tools::search {

inline constexpr std::chrono::seconds kGlobTimeout{30};

class GlobTool final : public BasicTool {
 public:
  explicit GlobTool(util::Duration timeout = kGlobTimeout);
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  util::Duration timeout_;
};

class FindTool final : public BasicTool {
 public:
  FindTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  GlobTool glob;
};

class SmartLSTool final : public BasicTool {
 public:
  SmartLSTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

// The folder names a Glob walk never enters.
const std::vector<std::string>& globSkipDirs();

}  // namespace solvaren::tools::search
