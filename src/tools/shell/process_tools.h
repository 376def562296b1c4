// The two tools that act on a process by its id: BashOutput tells whether a process still runs
// and shows the output a background Execute kept (the newest 1 MiB, optionally filtered by a
// regular expression line by line); KillProcess ends a process at once.
#pragma once

#include <string>

#include "tools/basic_tool.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::shell {

class BashOutputTool final : public BasicTool {
 public:
  BashOutputTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
};

class KillProcessTool final : public BasicTool, public DestructiveChecker {
 public:
  KillProcessTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
  bool IsDestructive(const Params&) const override { return true; }
};

// What an approval of KillProcess shows: the process id and the process it is ("pid=412
// (python3 -m http.server)"), or that no such process exists.
std::optional<ApprovalFacts> killProcessFacts(const util::Json& args);

}  // namespace solvaren::tools::shell
