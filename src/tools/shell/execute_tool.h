// The Execute tool: runs a program with its arguments (no shell, no checks) or a command string
// through the shell (after the shell command policy and, in the foreground, the command-string
// validation), in the foreground under a time limit or in the background. A time limit or a
// cancelled call ends the whole process group, so children never outlive the call. It runs in the
// folder the call names (cwd, then workdir), else in the project's real place ("_workspace_root",
// which the registry hands every call, its links resolved), else in the program's own folder. The
// engine's clearing fixes the project's place as the folder of a shell call that names none, so
// the command runs in the folder whose repository was weighed.
#pragma once

#include <string>

#include "tools/tool.h"
#include "tools/tool_spec.h"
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

// The command line an Execute call runs, as a POSIX shell reads it: each text entry of `env` as
// NAME=value, then the program and the text items of `args`, each shell-quoted (program form),
// or the command (command form); the program wins when both are given, as it does when the call
// runs. This one text is what the shell analysis examines, so a program and its arguments are
// judged exactly as the same command line typed as a command. "" when the call names neither.
// visible: a command is made visible (tools/approval.h) for reading.
std::string commandLine(const Params& args, bool visible = false);

// Leaves in a mapped Execute call only what the tool will use, so the call that is judged and
// shown is the one that runs: an argument of a kind the tool does not read is dropped (only the
// text items of `args` and the text values of `env` under a variable name kept), the program
// form drops a command
// given beside it, the command form
// drops `args` and `env` (a shell command gets neither), and a program started in the background
// drops `env` (it is not passed there).
util::Status completeExecute(util::Json& args, std::string_view base);

// What Execute refuses whatever anyone answers, as its run refuses it before anything starts: a
// command (the command form) the shell command policy refuses (files written or made through the
// shell: "Policy violation [<rule>]: <reason>. <command>"), or, run in the foreground, one the
// command-string validation refuses ("BLOCKED: <violation>\n<recovery>"). nullopt for the program
// form, for a call with nothing to run and for a command that would start.
std::optional<std::string> executeRefusal(const util::Json& args);

// What an approval shows of an Execute call: "cd <folder> && " when a working folder is given
// (the place it resolved to), the visible command line, and " &" when it runs in the background.
std::optional<ApprovalFacts> executeFacts(const util::Json& args);

// The largest combined output a foreground run keeps (the newest bytes), so an endless writer
// cannot exhaust memory before its time limit.
inline constexpr size_t kMaxForegroundOutput = 64u << 20;

}  // namespace solvaren::tools::shell
