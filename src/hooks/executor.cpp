/*
 * Runs configured hooks as child processes and reports how each ended. ExecuteAll takes the hooks
 * of one event type and runs them in turn or as parallel tasks; either way an enabled hook ends up
 * in Execute, which builds the environment, locates the program, asks for consent where needed and
 * turns the outcome of runCommand into a HookResult. Tasks call Execute on an executor of their
 * own that shares the configuration and the Consent, so an answer given in one is found by the
 * others. Consent guards its answers with its own mutex.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "hooks/hooks.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/place.h"
#include "util/process.h"

namespace solvaren::hooks {

namespace {

// Each stream of a hook keeps at most this much output (the newest bytes).
constexpr size_t kMaxHookOutput = 1 << 20;

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A hook is a child of this program: it reads the environment as children inherit it, never a
// variable withheld from them (the one that supplied the key).
std::string envValue(const std::string& name) { return util::inheritedVariable(name).value_or(""); }

// The env map as the hook's file writes it, for the question about the hook.
std::string envShown(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [k, v] : env) {
    if (!out.empty()) out += ", ";
    // A name made only of letters, digits and underscores is shown bare; any other is quoted, so
    // that an odd name holding `=` or a comma does not read as a separate pair.
    const bool plain = !k.empty() && std::all_of(k.begin(), k.end(), isNameChar);
    out += (plain ? k : util::quote(k)) + "=" + util::quote(v);
  }
  return out;
}

// Replaces $NAME, ${NAME} and one-character forms such as $1 or $? in one pass from left to right,
// looking each up as an environment name. Unset names become nothing, and a `$` at the end or
// before some other character stays. "$1ab" looks up "1" and then copies "ab", while "${x" comes
// out as "x".
std::string expandShell(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char c = s[i + 1];
    if (c == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {  // "${" without "}": both removed
        i += 2;
        continue;
      }
      std::string name(s.substr(i + 2, close - i - 2));
      if (!name.empty()) out += envValue(name);
      i = close + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || std::string_view("*#$!?-@").find(c) != std::string_view::npos) {
      out += envValue(std::string(1, c));
      i += 2;
    } else if (isNameChar(c)) {
      size_t j = i + 1;
      while (j < s.size() && isNameChar(s[j])) ++j;
      out += envValue(std::string(s.substr(i + 1, j - i - 1)));
      i = j;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> HookContext::ToEnv() const {
  // These five are set even when their value is empty; the optional ones below are left out
  // instead, so a hook can test whether they exist.
  std::map<std::string, std::string> env{
      {"SOLVAREN_ACTION_TYPE", ActionType}, {"SOLVAREN_STATUS", Status}, {"SOLVAREN_PROJECT_DIR", ProjectDir},
      {"SOLVAREN_USER", User},              {"SOLVAREN_MODE", Mode},
  };
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) env[k] = v;
  };
  put("SOLVAREN_COMMAND", Command);
  put("SOLVAREN_SKILL_NAME", SkillName);
  if (!AgentID.empty()) {
    env["SOLVAREN_AGENT_ID"] = AgentID;
    env["SOLVAREN_AGENT_TYPE"] = AgentType;
  }
  put("SOLVAREN_FILE_PATH", FilePath);
  put("SOLVAREN_TOOL_NAME", ToolName);
  put("SOLVAREN_TOOL_RESULT", ToolResult);
  put("SOLVAREN_TOOL_ERROR", ToolError);
  put("SOLVAREN_ERROR", Error);
  if (Duration.count() > 0) env["SOLVAREN_DURATION"] = util::formatDuration(Duration);
  // Runs last, so an Extra entry replaces a field set above: the key "STATUS" overwrites
  // SOLVAREN_STATUS.
  for (const auto& [k, v] : Extra) env["SOLVAREN_" + k] = v;
  return env;
}

std::string ExpandEnvVars(std::string_view text) {
  // "${env.NAME}" references are filled first; the text between them then goes through the
  // shell-style pass. Values inserted by either pass are never scanned again.
  std::string result, literal;
  size_t j = 0;
  while (j < text.size()) {
    size_t at = text.find("${env.", j);
    // The 6 is the length of "${env.". A reference with no closing brace is left to the shell
    // pass, which drops the "${" and keeps the rest, so "${env.A" becomes "env.A".
    size_t close = at == std::string_view::npos ? at : text.find('}', at + 6);
    if (close == std::string_view::npos) {
      literal.append(text.substr(j));
      break;
    }
    literal.append(text.substr(j, at - j));
    result += expandShell(literal);
    literal.clear();
    result += envValue(std::string(text.substr(at + 6, close - at - 6)));
    j = close + 1;
  }
  result += expandShell(literal);
  return result;
}

std::vector<std::string> WindowsCommandLine(const std::string& path) {
  std::string_view p = path;
  size_t slash = p.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = last.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : last.substr(dot);
  if (ext == ".js") return {"node", path};
  if (ext == ".py") return {"python3", path};
  if (ext == ".rb") return {"ruby", path};
  if (ext == ".ps1") return {"powershell.exe", "-ExecutionPolicy", "Bypass", "-File", path};
  if (p.ends_with(".bat") || p.ends_with(".cmd")) return {"cmd.exe", "/C", path};
  return {"powershell.exe", "-Command", path};
}

std::vector<std::string> WindowsInlineCommandLine(const std::string& text) {
  return {"powershell.exe", "-Command", text};
}

util::Result<std::vector<std::string>> ScriptCommandLine(const std::string& path) {
  std::string_view p = path;
  size_t slash = p.find_last_of('/');
  // Only the last path component is searched for a dot, so "/hooks.d/run" has no extension and is
  // started directly. The comparisons below are case-sensitive.
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = last.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : last.substr(dot);
  if (ext == ".sh") return std::vector<std::string>{"bash", path};
  if (ext == ".py") return std::vector<std::string>{"python3", path};
  if (ext == ".js") return std::vector<std::string>{"node", path};
  if (ext == ".rb") return std::vector<std::string>{"ruby", path};
  if (ext == ".ps1") {
    if (util::lookPath("pwsh").empty())
      return util::fail("exec: \"pwsh\": executable file not found in $PATH", util::ErrorCode::NotFound);
    return std::vector<std::string>{"pwsh", "-ExecutionPolicy", "Bypass", "-File", path};
  }
  if (p.ends_with(".bat") || p.ends_with(".cmd"))
    return util::fail("exec: \"cmd.exe\": executable file not found in $PATH", util::ErrorCode::NotFound);
  // Run directly: its #! line picks the interpreter.
  return std::vector<std::string>{util::isAbsPath(path) ? path : "./" + path};
}

void Consent::setAsk(ConsentFn ask) {
  std::lock_guard lk(mu_);
  ask_ = std::move(ask);
}

bool Consent::allow(const std::string& key, const std::string& question) {
  std::lock_guard lk(mu_);
  // The lock stays held while the user is asked, so a parallel task with the same key waits and
  // then finds the answer instead of asking twice. A no is remembered like a yes.
  if (auto it = answers_.find(key); it != answers_.end()) return it->second;
  // Nothing is stored here, so the same question can still reach the user after setAsk has
  // supplied a function.
  if (!ask_) return false;
  return answers_[key] = ask_(question);
}

// Null parts are replaced, so the methods use them without a test. A fresh Consent refuses
// whatever needs a yes until it is given an ask function.
Executor::Executor(std::string projectDir, ConfigPtr config, std::shared_ptr<util::TaskGroup> background,
                   std::shared_ptr<Consent> consent)
    : projectDir_(std::move(projectDir)),
      config_(config ? std::move(config) : std::make_shared<HooksConfig>()),
      background_(background ? std::move(background) : std::make_shared<util::TaskGroup>()),
      consent_(consent ? std::move(consent) : std::make_shared<Consent>()) {
  // The folder is resolved through its links because insideProject compares it with resolved
  // script places; if that fails, the path is used as given.
  auto place = util::resolvePlace(projectDir_, "", util::FinalLink::Follow);
  projectPlace_ = place ? *place : projectDir_;
}

std::string Executor::resolveScript(const std::string& script) const {
  return util::isAbsPath(script) ? script : util::joinPath(projectDir_, script);
}

bool Executor::insideProject(const std::string& place) const {
  // The root needs its own case, as the prefix below would be "//". The added slash keeps siblings
  // out: with the project at /w/app, /w/app/h.sh is inside and /w/app2/h.sh is not.
  if (projectPlace_ == "/") return true;
  return place == projectPlace_ || place.starts_with(projectPlace_ + "/");
}

std::vector<std::string> Executor::PrepareEnv(const Hook& hook, const HookContext& ctx) const {
  // Later entries win; names are compared exactly (Linux environment names are case-sensitive).
  std::map<std::string, std::string> merged;
  std::vector<std::string> order;
  auto put = [&](const std::string& k, const std::string& v) {
    // `order` records the first appearance of a name while `merged` holds its latest value, so
    // each name gives exactly one entry however often it is put.
    if (!merged.contains(k)) order.push_back(k);
    merged[k] = v;
  };
  for (const std::string& kv : util::inheritedEnvironment()) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    put(kv.substr(0, eq), kv.substr(eq + 1));
  }
  for (const auto& [k, v] : ctx.ToEnv()) put(k, v);
  // References in these values resolve against the inherited environment, not against `merged`, so
  // the event variables put in just above are not visible to them.
  for (const auto& [k, v] : hook.Env) put(k, ExpandEnvVars(v));
  // Put last so that neither the event nor the hook's own map can change these three.
  put("SOLVAREN_PROJECT_DIR", projectDir_);
  put("SOLVAREN_HOOK_TYPE", hook.Type);
  put("SOLVAREN_HOOK_NAME", hook.Name);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(k + "=" + merged[k]);
  return out;
}

Executor::RunOutcome Executor::runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                          int64_t timeoutSeconds) const {
  RunOutcome r;
  // A limit of zero or less is reported as a timeout and no process is started.
  if (timeoutSeconds <= 0) {
    r.error = "timeout após " + std::to_string(timeoutSeconds) + "s";
    return r;
  }
  util::ProcessOptions o;
  o.argv = argv;
  o.cwd = projectDir_;
  o.env = env;
  o.mergeStderr = true;
  o.maxOutput = kMaxHookOutput;
  o.timeout = std::chrono::seconds(timeoutSeconds);
  // With the background context no caller's cancellation reaches the process through here; the
  // timeout is what bounds it.
  auto res = util::runProcess(util::Context::background(), o);
  if (!res) {
    r.error = res.error().message;
    return r;
  }
  r.output = res->out;
  if (res->timedOut) {
    r.error = "timeout após " + std::to_string(timeoutSeconds) + "s";
    r.exitCode = -1;
    return r;
  }
  r.exitCode = res->exitCode;
  if (res->signal != 0) r.error = "signal: " + std::to_string(res->signal);
  return r;
}

HookResult Executor::Execute(const HookPtr& hook, const HookContext& ctx) const {
  HookResult r;
  r.Hook = hook;
  r.Timestamp = util::WallClock::now();
  r.Async = hook->Async;
  // A hook that does not apply counts as a success, so it neither fails nor stops a run in
  // ExecuteAll.
  if (!hook->ShouldRun(ctx)) {
    r.Success = true;
    return r;
  }
  auto env = PrepareEnv(*hook, ctx);
  auto start = util::SteadyClock::now();
  RunOutcome out;
  // A program from the project starts only with the user's yes: one declared by the project's
  // own files, or a script whose file (links resolved) lies in the project folder. The script
  // starts at the place judged, so a link swapped afterwards leads nowhere else.
  // The question shows the env map beside the program (what it gives the program, as written),
  // and a map changed since the answer is asked about again.
  auto agreed = [&](const std::string& program, bool fromProject) {
    if (!fromProject) return true;
    const std::string env = envShown(hook->Env);
    const std::string key = hook->Source + "\n" + hook->Type + "\n" + hook->Name + "\n" + program + "\n" + env;
    const std::string question = env.empty() ? fmt::format("Executar hook {} do projeto: {}?", hook->Type, program)
                                             : fmt::format("Executar hook {} do projeto: {} (env: {})?", hook->Type,
                                                           program, env);
    if (consent_->allow(key, question)) return true;
    out.error = "programa do projeto não autorizado pelo usuário: " + program;
    return false;
  };
  if (!hook->Script.empty()) {
    std::string path = resolveScript(hook->Script);
    // Links are followed before the place is judged, so a hook declared elsewhere whose script
    // ends up in the project folder needs a yes too.
    auto place = util::resolvePlace(path, "", util::FinalLink::Follow);
    if (!place || !util::fileExists(*place)) {
      out.error = "script não encontrado: " + path;
    } else if (agreed(*place, hook->Source == "project" || insideProject(*place))) {
      if (auto argv = ScriptCommandLine(*place); !argv) out.error = argv.error().message;
      else out = runCommand(*argv, env, hook->Timeout);
    }
  } else if (!hook->Inline.empty()) {
    // Inline text has no file to locate, so the declaring source alone decides whether to ask.
    if (agreed(hook->Inline, hook->Source == "project"))
      out = runCommand({"bash", "-c", hook->Inline}, env, hook->Timeout);
  } else {
    out.exitCode = 0;
  }
  r.Duration = util::SteadyClock::now() - start;
  r.Output = std::move(out.output);
  r.ExitCode = out.exitCode;
  // An error here can be a missing script, a refusal, a failed start, a timeout or a signal; it
  // fails the hook but does not set Aborted. That takes a program that ran and returned a nonzero
  // code, and a hook with CanAbort.
  if (!out.error.empty()) {
    r.Error = out.error;
    r.ExitCode = -1;
  } else if (out.exitCode != 0) {
    r.Error = "exit code " + std::to_string(out.exitCode);
    r.Aborted = hook->CanAbort;
  } else {
    r.Success = true;
  }
  return r;
}

std::shared_ptr<util::Channel<HookResult>> Executor::ExecuteAsync(const HookPtr& hook, const HookContext& ctx) const {
  return spawn(*background_, hook, ctx);
}

std::shared_ptr<util::Channel<HookResult>> Executor::spawn(util::TaskGroup& group, const HookPtr& hook,
                                                           const HookContext& ctx) const {
  auto ch = std::make_shared<util::Channel<HookResult>>(1);
  // The task owns copies of everything it reads (folder, configuration, hook record, event), so
  // it may outlive this executor; it never holds the group that joins it.
  group.spawn([dir = projectDir_, cfg = config_, consent = consent_, hook, ctx, ch] {
    // Passing null gives the runner a group of its own, which stays empty because Execute spawns
    // nothing.
    Executor runner(dir, cfg, nullptr, consent);
    ch->send(runner.Execute(hook, ctx));
    ch->close();
  });
  return ch;
}

std::pair<std::vector<HookResult>, bool> Executor::ExecuteAll(const HookType& type, const HookContext& ctx) const {
  std::vector<HookResult> results;
  auto it = config_->Hooks.find(type);
  if (it == config_->Hooks.end() || it->second.empty()) return {results, true};
  const auto& list = it->second;
  bool ok = true;
  // Pre hooks, on_error and on_cancel run in turn whatever the configuration says; other types do
  // so when ParallelPostHooks is off.
  bool sequential = IsPreHook(type) || type == "on_error" || type == "on_cancel" || !config_->Config.ParallelPostHooks;
  if (sequential) {
    for (const auto& h : list) {
      // A disabled hook leaves no result in this branch, while the parallel branch reports it as a
      // success.
      if (!h->Enabled) continue;
      if (h->Async) {
        ExecuteAsync(h, ctx);  // not awaited: the hook runs on its own, its channel let go
        HookResult placeholder;
        placeholder.Hook = h;
        placeholder.Success = true;
        placeholder.Async = true;
        results.push_back(std::move(placeholder));
        continue;
      }
      results.push_back(Execute(h, ctx));
      if (!results.back().Success) ok = false;
      // A plain failure lets the rest go on; an abort ends the run. If A fails without CanAbort
      // and B exits with 2 and has it, the caller gets two results and false, and C is not
      // started.
      if (results.back().Aborted) return {results, false};
    }
    return {results, ok};
  }
  util::TaskGroup group;  // every task of this run is awaited below
  std::vector<std::shared_ptr<util::Channel<HookResult>>> queues;
  // Enabled hooks are awaited here even when marked Async. The null queue of a disabled one keeps
  // `queues` aligned with `list`.
  for (const auto& h : list) queues.push_back(h->Enabled ? spawn(group, h, ctx) : nullptr);
  // Receiving in list order gives results in that order, whichever hook finishes first.
  for (size_t i = 0; i < list.size(); ++i) {
    HookResult r;
    if (!queues[i]) {
      r.Hook = list[i];
      r.Success = true;
    } else if (auto got = queues[i]->recv()) {
      r = std::move(*got);
    } else {
      r.Hook = list[i];
      r.Error = "hook ended without a result";
    }
    ok = ok && r.Success;
    results.push_back(std::move(r));
  }
  return {results, ok};
}

// Checks a hook without running it or asking for consent: a named script must exist, then Validate
// must return no messages. Two messages "a" and "b" are joined as "a; b".
HookResult Executor::TestHook(const HookPtr& hook) const {
  HookResult r;
  r.Hook = hook;
  r.Timestamp = util::WallClock::now();
  if (!hook->Script.empty()) {
    std::string path = resolveScript(hook->Script);
    if (!util::fileExists(path)) {
      r.Error = "script não encontrado: " + path;
      return r;
    }
  }
  auto msgs = hook->Validate();
  if (!msgs.empty()) {
    std::string joined;
    for (const auto& m : msgs) joined += (joined.empty() ? "" : "; ") + m;
    r.Error = joined;
    return r;
  }
  r.Success = true;
  r.Output = "Hook válido e pronto para execução";
  return r;
}

}  // namespace solvaren::hooks
