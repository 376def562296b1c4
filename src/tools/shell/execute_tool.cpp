#include "tools/shell/execute_tool.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/shell.h"
#include "tools/approval.h"
#include "tools/bash/bash_security.h"
#include "tools/guides.h"
#include "tools/policy.h"
#include "tools/tool_spec.h"
#include "tools/shell/command_validation.h"
#include "util/gofmt.h"
#include "util/files.h"
#include "util/lookup.h"
#include "util/place.h"
#include "util/process.h"
#include "util/strings.h"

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

using util::firstText;

// A name a shell reads as a variable assignment before a command. Nothing else is set in a
// process's environment: a name holding "=" would set another variable than the one it names
// ("LD_PRELOAD=x.so;A" is LD_PRELOAD), and one holding other characters (bash's exported
// functions, "BASH_FUNC_ls%%") changes what a shell runs.
bool variableName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char ch : name)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  return true;
}

// "NAME=value" for each text value of the env map whose name is a variable name.
std::vector<std::string> envList(const Params& params) {
  std::vector<std::string> out;
  if (const auto* m = paramObject(params, "env"))
    for (auto it = m->begin(); it != m->end(); ++it)
      if (it->is_string() && variableName(it.key())) out.push_back(it.key() + "=" + it->get<std::string>());
  return out;
}

// The working folder the process starts in, opened exactly as it was given (util::openPlace: no
// link followed, beneath the thread's confinement), held open until the process has started so
// the folder it starts in is the one that was judged; its path is that descriptor's. "" and the
// default "." keep the process's own folder.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& dir) {
    if (dir.empty()) return;
    auto fd = util::openPlace(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!fd) {
      // Beneath a confinement folder a place outside it cannot be opened at all.
      error_ = fd.error() == EXDEV
                   ? fmt::format("chdir {}: outside the project: not allowed under strict workspace confinement", dir)
                   : fmt::format("chdir {}: {}", dir, util::errnoText(fd.error()));
      return;
    }
    fd_ = *fd;
    path_ = fmt::format("/proc/self/fd/{}", fd_);
  }
  ~WorkingFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  const std::string& error() const { return error_; }
  // What the process is given as its folder ("" for the process's own).
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string error_;
};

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
  WorkingFolder folder(dir);
  if (!folder.error().empty()) return Result::failure(folder.error());
  auto [runCtx, cancel] = util::Context::withTimeout(ctx, limit);
  util::ProcessOptions o;
  o.argv = std::move(argv);
  o.cwd = folder.path();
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

// Starts argv in the background in dir (opened as the foreground opens it).
Result startBackground(const std::vector<std::string>& argv, const std::string& dir) {
  WorkingFolder folder(dir);
  if (!folder.error().empty()) return Result::failure(folder.error());
  auto pid = platform::startBackground(argv, folder.path());
  if (!pid) return Result::failure(pid.error().message);
  return startedInBackground(*pid);
}

}  // namespace

std::string commandLine(const Params& args, bool visible) {
  std::vector<std::string> words;
  if (const auto* env = paramObject(args, "env")) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (!it->is_string()) continue;
      const std::string& value = it->get_ref<const std::string&>();
      // A name a shell would not take as a variable is shown as the one word it is.
      words.push_back(variableName(it.key()) ? it.key() + "=" + shellQuote(value) : shellQuote(it.key() + "=" + value));
    }
  }
  const std::string program = firstText(args, {"program"});
  if (!program.empty()) {
    words.push_back(shellQuote(program));
    for (const auto& a : textList(args, "args")) words.push_back(shellQuote(a));
  } else {
    const std::string command = firstText(args, {"command"});
    if (command.empty()) return {};
    words.push_back(visible ? visibleText(command) : command);
  }
  return util::join(words, " ");
}

util::Status completeExecute(util::Json& args, std::string_view) {
  if (!args.is_object()) return util::ok();
  // What the tool reads of each argument, and nothing it would pass over.
  if (auto it = args.find("args"); it != args.end()) {
    if (it->is_array()) {
      util::Json kept = util::Json::array();
      for (const auto& v : *it)
        if (v.is_string()) kept.push_back(v);
      *it = std::move(kept);
    } else {
      args.erase(it);
    }
  }
  if (auto it = args.find("env"); it != args.end()) {
    if (it->is_object()) {
      util::Json kept = util::Json::object();
      for (auto e = it->begin(); e != it->end(); ++e)
        if (e->is_string() && variableName(e.key())) kept[e.key()] = *e;
      *it = std::move(kept);
    } else {
      args.erase(it);
    }
  }
  if (auto it = args.find("background"); it != args.end() && !it->is_boolean()) args.erase(it);
  if (auto it = args.find("timeout"); it != args.end() && !it->is_number()) args.erase(it);
  if (!firstText(args, {"program"}).empty()) {
    args.erase("command");
    if (paramBool(args, "background").value_or(false)) args.erase("env");
  } else if (!firstText(args, {"command"}).empty()) {
    args.erase("args");
    args.erase("env");
  }
  return util::ok();
}

std::optional<std::string> executeRefusal(const util::Json& args) {
  if (!firstText(args, {"program"}).empty()) return std::nullopt;
  const std::string command = firstText(args, {"command"});
  if (command.empty()) return std::nullopt;
  if (auto v = ValidateExecuteCommand(command)) return formatPolicyViolation(*v);
  if (auto v = ValidateFileCreationViaShell(command)) return formatPolicyViolation(*v);
  // A command started in the background is not read by the command-string validation.
  if (paramBool(args, "background").value_or(false)) return std::nullopt;
  if (auto e = validateCommandString(command, platform::commandShell().kind)) return formatCommandPolicyError(*e);
  return std::nullopt;
}

std::optional<ApprovalFacts> executeFacts(const util::Json& args) {
  std::string line = commandLine(args, true);
  if (line.empty()) return std::nullopt;
  const std::string dir = firstText(args, {"cwd", "workdir"});
  if (!dir.empty()) line = "cd " + shellQuote(dir) + " && " + line;
  if (paramBool(args, "background").value_or(false)) line += " &";
  return ApprovalFacts{std::move(line), {"program", "args", "command", "env", "cwd", "workdir", "background"}};
}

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

namespace {

// The folder a call runs in: the one it names (cwd first: the schema, the guide and the engine
// all pass it), else the project's real place (the registry hands every call the project as it
// was opened, which may be reached through a link, and the folder is opened with no link
// followed), so a command runs in the project whatever folder the program itself was started in;
// "" without either. An error: the project's place cannot be resolved.
util::Result<std::string> workingFolder(const Params& params) {
  std::string dir = firstText(params, {"cwd", "workdir"});
  if (!dir.empty()) return dir;
  const std::string root = paramString(params, "_workspace_root").value_or("");
  if (root.empty()) return std::string();
  auto place = util::resolvePlace(root, "", util::FinalLink::Follow);
  if (!place) return util::failf("chdir {}: {}", root, place.error().message);
  return *place;
}

}  // namespace

util::Result<Result> SmartExecuteTool::Execute(const util::Context& ctx, const Params& params) {
  std::string program = firstText(params, {"program"});
  bool background = paramBool(params, "background").value_or(false);
  if (!program.empty()) {
    auto args = textList(params, "args");
    auto dir = workingFolder(params);
    if (!dir) return Result::failure(dir.error().message);
    if (background) return runNativeBackground(program, args, *dir);
    return runNative(ctx, program, args, envList(params), *dir, timeLimit(params));
  }
  std::string command = firstText(params, {"command"});
  if (command.empty()) return util::fail("program+args or command is required");
  if (auto refused = executeRefusal(params)) return Result::failure(*refused);
  auto folder = workingFolder(params);
  if (!folder) return Result::failure(folder.error().message);
  const std::string dir = folder->empty() ? std::string(".") : *folder;
  if (background) return executeShellBackground(command, dir);
  return runShell(ctx, command, dir, timeLimit(params));
}

bool SmartExecuteTool::IsReadOnly(const Params& params) const {
  const std::string line = commandLine(params);
  if (line.empty()) return false;
  return bash::IsCommandReadOnly(line);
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
  return startBackground(argv, dir);
}

Result SmartExecuteTool::runShell(const util::Context& ctx, const std::string& command, const std::string& dir,
                                  util::Duration timeout) const {
  // The command passed executeRefusal's command-string validation before it came here.
  return runForeground(ctx, platform::shellArgv(platform::commandShell(), command), {}, dir, timeout);
}

Result SmartExecuteTool::executeShellBackground(const std::string& command, const std::string& dir) const {
  return startBackground(platform::shellArgv(platform::commandShell(), command), dir);
}

}  // namespace solvaren::tools::shell
