// The Execute tool: runs a program with its arguments (no shell, no checks) or a command string
// through the shell (after the shell command policy and, in the foreground, the command-string
// validation), in the foreground under a time limit or in the background. A time limit or a
// cancelled call ends the whole process group, so children never outlive the call.
#pragma once

#include <string>

#include "tools/tool.h"
#include "util/context.h"

namespace solvaren::tools::shell {

class SmartExecuteTool final : public Tool,
                               public ConcurrencyChecker,
                               public PromptProvider,
                               public ReadOnlyChecker {
 public:
  // The limit when a call gives none; zero selects 30 minutes.
  util::Duration DefaultTimeout{0};

  std::string Description() const override;
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
  std::string Name() const override { return "Execute"; }

  // Parallel exactly when the command is judged read-only.
  bool IsConcurrencySafe(const Params& params) const override { return IsReadOnly(params); }
  bool IsReadOnly(const Params& params) const override;
  std::string LongPrompt() const override;

 private:
  Result runNative(const util::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& dir, util::Duration timeout) const;
  Result runNativeBackground(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir) const;
  Result runShell(const util::Context& ctx, const std::string& command, const std::string& dir,
                  util::Duration timeout) const;
  Result executeShellBackground(const std::string& command, const std::string& dir) const;
  util::Duration timeLimit(const Params& params) const;
};

// The largest combined output a foreground run keeps (the newest bytes), so an endless writer
// cannot exhaust memory before its time limit.
inline constexpr size_t kMaxForegroundOutput = 64u << 20;

}  // namespace solvaren::tools::shell
