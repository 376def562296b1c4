#include "tools/shell/execute_tool.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/shell.h"
#include "tools/bash/bash_security.h"
#include "tools/guides.h"
#include "tools/policy.h"
#include "tools/tool_spec.h"
#include "tools/shell/command_validation.h"
#include "util/gofmt.h"
#include "util/lookup.h"
#include "util/process.h"

namespace solvaren::tools::shell {

namespace {

constexpr auto kBuiltinTimeout = std::chrono::seconds(1800);
// Time limits beyond this many seconds are taken as this many (they would overflow the clock).
constexpr double kMaxTimeoutSeconds = 1e9;

std::vector<std::string> textList(const Params& params, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* a = paramArray(params, key))
    for (const auto& v : *a)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// "NAME=value" for each text value of the env map.
std::vector<std::string> envList(const Params& params) {
  std::vector<std::string> out;
  if (const auto* m = paramObject(params, "env"))
    for (auto it = m->begin(); it != m->end(); ++it)
      if (it->is_string()) out.push_back(it.key() + "=" + it->get<std::string>());
  return out;
}

using util::firstText;

// How a finished run failed, in the words the model reads: "exit status 2", "signal: killed".
std::string runErrorText(const util::ProcessResult& r) {
  if (r.signal != 0) {
    std::string name = strsignal(r.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", r.exitCode);
}

Result timedOut(util::Duration limit, std::string output) {
  return Result::failure("Command timed out after " + util::formatDuration(limit), std::move(output));
}

Result startedInBackground(pid_t pid) {
  return Result::ok(fmt::format(
      "Process started in background (PID: {0})\nUse BashOutput with pid={0} to check output\nUse KillProcess with "
      "pid={0} to stop",
      pid));
}

// Runs argv in the foreground under the limit; the result as the tool reports it.
Result runForeground(const util::Context& ctx, std::vector<std::string> argv, const std::vector<std::string>& env,
                     const std::string& dir, util::Duration limit) {
  // A limit under one second has passed before anything could start.
  if (limit < std::chrono::seconds(1)) return timedOut(limit, "");
  auto [runCtx, cancel] = util::Context::withTimeout(ctx, limit);
  util::ProcessOptions o;
  o.argv = std::move(argv);
  o.cwd = dir;
  o.extraEnv = env;
  o.mergeStderr = true;
  o.maxOutput = kMaxForegroundOutput;
  auto r = util::runProcess(runCtx, o);
  auto why = runCtx.err();
  cancel();
  if (why && why->is(util::ErrorCode::DeadlineExceeded)) return timedOut(limit, r ? std::move(r->out) : "");
  if (!r) return Result::failure(r.error().message);
  if (r->exitCode != 0 || r->signal != 0) return Result::failure(runErrorText(*r), std::move(r->out));
  return Result::ok(std::move(r->out));
}

}  // namespace

std::string SmartExecuteTool::Description() const { return std::string(builtinSpec("Execute").description); }

std::string SmartExecuteTool::LongPrompt() const { return toolGuide("Execute"); }

util::Duration SmartExecuteTool::timeLimit(const Params& params) const {
  if (auto t = paramNumber(params, "timeout")) {
    double secs = std::trunc(*t);
    if (!(secs <= kMaxTimeoutSeconds)) secs = kMaxTimeoutSeconds;
    if (secs < -kMaxTimeoutSeconds) secs = -kMaxTimeoutSeconds;
    return std::chrono::seconds(static_cast<int64_t>(secs));
  }
  if (DefaultTimeout > util::Duration::zero()) return DefaultTimeout;
  return kBuiltinTimeout;
}

util::Result<Result> SmartExecuteTool::Execute(const util::Context& ctx, const Params& params) {
  std::string program = firstText(params, {"program"});
  bool background = paramBool(params, "background").value_or(false);
  if (!program.empty()) {
    auto args = textList(params, "args");
    std::string dir = firstText(params, {"cwd", "workdir"});
    if (background) return runNativeBackground(program, args, dir);
    return runNative(ctx, program, args, envList(params), dir, timeLimit(params));
  }
  std::string command = firstText(params, {"command"});
  if (command.empty()) return util::fail("program+args or command is required");
  if (auto v = ValidateExecuteCommand(command)) return Result::failure(formatPolicyViolation(*v));
  if (auto v = ValidateFileCreationViaShell(command)) return Result::failure(formatPolicyViolation(*v));
  // The working folder comes from cwd first: the schema, the guide and the engine all pass it.
  std::string dir = firstText(params, {"cwd", "workdir"});
  if (dir.empty()) dir = ".";
  if (background) return executeShellBackground(command, dir);
  return runShell(ctx, command, dir, timeLimit(params));
}

bool SmartExecuteTool::IsReadOnly(const Params& params) const {
  std::string command = firstText(params, {"command"});
  if (command.empty()) {
    std::string program = firstText(params, {"program"});
    if (!program.empty()) {
      command = program;
      if (const auto* args = paramValue(params, "args")) command += " " + valueText(*args);
    }
  }
  if (command.empty()) return false;
  return bash::IsCommandReadOnly(command);
}

Result SmartExecuteTool::runNative(const util::Context& ctx, const std::string& program,
                                   const std::vector<std::string>& args, const std::vector<std::string>& env,
                                   const std::string& dir, util::Duration timeout) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runForeground(ctx, std::move(argv), env, dir, timeout);
}

Result SmartExecuteTool::runNativeBackground(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& dir) const {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = platform::startBackground(argv, dir);
  if (!pid) return Result::failure(pid.error().message);
  return startedInBackground(*pid);
}

Result SmartExecuteTool::runShell(const util::Context& ctx, const std::string& command, const std::string& dir,
                                  util::Duration timeout) const {
  const auto& sh = platform::commandShell();
  if (auto e = validateCommandString(command, sh.kind)) return Result::failure(formatCommandPolicyError(*e));
  return runForeground(ctx, platform::shellArgv(sh, command), {}, dir, timeout);
}

Result SmartExecuteTool::executeShellBackground(const std::string& command, const std::string& dir) const {
  auto pid = platform::startBackground(platform::shellArgv(platform::commandShell(), command), dir);
  if (!pid) return Result::failure(pid.error().message);
  return startedInBackground(*pid);
}

}  // namespace solvaren::tools::shell
