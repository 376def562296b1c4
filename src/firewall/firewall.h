// The firewall judges one tool call at a time: Check turns a request (tool, action, target) into
// a decision (allow, deny, confirm, confirm_sensitive) by workspace confinement, an extension
// list, the shell-command analysis for a shell call (tools/bash: a refused command is denied with
// the analysis's reason, an unparsable one is confirmed with kNotAnalysedReason, and one running git
// where a repository's own configuration can name programs is confirmed with the words why
// (tools/shell/repository_programs.h); both at every level), an ordered rule
// list (first match wins) and fixed defaults; Evaluate resolves a
// confirmation through the owner's callback. Nothing fails: every request gets a decision.
//
// Containment compares real places: the workspace and a target are resolved as the kernel
// resolves them (util::resolvePlace: a relative file target from the workspace folder, links
// where they stand, so "lnk/.." is the parent of lnk's target and a dangling link leads to where
// it would create the file) and compared case-sensitively, so "/w/proj/../x", a differently
// cased "/w/Proj/a" and a link inside the project to a folder outside all count as outside. Rule patterns and the extension test work on the normalised (lower-cased) target and,
// for a file action (read, write, delete) whose path leads through a link, on the place it leads
// to as well: a project file linked to /etc/passwd is a system file, one linked to ~/.ssh/id_rsa
// a credential.
//
// Locking: `mu` guards every setting (rules, modes, workspace, extensions, callback); setters
// take it exclusively, Check and Evaluate share it, so settings may change while calls are
// judged (an autonomy change during a run included). The confirmation callback runs outside the
// lock, on the task that called Evaluate.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/classify.h"
#include "util/json.h"

namespace solvaren::firewall {

using Permission = std::string;
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kConfirm = "confirm";
inline constexpr std::string_view kConfirmSensitive = "confirm_sensitive";

// The reason of a confirmation for a shell command the analysis could not parse: nothing vouches
// for it, so it waits for the user at every autonomy level.
inline constexpr std::string_view kNotAnalysedReason = "shell_not_analysed";

struct Decision {
  std::string Permission;
  std::string Reason;
  std::string Risk;  // "low", "medium", "high" or "critical"
  // A confirmation that waits for the user at every autonomy level, the highest included: a shell
  // command nothing vouches for (one the analysis could not parse, or git reading a repository
  // configuration that can name programs for it to start).
  bool EveryLevel = false;

  bool operator==(const Decision&) const = default;
};

struct Rule {
  std::string Name;  // the decision's reason when the rule matches
  std::string Tool;  // "*" for any tool, else compared ignoring case
  std::string Action;  // "" for any action, else compared exactly
  std::vector<std::string> Patterns;  // a rule without patterns never matches
  std::string Permission;
  std::string Risk;
};

struct Request {
  std::string Tool;
  std::string Action;
  std::string Target;
  util::Json Params;  // carried for the callback
  std::string SessionID;
  bool Autonomous = false;
  // Whether a shell line that runs git has the repositories it would read weighed (git is run to
  // list their settings and hooks). A caller that only wants the rules' view of a call the tool
  // runner judges afterwards, which weighs them itself, leaves it off so git is not run twice.
  bool WeighRepositories = true;
};

// Answers yes to let a confirmation through.
using ConfirmFunc = std::function<bool(const Request&, const Decision&)>;

// The built-in rules, in the order they are consulted.
std::vector<Rule> defaultRules();

// Whether pattern matches target, both normalised: a whole-target glob (`*` any run, slashes
// included; `?` one character; `[...]` a class; a malformed pattern does not match this way), or,
// for a pattern with `*`, its pieces between the stars found in the target in order, unanchored
// unless the pattern names a place from the root ("/usr/*", "c:/windows/*"), whose first piece
// must begin the target.
bool matchPattern(std::string_view pattern, std::string_view target);

class Firewall {
 public:
  // The built-in rules, nothing else set.
  Firewall();
  // The given rules instead of the built-in ones.
  explicit Firewall(std::vector<Rule> rules);
  virtual ~Firewall() = default;
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  void SetWorkspacePath(std::string_view path);
  // The workspace path as stored (normalised).
  std::string WorkspacePath() const;
  // The workspace's real place (case kept, links resolved); "" when none is set.
  std::string WorkspaceRoot() const;
  void SetStrictWorkspace(bool on);
  bool StrictWorkspace() const;
  // Replaces the allowed extensions; an empty list switches the extension test off.
  void SetAllowedExtensions(std::vector<std::string> extensions);
  std::vector<std::string> AllowedExtensions() const;
  void SetAutonomousMode(bool on);
  bool AutonomousMode() const;
  void SetConfirmFunc(ConfirmFunc fn);

  // Puts the rule in front of the list: the rule added last is consulted first.
  void AddRule(Rule rule);
  // The rules a project asks for, replacing those of the project set before (rules added with
  // AddRule and the built-in ones stay). Deny rules go to the very front, in the order given;
  // confirm rules go right after the last deny rule of the list, so a project never turns a
  // built-in or earlier deny into a confirmation.
  void SetProjectRules(std::vector<Rule> deny, std::vector<Rule> confirm);
  // Every rule in the order Check consults them.
  std::vector<Rule> Rules() const;

  // Virtual so that a test may watch the requests its owner makes.
  virtual Decision Check(const Request& request) const;
  // Check, then by permission: deny refuses, allow allows; a confirmation refuses with the reason
  // "autonomous_mode_blocked" while autonomous mode is on and the request is not marked
  // autonomous, else is the callback's answer (allowed without one). The decision comes back in
  // every case.
  std::pair<bool, Decision> Evaluate(const Request& request) const;

 private:
  struct Entry {
    Rule rule;
    bool project = false;  // set by SetProjectRules
  };
  // place: the target's real place (realPlace), "" when it has none.
  bool insideWorkspaceLocked(const std::string& place) const;

  mutable std::shared_mutex mu;  // every field below
  std::vector<Entry> rules;
  bool autonomousMode = false;
  ConfirmFunc confirmFunc;
  std::string workspacePath;  // normalised
  std::string workspaceRoot;  // the real place, case kept; "" when the path is not absolute
  bool strictWorkspace = false;
  std::vector<std::string> allowedExtensions;
};

// A firewall with the built-in rules.
std::shared_ptr<Firewall> New();

}  // namespace solvaren::firewall
