/*
 * Describes the three shell tools to the sink as data: the names they answer to, how call
 * arguments map to parameters, and which functions prepare, refuse or explain a call. The
 * behaviour itself stays in the tool classes and in those functions, so a change there often has
 * to be matched here.
 */
#include "tools/shell/register.h"

#include "tools/shell/execute_tool.h"
#include "tools/shell/process_tools.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::shell {

using namespace use;

void registerTools(ToolSink& tools) {
  // Both ByCommand answers match IsReadOnly and IsConcurrencySafe, which judge the command line of
  // each call. Names differing only in case are separate entries with their own flags, so changing
  // "Execute" leaves "execute" as it was. Several keys can feed one target: {"script": "ls"}
  // supplies command. Of the mapped parameters only timeout is absent from the list executeFacts
  // returns, and the quiet entry gives its explanation. The refuse function is also called by the
  // tool's own Execute for the command form, so both apply the same policy.
  tools.add<SmartExecuteTool>({
      .name = "Execute",
      .description = "Executa comando (suporta program+args nativo, shell fallback, background, sessão)",
      .traits = {.concurrent = Answer::ByCommand, .readOnly = Answer::ByCommand},
      .forms = {{"Execute", kCall | kClassify | kShell | kAge | kSign | kReport},
                {"execute", kShell | kSign | kReport},
                {"Bash", kCall | kClassify | kShell | kSign | kReport},
                {"bash", kCall | kClassify | kShell | kAge | kSign | kReport},
                {"Terminal", kCall | kClassify | kShell | kSign},
                {"terminal", kCall | kShell | kSign},
                {"execute_command", kCall | kClassify | kAge},
                {"run_command", kCall},
                {"shell", kCall},
                {"cmd", kCall},
                {"run", kCall}},
      // The shell step chooses the program form (program, args) when a program is given and the
      // command form (command) otherwise; the other arguments go with either.
      .call = {.step = CallStep::Shell,
               .params = {{.target = "program", .keys = {"program"}, .rule = ParamRule::NonEmpty},
                          {.target = "command", .keys = {"command", "cmd", "script"}, .rule = ParamRule::NonEmpty},
                          {.target = "cwd",
                           .keys = {"cwd", "dir", "working_dir", "workdir"},
                           .rule = ParamRule::NonEmpty},
                          {.target = "args", .keys = {"args"}, .rule = ParamRule::Raw},
                          {.target = "env", .keys = {"env"}, .rule = ParamRule::Raw},
                          {.target = "background", .keys = {"background"}, .rule = ParamRule::Raw},
                          {.target = "timeout", .keys = {"timeout"}, .rule = ParamRule::Raw}},
               .activity = {"executing", "executando", ""}},
      .classification = Classification{.action = "execute",
                                       .targetKeys = {"command", "cmd"},
                                       .thenKeys = {"program"},
                                       .command = true},
      // The folder the command starts in is judged as a place like any path (confined, its
      // links resolved) and the process starts in exactly that folder.
      .paths = {{"cwd", "read"}},
      .offer = SchemaOffer::Core,
      .age = AgeForm::Exec,
      .signature = Signature::Exec,
      .report = Report::Exec,
      .domain = DomainSource::Command,
      .domainKeys = {"command", "cmd", "script"},
      .quiet = {{"timeout", "how long the command may run before it is stopped; what runs is shown"}},
      .facts = executeFacts,
      .complete = completeExecute,
      .refuse = executeRefusal,
  });
  // Reading a process's output changes nothing, which is why this tool is read-only, concurrent
  // and plan-safe, unlike KillProcess below.
  tools.add<BashOutputTool>({
      .name = "BashOutput",
      .description = "Lê output de processo background. Suporta filter (regex) para filtrar linhas.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"BashOutput", kParallel}},
      .planSafe = true,
      .offer = SchemaOffer::Deferred,
  });
  // The destructive answer repeats what KillProcessTool::IsDestructive returns, so the two must
  // change together. The facts function looks the process up when it is called, letting the
  // question show a command line beside the bare number.
  tools.add<KillProcessTool>({
      .name = "KillProcess",
      .description = "Mata um processo pelo PID",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .destructive = Answer::Yes, .deferrable = true},
      .offer = SchemaOffer::Deferred,
      .facts = killProcessFacts,
  });
}

}  // namespace solvaren::tools::shell
