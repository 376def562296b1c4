// probe hooks DIR OP: the hooks of the project folder DIR (user hooks from $HOME/.solvaren).
//   list                 the hooks list, as the console prints it, then one ERROR line per load error
//   test TYPE            one "<label> ok|fail <text>" line per hook of the type; nothing runs
//   run TYPE [--yes|--no] [K=V ...]   runs the type's hooks (K=V fill the event: Status,
//                        ToolName, ToolResult, SkillName, Command, Error; other keys go to Extra;
//                        --yes / --no answer each question about a program from the project,
//                        printed as "ASK <question>"; without either none of those starts), then per result
//                        "RESULT <name> ok|fail exit=<code> aborted=<bool> error=<text>", its output
//                        lines indented by two blanks, "OK true|false", and the history table
//   history [N]          nothing ran in a fresh manager: the empty history table
#include <cstdio>
#include <string>

#include "hooks/hooks.h"
#include "probe/probe.h"
#include "util/strings.h"

namespace {

using namespace solvaren;

constexpr const char* kUsage = "hooks DIR list | test TYPE | run TYPE [--yes|--no] [KEY=VALUE ...] | history [N]";

}  // namespace

PROBE_COMMAND(hooks, "hooks DIR list|test TYPE|run TYPE [--yes|--no] [KEY=VALUE ...]|history [N]") {
  if (args.size() < 2) return probe::usage(kUsage);
  hooks::Manager m(args[0]);
  const std::string& op = args[1];
  if (op == "list" && args.size() == 2) {
    fputs(m.FormatList().c_str(), stdout);
    for (const auto& e : m.GetErrors()) printf("ERROR %s\n", e.c_str());
    return 0;
  }
  if (op == "test" && args.size() == 3) {
    for (const auto& r : m.TestHook(args[2])) {
      std::string label = r.Hook->Name.empty() ? (r.Hook->Script.empty() ? "inline" : r.Hook->Script) : r.Hook->Name;
      printf("%s %s %s\n", label.c_str(), r.Success ? "ok" : "fail", r.Success ? r.Output.c_str() : r.Error.c_str());
    }
    return 0;
  }
  if (op == "run" && args.size() >= 3) {
    hooks::HookContext ctx;
    ctx.ProjectDir = args[0];
    ctx.User = hooks::GetUser();
    for (size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--yes" || args[i] == "--no") {
        m.SetConsent([yes = args[i] == "--yes"](const std::string& q) {
          printf("ASK %s\n", q.c_str());
          return yes;
        });
        continue;
      }
      auto eq = args[i].find('=');
      if (eq == std::string::npos || eq == 0) return probe::usage(kUsage);
      std::string k = args[i].substr(0, eq), v = args[i].substr(eq + 1);
      if (k == "Status") ctx.Status = v;
      else if (k == "ToolName") ctx.ToolName = v;
      else if (k == "ToolResult") ctx.ToolResult = v;
      else if (k == "SkillName") ctx.SkillName = v;
      else if (k == "Command") ctx.Command = v;
      else if (k == "Error") ctx.Error = v;
      else ctx.Extra[k] = v;
    }
    auto [results, ok] = m.RunHooks(args[2], ctx);
    for (const auto& r : results) {
      printf("RESULT %s %s exit=%d aborted=%s error=%s\n", r.Hook->Name.c_str(), r.Success ? "ok" : "fail", r.ExitCode,
             r.Aborted ? "true" : "false", r.Error.c_str());
      for (const auto& line : util::lines(r.Output)) printf("  %s\n", line.c_str());
    }
    printf("OK %s\n", ok ? "true" : "false");
    fputs(m.FormatHistory(0).c_str(), stdout);
    return 0;
  }
  if (op == "history" && args.size() <= 3) {
    int n = args.size() == 3 ? std::atoi(args[2].c_str()) : 0;
    fputs(m.FormatHistory(n).c_str(), stdout);
    return 0;
  }
  return probe::usage(kUsage);
}
