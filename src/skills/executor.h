// Running a skill: arguments checked (defaults added first, then validated with the rest),
// variables resolved, the programs the run may start named with the place their file lies,
// confirmation asked when the skill wants it or when the run needs the user's consent, the
// skill's own hook programs and the skills it depends on run, the run recorded in the
// project's history, and the instructions returned with every "${name}" placeholder filled. A
// dry run describes all this and touches nothing. The caller makes an Executor and a
// VariableResolver per run and uses them on one thread.
//
// Consent by place: a program is from the project when its file, links resolved, lies inside
// the project folder, or when a skill defined in the project names it (the skill's folder,
// links resolved, lies inside the project). Such a program starts only after the user said
// yes to the run, never on "no" (a cancel program from the project stays unstarted), and a
// run with no way to ask starts none. Environment values ("${env.NAME}") enter instructions
// that come from the project only after the same yes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "skills/skill.h"
#include "util/context.h"
#include "util/gofmt.h"

namespace solvaren::skills {

using Variables = std::map<std::string, std::string>;

// A value in its plain form: text as it is, numbers in decimal, booleans "true"/"false".
std::string plainValue(const util::Json& v);

// Fills "${name}" placeholders in one left-to-right pass; inserted values are never scanned
// again and unknown names stay as written. used, when given, receives each name filled.
std::string fillPlaceholders(std::string_view text, const Variables& vars, std::vector<std::string>* used = nullptr);

class VariableResolver {
 public:
  explicit VariableResolver(std::string projectDir) : projectDir_(std::move(projectDir)) {}

  // Arguments, then user, timestamp/date/time, project.*, git.*, skill.*, env.* (later wins).
  Variables Resolve(const Skill* skill, const util::Json& args);
  std::string GetUser();
  std::string GetProjectName();
  std::string GetGitBranch();
  std::string GetGitCommit();
  std::string GetGitRemote();
  void ClearCache() { cache_.clear(); }

 private:
  std::string git(const std::string& key, const std::vector<std::string>& args);
  std::string projectDir_;
  std::map<std::string, std::string> cache_;
};

// Lines of <home>/.solvaren/projects/<base>/skill_history.log (JSON Lines, appended).
struct HistoryEntry {
  std::string Timestamp;  // RFC 3339 with the writer's offset
  std::string SkillName;
  util::Json Arguments = util::Json::object();
  std::string Status;  // "running", "success", "error", "cancelled"
  int64_t Duration = 0;  // nanoseconds
  std::string Error;
  std::string User;
};

struct SkillStats {
  int Executions = 0;
  int Success = 0;
  int Errors = 0;
};

struct HistoryStats {
  int Total = 0, Successes = 0, Errors = 0, Cancelled = 0;
  std::map<std::string, SkillStats> PerSkill;
  std::string Format() const;
};

class HistoryLogger {
 public:
  // The log under the current home folder; none (nothing written or read) without one.
  explicit HistoryLogger(const std::string& projectDir);
  static HistoryLogger AtPath(std::string logPath);

  util::Status Log(util::WallTime when, const std::string& skill, const util::Json& args, const std::string& status,
                   util::Duration duration, const std::string& error, const std::string& user);
  util::Status LogStart(const std::string& skill, const util::Json& args);
  // Newest first; limit <= 0 means all. A line over 64 KiB ends the reading.
  std::vector<HistoryEntry> GetHistory(int limit) const;
  HistoryStats GetStats() const;
  util::Status ClearHistory();
  const std::string& logPath() const { return logPath_; }

 private:
  HistoryLogger() = default;
  std::string logPath_;
};

// The history table of entries (newest first); name only picks the empty-table text.
std::string formatHistoryTable(const std::vector<HistoryEntry>& entries, const std::string& name);

struct ExecuteResult {
  bool Success = false;
  std::string Output;
  std::optional<util::Error> Error;
  util::Duration Duration{0};
  bool WasDryRun = false;
  bool WasCancelled = false;
};

using OutputFn = std::function<void(const std::string&)>;
using ConfirmFn = std::function<bool(const std::string&)>;

class Executor {
 public:
  Executor(std::string projectDir, std::string level, HistoryLogger history, VariableResolver resolver);

  // args may be changed (defaults added). The error is also stored in the result. A run that
  // needs the user's consent (a program from the project, environment values in instructions
  // from the project) asks through confirm; without confirm it fails with "confirmação
  // necessária: …" before anything is recorded or started.
  std::pair<ExecuteResult, std::optional<util::Error>> Execute(const util::Context& ctx, const SkillPtr& skill,
                                                               bool dryRun, util::Json* args, const OutputFn& output,
                                                               const ConfirmFn& confirm);
  // The instructions filled; "${env.NAME}" stays as written in instructions from the project
  // (this asks no one).
  std::string GetInstructions(const SkillPtr& skill, util::Json args);

 private:
  std::string dryRunText(const Skill& skill, const Variables& vars);
  // Starts the program at the place its file lies, once more resolved just before the start; a
  // program from the project without the run's consent is refused. `ctx` ending stops it (its
  // whole process group).
  util::Status runHook(const util::Context& ctx, const Skill& skill, const std::string& hook, const Variables& vars);
  // The program a hook names: absolute as written, ".solvaren/…" in the project folder, else in
  // the skill's folder.
  std::string hookPath(const Skill& skill, const std::string& hook) const;
  // Where the hook's file lies, links resolved ("" when the path cannot be resolved).
  std::string programPlace(const Skill& skill, const std::string& hook) const;
  bool insideProject(const std::string& place) const;
  // The skill is defined in the project: a project skill, or its folder lies in the project.
  bool definedByProject(const Skill& skill) const;
  // Its instructions come from the project: defined there, or its SKILL.md lies there.
  bool instructionsFromProject(const Skill& skill) const;
  // A program at place, named by skill, needs the user's consent.
  bool needsConsent(const Skill& skill, const std::string& place) const;
  struct Programs {
    std::string lines;         // one "  <skill> <kind>: <place>[ [no projeto]] (<origin>[: <folder>])" each
    bool fromProject = false;  // one of them needs the user's consent
  };
  void collectPrograms(const Skill& skill, std::vector<std::string>& seen, Programs& out);
  // The environment variables whose values the filled instructions would carry into the
  // conversation, when those instructions come from the project (none otherwise).
  std::vector<std::string> environmentShown(const SkillPtr& skill, const Variables& vars) const;
  std::string fill(const SkillPtr& skill, const Variables& vars, bool withEnvironment) const;
  // The skill table of the current top-level run, loaded once and used for both what the run
  // tells and the dependencies it runs.
  const SkillTable& table();
  util::Status runDependencies(const util::Context& ctx, const Skill& skill, const OutputFn& output);

  std::string projectDir_;
  std::string projectPlace_;  // the project folder, links resolved
  std::string level_;
  HistoryLogger history_;
  VariableResolver resolver_;
  std::vector<std::string> running_;  // names of the skills of the current dependency chain
  std::optional<Loader> loader_;      // the current top-level run's table
  bool consented_ = false;            // the user said yes to the current top-level run
};

}  // namespace solvaren::skills
