/*
 * Turns a skill into the text handed to its caller, running its hook programs and the skills it
 * depends on along the way. Execute checks the arguments, resolves the variables, settles consent,
 * runs the pre-hook and the dependencies, then fills the instructions and runs the post-hook.
 * Dependencies come back through Execute, so nested runs share the members: running_ is the stack
 * of skill names being run and is empty only for a top-level run, consented_ is the user's answer
 * for the whole run, and loader_ holds the skill table it uses. Because of that shared state, one
 * Executor carries one top-level run at a time. GetInstructions is the shorter path that fills the
 * text without hooks, dependencies or a question.
 */
#include "skills/executor.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "util/files.h"
#include "util/hidden_chars.h"
#include "util/git.h"
#include "util/log.h"
#include "util/place.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::skills {

namespace {

std::string errText(const std::optional<util::Error>& e) { return e ? e->message : ""; }

}  // namespace

// Text form of a JSON value as it stands in a placeholder or a hook's environment: a string comes
// without its quotes, null becomes "<nil>", and arrays and objects fall through to their JSON
// text.
std::string plainValue(const util::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return util::formatFloat(v.get<double>());
  if (v.is_null()) return "<nil>";
  return util::dumpJson(v);
}

// Replaces each known ${name} in one pass from left to right. A value put in is not scanned again,
// so a "${...}" inside a value stays as text. used, when given, receives one entry for each
// replacement, repeats included; unknown names are not recorded.
std::string fillPlaceholders(std::string_view text, const Variables& vars, std::vector<std::string>* used) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find("${", i);
    if (at == std::string_view::npos) break;
    size_t close = text.find('}', at + 2);
    // An opening "${" with no "}" after it ends the scan, and the append after the loop copies the
    // rest unchanged.
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    auto it = vars.find(std::string(text.substr(at + 2, close - at - 2)));
    if (it != vars.end()) {
      out += it->second;
      if (used) used->push_back(it->first);
      i = close + 1;
    } else {
      // Going on just after the "${" lets an inner placeholder still be found: in "${a${user}" the
      // first name read is "a${user", which is unknown, so "${" is kept and the next search finds
      // "${user}", giving "${a" followed by the user's name.
      out += "${";  // unknown: kept, and the scan goes on just after its "${"
      i = at + 2;
    }
  }
  out.append(text.substr(i));
  return out;
}

// Returns one message for each problem, and an empty list when the arguments can be used. It also
// changes args in place: a value that is not an object becomes an empty object, and missing
// optional arguments receive their defaults, which the caller then sees. A required argument's
// default is not used, so leaving it out is still reported. Names the skill does not declare pass
// without a message.
std::vector<std::string> Skill::ValidateArguments(util::Json& args) const {
  std::vector<std::string> msgs;
  if (!args.is_object()) args = util::Json::object();
  // Defaults first, so a default outside its own choices is refused like a value given.
  for (const auto& a : Arguments)
    if (!args.contains(a.Name) && !a.Required && a.Default) args[a.Name] = *a.Default;
  for (const auto& a : Arguments) {
    auto it = args.find(a.Name);
    if (it != args.end()) {
      if (!a.Choices.empty() && it->is_string()) {
        const std::string v = it->get<std::string>();
        if (std::find(a.Choices.begin(), a.Choices.end(), v) == a.Choices.end())
          msgs.push_back("valor inválido para " + a.Name + ": " + v);
      }
    } else if (a.Required) {
      msgs.push_back("argumento obrigatório não fornecido: " + a.Name);
    }
  }
  return msgs;
}

// --- variables ---------------------------------------------------------------------------------

std::string VariableResolver::GetUser() {
  if (auto it = cache_.find("user"); it != cache_.end()) return it->second;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r can return 0 and still leave found null when the user has no entry, so both are
  // checked. The name points into buf and is therefore copied to the cache before buf goes away.
  // The "unknown" fallback is not cached, so the next call looks again.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return cache_["user"] = found->pw_name;
  return "unknown";
}

std::string VariableResolver::GetProjectName() {
  if (auto it = cache_.find("project.name"); it != cache_.end()) return it->second;
  return cache_["project.name"] = util::baseName(projectDir_);
}

// Output of one git command in the project folder, trimmed and cached under key. A hit ignores
// args, so each key must belong to one command. A failed start, a timeout or a non-zero exit is
// cached too, as an empty string, so a folder without a repository is tried once per key and a
// later change of branch is not seen by this resolver.
std::string VariableResolver::git(const std::string& key, const std::vector<std::string>& args) {
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  // With the repository's programs switched off (util/git.h): a cloned project's git folder
  // starts nothing and fetches nothing for a skill's variables.
  util::GitCall call;
  call.folder = projectDir_;
  call.args = args;
  call.timeout = std::chrono::seconds(30);
  call.maxOutput = 64 * 1024;
  std::string value;
  if (auto r = util::runGit(util::Context::background(), call); r && !r->timedOut && r->exitCode == 0)
    value = util::trimSpace(r->out);
  return cache_[key] = value;
}

// On a detached HEAD git answers this with the word "HEAD" and not a branch name.
std::string VariableResolver::GetGitBranch() { return git("git.branch", {"rev-parse", "--abbrev-ref", "HEAD"}); }
std::string VariableResolver::GetGitCommit() { return git("git.commit", {"rev-parse", "--short", "HEAD"}); }
std::string VariableResolver::GetGitRemote() { return git("git.remote", {"config", "--get", "remote.origin.url"}); }

// Builds the map that placeholders and hook environments draw on. Order decides clashes: the
// arguments go in first, so an argument named "user" or "date" is overwritten by the built-in
// value. skill may be null, and then no skill.* entries are set here.
Variables VariableResolver::Resolve(const Skill* skill, const util::Json& args) {
  Variables v;
  if (args.is_object())
    for (const auto& [k, val] : args.items()) v[k] = plainValue(val);
  v["user"] = GetUser();
  // Read once, so that timestamp, date and time describe the same instant even around midnight.
  auto now = util::WallClock::now();
  v["timestamp"] = util::formatLocal(now, "%Y-%m-%d %H:%M:%S");
  v["date"] = util::formatLocal(now, "%Y-%m-%d");
  v["time"] = util::formatLocal(now, "%H:%M:%S");
  v["project.name"] = GetProjectName();
  v["project.dir"] = projectDir_;
  v["git.branch"] = GetGitBranch();
  v["git.commit"] = GetGitCommit();
  v["git.remote"] = GetGitRemote();
  if (skill) {
    v["skill.name"] = skill->Name;
    v["skill.version"] = skill->Version;
    v["skill.mode"] = skill->Mode;
  }
  for (const std::string& kv : util::inheritedEnvironment()) {
    // Split at the first "=" only: "A=b=c" gives env.A the value "b=c". Entries without "=" are
    // passed over.
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    v["env." + kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return v;
}

// --- runs ----------------------------------------------------------------------------------------

Executor::Executor(std::string projectDir, std::string level, HistoryLogger history, VariableResolver resolver)
    : projectDir_(std::move(projectDir)),
      level_(std::move(level)),
      history_(std::move(history)),
      resolver_(std::move(resolver)) {
  // Kept with links followed because insideProject compares it, as text, with places resolved the
  // same way. If it cannot be resolved, the path as given is used.
  auto place = util::resolvePlace(projectDir_, "", util::FinalLink::Follow);
  projectPlace_ = place ? *place : projectDir_;
}

// Nobody is asked anything here, so environment values are filled in only when the instructions do
// not come from the project. The arguments are not validated either, so declared defaults are not
// added; skill must not be null.
std::string Executor::GetInstructions(const SkillPtr& skill, util::Json args) {
  auto vars = resolver_.Resolve(skill.get(), args);
  return fill(skill, vars, !instructionsFromProject(*skill));
}

// Without the environment, the env.* names are removed from the map before filling, which makes
// them unknown to fillPlaceholders: "${env.HOME}" then stays in the text as written.
std::string Executor::fill(const SkillPtr& skill, const Variables& vars, bool withEnvironment) const {
  if (withEnvironment) return fillPlaceholders(skill->GetInstructions(), vars);
  Variables kept;
  for (const auto& [k, v] : vars)
    if (!k.starts_with("env.")) kept.emplace(k, v);
  return fillPlaceholders(skill->GetInstructions(), kept);
}

// Describes a run without starting a hook or a dependency. Values of env.* variables are shown as
// "***", and the preview prints the instructions with their placeholders unfilled.
std::string Executor::dryRunText(const Skill& s, const Variables& vars) {
  std::string out = "[DRY-RUN] Skill: " + s.Name + "\n";
  for (int i = 0; i < 37; ++i) out += "─";
  out += "\nModo seria ativado: " + s.Mode + "\n";
  if (s.Firewall) {
    out += "Firewall merge:\n";
    if (!s.Firewall->Allow.empty()) out += "  allow: " + util::formatList(s.Firewall->Allow) + "\n";
    if (!s.Firewall->Deny.empty()) out += "  deny: " + util::formatList(s.Firewall->Deny) + "\n";
  }
  out += "\nVariáveis:\n";
  for (const auto& [k, v] : vars)
    out += "  ${" + k + "} = " + (k.starts_with("env.") ? std::string("***") : v) + "\n";
  if (s.Hooks) {
    out += "\nHooks:\n";
    if (!s.Hooks->Pre.empty()) out += "  pre: " + s.Hooks->Pre + "\n";
    if (!s.Hooks->Post.empty()) out += "  post: " + s.Hooks->Post + "\n";
    if (!s.Hooks->OnError.empty()) out += "  on_error: " + s.Hooks->OnError + "\n";
  }
  if (s.DependsOn && !s.DependsOn->Skills.empty())
    out += "\nDependências: " + util::formatList(s.DependsOn->Skills) + "\n";
  // Only instructions already in memory are shown: a dry run reads no file.
  if (!s.Instructions.empty()) {
    out += "\nInstruções (preview):\n";
    auto lines = util::split(s.Instructions, "\n");
    // Ten lines at most: a text of 12 lines shows 10 and then "...", one of exactly 10 shows no
    // dots.
    for (size_t i = 0; i < lines.size() && i < 10; ++i) out += "  " + lines[i] + "\n";
    if (lines.size() > 10) out += "  ...\n";
  }
  out += "\n[DRY-RUN] Nenhuma ação foi executada.\n";
  return out;
}

// The order of the cases matters. A hook under ".solvaren/" belongs to the project folder even
// when the skill lies elsewhere; any other relative hook is taken from the skill's own folder, so
// "run.sh" in a skill at "/s/x" becomes "/s/x/run.sh". A skill without a folder leaves the path
// relative.
std::string Executor::hookPath(const Skill& skill, const std::string& hook) const {
  if (util::isAbsPath(hook)) return hook;
  if (hook.starts_with(".solvaren/")) return util::joinPath(projectDir_, hook);
  if (!skill.SourceDir.empty()) return util::joinPath(skill.SourceDir, hook);
  return hook;
}

// The file that would really start, with links followed to the end, or "" when it cannot be
// resolved. Callers must handle "": needsConsent counts it as needing a yes, and runHook refuses
// to start it.
std::string Executor::programPlace(const Skill& skill, const std::string& hook) const {
  auto place = util::resolvePlace(hookPath(skill, hook), "", util::FinalLink::Follow);
  return place ? *place : "";
}

// Expects a resolved place, since it compares text only. The added "/" keeps siblings apart: with
// the project at "/w/app", "/w/app/x" is inside and "/w/app2/x" is not. A project at "/" needs its
// own case because the prefix would otherwise be "//".
bool Executor::insideProject(const std::string& place) const {
  if (place.empty() || projectPlace_.empty()) return false;
  if (projectPlace_ == "/") return true;
  return place == projectPlace_ || place.starts_with(projectPlace_ + "/");
}

// A skill that is neither built-in nor personal counts as the project's. A personal one does too
// when its folder is a link that leads into the project.
bool Executor::definedByProject(const Skill& skill) const {
  if (skill.IsBuiltIn || skill.SourceDir.empty()) return false;
  if (!skill.IsPersonal) return true;
  auto folder = util::resolvePlace(skill.SourceDir, "", util::FinalLink::Follow);
  return folder && insideProject(*folder);
}

// Wider than definedByProject: it also catches a personal skill whose folder lies outside the
// project but whose SKILL.md is a link to a file inside it.
bool Executor::instructionsFromProject(const Skill& skill) const {
  if (definedByProject(skill)) return true;
  if (skill.IsBuiltIn || skill.SourceDir.empty()) return false;
  auto md = util::resolvePlace(util::joinPath(skill.SourceDir, "SKILL.md"), "", util::FinalLink::Follow);
  return md && insideProject(*md);
}

// Where the program lies counts as well as who defined the skill, so even a built-in skill needs a
// yes for a hook whose file is in the project.
bool Executor::needsConsent(const Skill& skill, const std::string& place) const {
  // A place that cannot be resolved is judged as the worst case.
  return place.empty() || insideProject(place) || definedByProject(skill);
}

// Walks the skill and its dependencies depth first, adding a line for each hook program and
// setting fromProject if one of them needs consent. seen stops the walk on circular dependencies
// and lists a shared dependency once. Unknown names are passed over here; runDependencies reports
// them when the run reaches them.
void Executor::collectPrograms(const Skill& skill, std::vector<std::string>& seen, Programs& out) {
  if (std::find(seen.begin(), seen.end(), skill.Name) != seen.end()) return;
  seen.push_back(skill.Name);
  const bool defined = definedByProject(skill);
  auto add = [&](const char* kind, const std::string& hook) {
    if (hook.empty()) return;
    const std::string place = programPlace(skill, hook);
    std::string where = skill.IsBuiltIn ? "built-in" : defined ? "projeto" : "pessoal";
    if (!skill.SourceDir.empty()) where += ": " + skill.SourceDir;
    // A place that cannot be resolved is shown by its unresolved path, so the user still sees the
    // hook's name; needsConsent below then makes it count as coming from the project.
    out.lines += fmt::format("  {} {}: {}{} ({})\n", skill.Name, kind, place.empty() ? hookPath(skill, hook) : place,
                             insideProject(place) ? " [no projeto]" : "", where);
    if (needsConsent(skill, place)) out.fromProject = true;
  };
  if (skill.Hooks) {
    add("pre", skill.Hooks->Pre);
    add("post", skill.Hooks->Post);
    add("on_error", skill.Hooks->OnError);
    add("on_cancel", skill.Hooks->OnCancel);
  }
  if (!skill.DependsOn || skill.DependsOn->Skills.empty()) return;
  const auto& skills = table();
  for (const auto& name : skill.DependsOn->Skills)
    if (auto it = skills.find(name); it != skills.end()) collectPrograms(*it->second, seen, out);
}

// Names of the environment variables that the instructions would actually put into the text, found
// by filling them once and discarding the result. Only the top-level skill is asked about, because
// runDependencies does not use a dependency's output.
std::vector<std::string> Executor::environmentShown(const SkillPtr& skill, const Variables& vars) const {
  // A compiled-in skill's instructions come from the program, whatever folder holds its
  // metadata; they are not loaded here, so nothing is written before the question.
  if (skill->IsCoreGo() || !instructionsFromProject(*skill)) return {};
  std::vector<std::string> used, names;
  fillPlaceholders(skill->GetInstructions(), vars, &used);
  for (const auto& name : used) {
    if (!name.starts_with("env.")) continue;
    std::string variable = name.substr(4);
    // used repeats a name for each occurrence, while the notice should name each variable once, in
    // order of first use.
    if (std::find(names.begin(), names.end(), variable) == names.end()) names.push_back(std::move(variable));
  }
  return names;
}

// Loaded on first use and then kept, so the list shown to the user and the dependencies that run
// come from the same table. The reference ends when loader_ is reset at the start of the next
// top-level run.
const SkillTable& Executor::table() {
  if (!loader_) {
    loader_.emplace(projectDir_);
    loader_->LoadAll();
  }
  return loader_->skills();
}

// Starts one hook program in the project folder and waits for it. An error carries the reason:
// file not found, consent missing, failure to start, cancelled, timed out, or a non-zero end.
util::Status Executor::runHook(const util::Context& ctx, const Skill& skill, const std::string& hook, const Variables& vars) {
  // Judged again just before the start: the file a link leads to now is the one that starts.
  const std::string place = programPlace(skill, hook);
  if (place.empty() || !util::fileExists(place)) return util::fail("hook não encontrado: " + hook);
  if (needsConsent(skill, place) && !consented_)
    return util::fail("programa do projeto não autorizado pelo usuário: " + place);
  util::ProcessOptions o;
  o.argv = {place};  // the file itself (absolute, no link), never a PATH lookup
  o.cwd = projectDir_;
  // Each variable reaches the program as SKILL_ plus its name in capitals. Dots are kept, so
  // project.name arrives as "SKILL_PROJECT.NAME".
  for (const auto& [k, v] : vars) {
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    o.extraEnv.push_back("SKILL_" + name + "=" + v);
  }
  o.mergeStderr = true;
  o.onOutput = [](std::string_view piece) {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fflush(stdout);
  };
  o.maxOutput = 64 * 1024;
  // A skill timeout of zero or less leaves the default of ProcessOptions in place.
  if (skill.Timeout > 0) o.timeout = std::chrono::seconds(skill.Timeout);
  auto r = util::runProcess(ctx, o);
  if (!r) return util::fail(r.error());
  // Cancellation and timeout are looked at before the exit code, so that the message names the
  // cause and not just the way the process ended.
  if (r->cancelled) return util::fail("cancelado");
  if (r->timedOut) return util::fail(fmt::format("timeout após {}s", skill.Timeout));
  if (r->exitCode != 0) {
    if (r->signal != 0) return util::fail(fmt::format("signal: {}", r->signal));
    return util::fail(fmt::format("exit status {}", r->exitCode));
  }
  return util::ok();
}

// Runs the dependencies in their listed order and stops at the first that fails. The caller must
// have checked that DependsOn is set, as it is dereferenced at once.
util::Status Executor::runDependencies(const util::Context& ctx, const Skill& skill, const OutputFn& output) {
  const auto& skills = table();
  for (const auto& name : skill.DependsOn->Skills) {
    auto it = skills.find(name);
    if (it == skills.end()) return util::fail("skill dependente não encontrada: " + name);
    // running_ holds the chain of callers. If A needs B and B needs A, it is A, B when A comes up
    // again, and the message reads "A -> B -> A". Without this check the recursion would not end.
    if (std::find(running_.begin(), running_.end(), name) != running_.end()) {
      std::string chain;
      for (const auto& n : running_) chain += n + " -> ";
      return util::fail("dependência circular: " + chain + name);
    }
    // A dependency gets no arguments from its caller: its defaults apply, and one with a required
    // argument fails validation. No confirm function is passed either, since running_ is not empty
    // and the question is skipped.
    util::Json none = util::Json::object();
    auto [res, err] = Execute(ctx, it->second, false, &none, output, nullptr);
    if (err || !res.Success) return util::fail("skill " + name + " falhou");
  }
  return util::ok();
}

// The caller's argsIn is changed: it ends up as an object with defaults filled in. A refusal by
// the user is not an error; it comes back with WasCancelled set, Success not set and no error.
// Other failures stand both in the result's Error and in the returned pair.
std::pair<ExecuteResult, std::optional<util::Error>> Executor::Execute(const util::Context& ctx,
                                                                       const SkillPtr& skillPtr, bool dryRun,
                                                                       util::Json* argsIn, const OutputFn& output,
                                                                       const ConfirmFn& confirm) {
  const util::WallTime startWall = util::WallClock::now();
  // The wall clock dates the history entry, while durations use the steady clock, which does not
  // jump when the system time is changed.
  const auto start = util::SteadyClock::now();
  ExecuteResult r;
  r.WasDryRun = dryRun;
  util::Json localArgs = util::Json::object();
  util::Json& args = argsIn ? *argsIn : localArgs;
  if (!args.is_object()) args = util::Json::object();
  const Skill& skill = *skillPtr;
  auto since = [&] { return util::SteadyClock::now() - start; };
  // What could not be done on the way (a hook program that failed, the run history not written)
  // is said to whoever watches the run, else in the log; the run's own outcome stands.
  auto say = [&](const std::string& text) {
    if (output) output(text);
    else util::logf("[skills] {}", text);
  };
  auto tell = [&](const char* hook, const util::Status& st) {
    if (!st) say(fmt::format("⚠ {} falhou: {}", hook, st.error().message));
  };
  auto tellHistory = [&](const util::Status& st) {
    if (!st) say("⚠ histórico da skill não salvo: " + st.error().message);
  };

  // Validation comes before the variables are resolved, because the defaults it adds must become
  // variables too. A run refused here leaves no history entry.
  auto msgs = skill.ValidateArguments(args);
  if (!msgs.empty()) {
    std::string joined;
    for (const auto& m : msgs) joined += (joined.empty() ? "" : "; ") + m;
    r.Error = util::Error("argumentos inválidos: " + joined);
    return {r, r.Error};
  }
  Variables vars = resolver_.Resolve(&skill, args);

  if (dryRun) {
    r.Output = dryRunText(skill, vars);
    r.Success = true;
    r.Duration = since();
    if (output) output(r.Output);
    return {r, std::nullopt};
  }

  // Before anything starts, a top-level run says which programs it may start, where their files
  // lie and which environment values its instructions would show; whatever comes from the
  // project waits for the user's yes. A dependency's run goes on under its caller's answer.
  if (running_.empty()) {
    // A fresh table picks up skills changed since the last run, and a yes given for an earlier run
    // must not carry over to this one.
    loader_.reset();
    consented_ = false;
    Programs programs;
    std::vector<std::string> seen;
    collectPrograms(skill, seen, programs);
    const auto environment = environmentShown(skillPtr, vars);
    std::string notice;
    if (replacesBuiltIn(skill))
      notice += fmt::format("⚠ '{}' é uma skill do projeto ({}), não a skill built-in de mesmo nome\n", skill.Name,
                            skill.SourceDir);
    if (!programs.lines.empty()) notice += "Programas que esta skill pode iniciar:\n" + programs.lines;
    if (!environment.empty())
      notice += "Variáveis de ambiente que esta skill coloca na conversa: " + util::join(environment, ", ") + "\n";
    // Part of what the user answers: every character a reader cannot see is written out, as in
    // the question itself.
    if (!notice.empty() && output) output(util::escapeHidden(notice, U"\n"));
    // A program that needs consent or a single environment value is enough to require an answer.
    // With no way to ask, the run ends in an error before the pre-hook or a dependency starts.
    const bool mustAsk = programs.fromProject || !environment.empty();
    if (mustAsk && !confirm) {
      r.Error = util::Error(fmt::format(
          "confirmação necessária: a skill '{}' {}", skill.Name,
          programs.fromProject ? "inicia programas do projeto" : "coloca variáveis de ambiente na conversa"));
      r.Duration = since();
      return {r, r.Error};
    }
    // RequiresConfirmation alone asks only when a confirm function was given; the case of mustAsk
    // without one has already returned above.
    if ((skill.RequiresConfirmation || mustAsk) && confirm) {
      if (!confirm("Executar skill '" + skill.Name + "'?")) {
        r.WasCancelled = true;
        r.Duration = since();
        // Without the yes, a cancel program from the project is refused like any other.
        if (skill.Hooks && !skill.Hooks->OnCancel.empty())
          tell("on_cancel", runHook(util::Context::background(), skill, skill.Hooks->OnCancel, vars));
        tellHistory(history_.Log(startWall, skill.Name, args, "cancelled", r.Duration, "", resolver_.GetUser()));
        return {r, std::nullopt};
      }
      // Read later by runHook, here and in nested runs, and by the final fill, so this one yes
      // covers the dependencies as well.
      consented_ = true;
    }
  }

  // Written only once the question is settled. Dependencies pass through here too and leave their
  // own entries.
  tellHistory(history_.LogStart(skill.Name, args));
  running_.push_back(skill.Name);
  std::optional<util::Error> failure;
  if (skill.Hooks && !skill.Hooks->Pre.empty())
    if (auto st = runHook(ctx, skill, skill.Hooks->Pre, vars); !st) failure = util::wrap("pre-hook falhou", st.error());
  if (!failure && skill.DependsOn && !skill.DependsOn->Skills.empty())
    if (auto st = runDependencies(ctx, skill, output); !st) failure = util::wrap("dependência falhou", st.error());
  // Must balance the push on success and on failure: a name left behind would make the next
  // top-level run look like a dependency, and the question would be skipped.
  running_.pop_back();

  if (failure) {
    r.Error = failure;
    // Runs under a background context because the failure may be the cancellation of ctx itself,
    // which would otherwise stop this hook as well. Its own failure is only reported, and the
    // first error stays the result.
    if (skill.Hooks && !skill.Hooks->OnError.empty())
      tell("on_error", runHook(util::Context::background(), skill, skill.Hooks->OnError, vars));
    r.Duration = since();
    tellHistory(history_.Log(startWall, skill.Name, args, "error", r.Duration, errText(failure), resolver_.GetUser()));
    return {r, failure};
  }

  // Project instructions receive environment values only after a yes; otherwise their "${env.X}"
  // stays as written.
  r.Output = fill(skillPtr, vars, consented_ || !instructionsFromProject(skill));
  r.Success = true;
  // Runs after the instructions are filled. A failure here leaves Success true, and the history
  // entry still says "success".
  if (skill.Hooks && !skill.Hooks->Post.empty())
    if (auto st = runHook(ctx, skill, skill.Hooks->Post, vars); !st && output)
      output("⚠ post-hook falhou: " + st.error().message);
  r.Duration = since();
  tellHistory(history_.Log(startWall, skill.Name, args, "success", r.Duration, "", resolver_.GetUser()));
  return {r, std::nullopt};
}

}  // namespace solvaren::skills
