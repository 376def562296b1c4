// probe skill DIR OP: runs and the run history of the project folder DIR's skills.
//   run NAME [--dry-run] [--yes|--no] [KEY=VALUE ...]   runs the skill (confirmation answered by
//       --yes / --no, each question printed as "ASK <question>"; without either no one can be
//       asked, and a run that needs the user's consent fails); output-callback texts as
//       "SAY <text>", then the result's Output, then "STATUS success|error|cancelled" and the
//       error on standard error
//   history [NAME] [LIMIT]   the history table;  stats   the statistics text
#include <cstdio>
#include <string>

#include "probe/probe.h"
#include "skills/core/core_skills.h"
#include "skills/executor.h"
#include "skills/skill.h"

namespace {

using namespace solvaren;

constexpr const char* kUsage = "skill DIR run NAME [--dry-run] [--yes|--no] [KEY=VALUE ...] | history [NAME] [LIMIT] | stats";

}  // namespace

PROBE_COMMAND(skill, "skill DIR run NAME [--dry-run] [--yes|--no] [KEY=VALUE ...]|history [NAME] [LIMIT]|stats") {
  if (args.size() < 2) return probe::usage(kUsage);
  skills::core::RegisterCoreSkills();
  const std::string& dir = args[0];
  const std::string& op = args[1];
  if (op == "stats" && args.size() == 2) {
    printf("%s\n", skills::HistoryLogger(dir).GetStats().Format().c_str());
    return 0;
  }
  if (op == "history" && args.size() <= 4) {
    std::string name = args.size() > 2 ? args[2] : "";
    int limit = args.size() > 3 ? std::atoi(args[3].c_str()) : 0;
    printf("%s\n", skills::Manager(dir).FormatHistory(name, limit).c_str());
    return 0;
  }
  if (op != "run" || args.size() < 3) return probe::usage(kUsage);
  bool dry = false;
  std::optional<bool> answer;
  util::Json values = util::Json::object();
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--dry-run") dry = true;
    else if (a == "--yes") answer = true;
    else if (a == "--no") answer = false;
    else if (auto eq = a.find('='); eq != std::string::npos && eq > 0) values[a.substr(0, eq)] = a.substr(eq + 1);
    else return probe::usage(kUsage);
  }
  skills::SkillPtr skill;
  for (const auto& s : skills::Manager(dir).List())
    if (s->Name == args[2]) skill = s;
  if (!skill) {
    fprintf(stderr, "skill '%s' não encontrada\n", args[2].c_str());
    return 1;
  }
  skills::Executor ex(dir, "", skills::HistoryLogger(dir), skills::VariableResolver(dir));
  skills::ConfirmFn confirm;
  if (answer) confirm = [a = *answer](const std::string& q) {
    printf("ASK %s\n", q.c_str());
    return a;
  };
  auto [r, err] = ex.Execute(util::Context::background(), skill, dry, &values,
                             [](const std::string& s) { printf("SAY %s\n", s.c_str()); }, confirm);
  if (!dry) fputs(r.Output.c_str(), stdout);
  printf("\nSTATUS %s\n", err ? "error" : r.WasCancelled ? "cancelled" : "success");
  if (err) {
    fprintf(stderr, "%s\n", err->message.c_str());
    return 1;
  }
  return 0;
}
