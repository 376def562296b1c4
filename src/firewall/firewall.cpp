#include "firewall/firewall.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tools/bash/bash_security.h"
#include "tools/credentials.h"
#include "tools/shell/execute_tool.h"
#include "tools/shell/repository_programs.h"
#include "tools/tool_spec.h"
#include "util/files.h"
#include "util/place.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::firewall {

namespace {

std::u32string runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.push_back(util::decodeRune(s, i, len));
    i += len;
  }
  return out;
}

// The end of the class opening at p[i] ("["), or npos when it is malformed.
size_t classEnd(const std::u32string& p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == U'^') ++j;
  size_t members = 0;
  while (j < p.size()) {
    if (p[j] == U']' && members > 0) return j;
    char32_t lo = p[j++];
    if (j + 1 < p.size() && p[j] == U'-' && p[j + 1] != U']') {
      char32_t hi = p[j + 1];
      if (hi < lo) return std::u32string::npos;
      j += 2;
    }
    ++members;
  }
  return std::u32string::npos;
}

bool wellFormed(const std::u32string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != U'[') continue;
    size_t end = classEnd(p, i);
    if (end == std::u32string::npos) return false;
    i = end;
  }
  return true;
}

bool inClass(const std::u32string& p, size_t open, size_t close, char32_t c) {
  size_t j = open + 1;
  bool negate = false;
  if (p[j] == U'^') {
    negate = true;
    ++j;
  }
  bool hit = false;
  while (j < close) {
    char32_t lo = p[j++], hi = lo;
    if (j + 1 < close && p[j] == U'-') {
      hi = p[j + 1];
      j += 2;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  return hit != negate;
}

// A whole-text glob in which `*` also matches slashes.
bool globMatch(const std::u32string& p, const std::u32string& t) {
  size_t pi = 0, ti = 0;
  size_t starP = std::u32string::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      if (p[pi] == U'*') {
        starP = pi++;
        starT = ti;
        continue;
      }
      if (p[pi] == U'?') {
        ++pi;
        ++ti;
        continue;
      }
      if (p[pi] == U'[') {
        size_t end = classEnd(p, pi);
        if (inClass(p, pi, end, t[ti])) {
          pi = end + 1;
          ++ti;
          continue;
        }
      } else if (p[pi] == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (starP == std::u32string::npos) return false;
    pi = starP + 1;
    ti = ++starT;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// The pieces between the stars, found in order in the target: anywhere, or, when anchored, the
// first piece at the target's start.
bool piecesInOrder(std::string_view pattern, std::string_view target, bool anchored) {
  size_t from = 0;
  bool first = true;
  for (const auto& piece : util::split(pattern, "*")) {
    if (piece.empty()) continue;
    size_t at = anchored && first ? (target.starts_with(piece) ? 0 : std::string_view::npos) : target.find(piece, from);
    if (at == std::string_view::npos) return false;
    from = at + piece.size();
    first = false;
  }
  return true;
}

// A pattern that names a place from the root of a file system ("/usr/*", "c:/windows/*").
bool rootedPattern(std::string_view p) {
  if (p.starts_with("/")) return true;
  return p.size() > 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/';
}

bool matchRule(const Rule& rule, const Request& request, std::string_view target) {
  if (rule.Tool != "*" && !util::equalFold(rule.Tool, request.Tool)) return false;
  if (!rule.Action.empty() && rule.Action != request.Action) return false;
  return std::any_of(rule.Patterns.begin(), rule.Patterns.end(),
                     [&](const std::string& p) { return matchPattern(p, target); });
}

// Backslashes as slashes and no trailing slash, case kept: the form containment compares.
std::string slashed(std::string_view s) {
  std::string out = util::replaceAll(s, "\\", "/");
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The real place a path names (util::resolvePlace, as the kernel resolves it: "lnk/.." is the
// parent of lnk's target, a dangling final link leads to where it would create the file); a
// relative path is taken from base, and is nowhere ("") without one. A final link is followed
// unless entryItself (a deletion removes the link, not what it names).
std::string realPlace(std::string_view path, std::string_view base, bool entryItself = false) {
  std::string p = slashed(path);
  if (p.empty() || (!util::isAbsPath(p) && p != "~" && !p.starts_with("~/") && base.empty())) return {};
  auto r = util::resolvePlace(p, base, entryItself ? util::FinalLink::Entry : util::FinalLink::Follow);
  return r ? *r : std::string();
}

Decision decide(std::string_view permission, std::string reason, std::string_view risk) {
  return Decision{std::string(permission), std::move(reason), std::string(risk)};
}

// The command line a shell call runs: the program and its arguments quoted as a shell reads them,
// or the command (tools::shell::commandLine); the target when the parameters name neither.
std::optional<std::string> shellCommand(const Request& request) {
  if (request.Action != kActionExecute && request.Action != kActionDelete) return std::nullopt;
  // Every name a shell call goes by: the classified forms, the call forms mapped onto the shell
  // step, and the shell forms.
  const tools::SpecTable& specs = tools::toolSpecs();
  const tools::Classification* c = specs.classification(request.Tool);
  const tools::CallRow* row = specs.callRow(request.Tool);
  if (!(c != nullptr && c->command) && !(row != nullptr && row->step == tools::CallStep::Shell) &&
      !specs.isShellCall(request.Tool))
    return std::nullopt;
  std::string line = request.Params.is_object() ? tools::shell::commandLine(request.Params) : std::string();
  if (line.empty()) line = request.Target;
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

std::vector<Rule> defaultRules() {
  return {
      {"deny_rm_rf_root", "Execute", "execute",
       {"rm -rf /", "rm -rf ~", "rm -rf /*", "rm -rf C:\\", "Remove-Item -Recurse -Force C:\\"}, "deny", "critical"},
      {"deny_system_files", "*", "write",
       {"/etc/*", "/usr/*", "/bin/*", "/sbin/*", "C:\\Windows\\*", "C:\\Program Files\\*"}, "deny", "critical"},
      {"confirm_credentials", "*", "read", tools::credentialPatterns(), "confirm_sensitive", "high"},
      {"confirm_delete", "*", "delete", {"*"}, "confirm", "medium"},
      {"allow_read", "*", "read", {"*"}, "allow", "low"},
  };
}

bool matchPattern(std::string_view pattern, std::string_view target) {
  const std::string p = normalizePath(pattern);
  const std::string t = normalizePath(target);
  const std::u32string pr = runes(p);
  if (wellFormed(pr) && globMatch(pr, runes(t))) return true;
  // A pattern naming a place from the root matches from the target's start: /home/me/usr/x is not
  // a system file for "/usr/*".
  return p.find('*') != std::string::npos && piecesInOrder(p, t, rootedPattern(p));
}

Firewall::Firewall() : Firewall(defaultRules()) {}

Firewall::Firewall(std::vector<Rule> initial) {
  for (auto& r : initial) rules.push_back(Entry{std::move(r), false});
}

std::shared_ptr<Firewall> New() { return std::make_shared<Firewall>(); }

void Firewall::SetWorkspacePath(std::string_view path) {
  std::string normalised = normalizePath(path);
  std::string root = normalised.empty() ? std::string() : realPlace(path, "");
  std::unique_lock lk(mu);
  workspacePath = std::move(normalised);
  workspaceRoot = std::move(root);
}

std::string Firewall::WorkspacePath() const {
  std::shared_lock lk(mu);
  return workspacePath;
}

std::string Firewall::WorkspaceRoot() const {
  std::shared_lock lk(mu);
  return workspaceRoot;
}

void Firewall::SetStrictWorkspace(bool on) {
  std::unique_lock lk(mu);
  strictWorkspace = on;
}

bool Firewall::StrictWorkspace() const {
  std::shared_lock lk(mu);
  return strictWorkspace;
}

void Firewall::SetAllowedExtensions(std::vector<std::string> extensions) {
  std::unique_lock lk(mu);
  allowedExtensions = std::move(extensions);
}

std::vector<std::string> Firewall::AllowedExtensions() const {
  std::shared_lock lk(mu);
  return allowedExtensions;
}

void Firewall::SetAutonomousMode(bool on) {
  std::unique_lock lk(mu);
  autonomousMode = on;
}

bool Firewall::AutonomousMode() const {
  std::shared_lock lk(mu);
  return autonomousMode;
}

void Firewall::SetConfirmFunc(ConfirmFunc fn) {
  std::unique_lock lk(mu);
  confirmFunc = std::move(fn);
}

void Firewall::AddRule(Rule rule) {
  std::unique_lock lk(mu);
  rules.insert(rules.begin(), Entry{std::move(rule), false});
}

void Firewall::SetProjectRules(std::vector<Rule> deny, std::vector<Rule> confirm) {
  std::unique_lock lk(mu);
  std::erase_if(rules, [](const Entry& e) { return e.project; });
  std::vector<Entry> front;
  for (auto& r : deny) front.push_back(Entry{std::move(r), true});
  rules.insert(rules.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  auto lastDeny = std::find_if(rules.rbegin(), rules.rend(), [](const Entry& e) { return e.rule.Permission == kDeny; });
  auto at = lastDeny == rules.rend() ? rules.begin() : lastDeny.base();
  std::vector<Entry> after;
  for (auto& r : confirm) after.push_back(Entry{std::move(r), true});
  rules.insert(at, std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
}

std::vector<Rule> Firewall::Rules() const {
  std::shared_lock lk(mu);
  std::vector<Rule> out;
  for (const auto& e : rules) out.push_back(e.rule);
  return out;
}

bool Firewall::insideWorkspaceLocked(const std::string& place) const {
  if (workspacePath.empty() || workspaceRoot.empty() || place.empty()) return false;  // relative: never inside
  if (place == workspaceRoot) return true;
  const std::string prefix = workspaceRoot == "/" ? "/" : workspaceRoot + "/";
  return place.starts_with(prefix);
}

Decision Firewall::Check(const Request& request) const {
  const std::string target = normalizePath(request.Target);
  const bool pathAction =
      request.Action == kActionRead || request.Action == kActionWrite || request.Action == kActionDelete;
  // Where a file action really lands: a link inside the project may lead anywhere, and the
  // operation follows it; a relative path is taken from the workspace folder. Resolved outside
  // the lock (it asks the file system).
  std::string base;
  if (pathAction) {
    std::shared_lock lk(mu);
    base = workspaceRoot;
  }
  const std::string place =
      request.Target.empty() ? std::string() : realPlace(request.Target, base, request.Action == kActionDelete);
  const std::string landing = pathAction && !place.empty() ? normalizePath(place) : std::string();
  const bool elsewhere = !landing.empty() && landing != target;
  // A read of a folder (a listing, a search) reads its entries: a credential folder is judged as
  // what it holds.
  std::string entries;
  if (request.Action == kActionRead && !place.empty()) {
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) entries = normalizePath(place) + "/*";
  }
  std::shared_lock lk(mu);
  if (strictWorkspace && !workspacePath.empty() && !target.empty() && request.Action != kActionExecute &&
      !insideWorkspaceLocked(place))
    return decide(kDeny, "outside_workspace", "high");

  if (!allowedExtensions.empty() && request.Action == kActionWrite && !target.empty()) {
    const auto extensionOf = [](std::string_view path) {
      const size_t slash = path.rfind('/');
      const std::string_view last = slash == std::string::npos ? path : path.substr(slash + 1);
      const size_t dot = last.rfind('.');
      return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
    };
    const auto allowed = [&](const std::string& ext) {
      return std::any_of(allowedExtensions.begin(), allowedExtensions.end(),
                         [&](const std::string& e) { return util::toLower(e) == ext; });
    };
    // Both the name written and the file it leads to must carry an allowed extension.
    std::vector<std::string> names{extensionOf(target)};
    if (elsewhere) names.push_back(extensionOf(landing));
    for (const std::string& ext : names) {
      if (!allowed(ext))
        return decide(kDeny,
                      fmt::format("extension_blocked:{} (allowed: {})", ext, util::join(allowedExtensions, ", ")),
                      "high");
    }
  }

  // A shell command is weighed by the shell-command analysis, the one judge of what a command
  // line does: a refused command is denied with its reason, and one that passes goes on to the
  // rules. One that could not be analysed waits for the user (kNotAnalysedReason) unless a deny
  // rule refuses it: nothing vouches for it, so no rule lets it through unasked.
  // A command that runs git waits for the user in the same way when a repository git would read
  // can name programs for it to start: the command text shows none of them.
  bool notAnalysed = false;
  Decision unanalysed = decide(kConfirm, std::string(kNotAnalysedReason), "high");
  unanalysed.EveryLevel = true;
  if (auto line = shellCommand(request)) {
    tools::bash::BashVerdict v = tools::bash::AnalyzeBashCommand(*line);
    if (!v.analysed) notAnalysed = true;
    else if (!v.ok) return decide(kDeny, v.reason, v.id == "dangerous_patterns" ? "critical" : "high");
    else if (request.WeighRepositories) {
      util::Json args = request.Params.is_object() ? request.Params : util::Json::object();
      if (tools::shell::commandLine(args).empty()) args = util::Json{{"command", *line}};
      if (auto why = tools::shell::repositoryProgramsReason(args)) {
        notAnalysed = true;
        unanalysed.Reason = std::move(*why);
      }
    }
  }

  for (const auto& e : rules)
    if (matchRule(e.rule, request, target) || (elsewhere && matchRule(e.rule, request, landing)) ||
        (!entries.empty() && matchRule(e.rule, request, entries))) {
      if (notAnalysed && e.rule.Permission != kDeny) return unanalysed;
      return Decision{e.rule.Permission, e.rule.Name, e.rule.Risk};
    }
  if (notAnalysed) return unanalysed;

  if (insideWorkspaceLocked(place)) return decide(kAllow, "workspace_scoped", "low");
  if (request.Action == kActionRead) return decide(kAllow, "read_allowed", "low");
  if (request.Action == kActionWrite) return decide(kConfirm, "write_outside_workspace", "medium");
  if (request.Action == kActionExecute) return decide(kAllow, "execute_allowed", "low");
  return decide(kConfirm, "no_rule_matched", "medium");
}

std::pair<bool, Decision> Firewall::Evaluate(const Request& request) const {
  Decision d = Check(request);
  if (d.Permission == kDeny) return {false, d};
  if (d.Permission == kAllow) return {true, d};
  if (d.Permission != kConfirm && d.Permission != kConfirmSensitive) return {false, d};
  ConfirmFunc fn;
  {
    std::shared_lock lk(mu);
    if (autonomousMode && !request.Autonomous) {
      d.Reason = "autonomous_mode_blocked";
      return {false, d};
    }
    fn = confirmFunc;
  }
  if (!fn) return {true, d};
  return {fn(request, d), d};
}

}  // namespace solvaren::firewall
