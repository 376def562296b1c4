// The two tools that act on a process by its id: BashOutput tells whether a process still runs
// and shows the output a background Execute kept (the newest 1 MiB, optionally filtered by a
// regular expression line by line); KillProcess ends a process at once.
#pragma once

#include <string>

#include "tools/tool.h"

namespace solvaren::tools::shell {

class BashOutputTool final : public Tool,
                             public ConcurrencyChecker,
                             public Deferrable,
                             public PromptProvider,
                             public ReadOnlyChecker {
 public:
  std::string Description() const override;
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
  std::string Name() const override { return "BashOutput"; }
  bool IsConcurrencySafe(const Params&) const override { return true; }
  bool ShouldDefer() const override { return true; }
  std::string LongPrompt() const override;
  bool IsReadOnly(const Params&) const override { return true; }
};

class KillProcessTool final : public Tool,
                              public ConcurrencyChecker,
                              public Deferrable,
                              public PromptProvider,
                              public ReadOnlyChecker,
                              public DestructiveChecker {
 public:
  std::string Description() const override;
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
  std::string Name() const override { return "KillProcess"; }
  bool IsConcurrencySafe(const Params&) const override { return false; }
  bool ShouldDefer() const override { return true; }
  std::string LongPrompt() const override;
  bool IsReadOnly(const Params&) const override { return false; }
  bool IsDestructive(const Params&) const override { return true; }
};

}  // namespace solvaren::tools::shell
