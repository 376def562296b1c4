// The engine's own steps around a shell call: which call names mean the Execute tool, the argument
// map the tool receives, the safety analysis that refuses a command before anything runs, and the
// note on the file that a successful download command wrote. Nothing here runs a process.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace solvaren::rationalizer {

// True for the call names the dispatcher maps onto Execute (the shell step of their ToolSpec:
// "run_command", "execute_command", "Execute", "Bash", "bash", "shell", "cmd", "run", "Terminal",
// "terminal"); exact match.
bool isExecuteAlias(std::string_view name);

// The safety analysis alone: ValidateBashCommand on the command line the mapped Execute
// arguments run (tools::shell::commandLine: the env entries as NAME=value, then the program and
// its arguments quoted as a shell reads them, or the command), so a program with its arguments
// is judged as the same command typed as a command. Refused: "command blocked by security
// policy: <reason>. Use the appropriate tool (Read, Write, WebFetch, WebSearch) instead of shell
// commands for this operation.", and the "[bash-security] BLOCKED ..." log line is written. A
// call that names nothing to run passes, and so does a command the analysis could not parse: the
// clearing has asked the user about it at every autonomy level.
util::Status analyseShellArgs(const util::Json& args);

// A shell call ready for the registry.
struct ExecuteRequest {
  util::Json args = util::Json::object();  // handed to Registry::ExecuteMapped("Execute", args, ...)
  std::string eventDetail;                 // the program (program form) or the command
  std::string command;                     // the command string in the command form, else ""
  bool programForm = false;
};

// From the call's mapped arguments (the Execute row of its ToolSpec: program, command, cwd as the
// place it resolved to, args, env, background, timeout): runs analyseShellArgs and builds the
// arguments the tool is handed (the program form drops the command). Errors, to be returned from
// the dispatch as they are: the analysis's refusal, or "Execute: program+args or command is
// required". On an error no activity event may be emitted and the tool must not run; on success
// the caller emits ("executing", "running", "executando", eventDetail) and calls the registry.
util::Result<ExecuteRequest> prepareExecuteCall(const util::Json& mappedArgs);

// What to append to the tool's output after a successful run of the command form: the download
// size note or warning, or "" (program form, not a download, no output path, file unreadable).
// folder is where the command ran: a relative output path is read from there.
std::string downloadNote(const ExecuteRequest& request, const std::string& folder);

// Lower-cased plain substring tests for download commands (Invoke-WebRequest, -OutFile, curl with
// -o, wget).
bool isDownloadCommand(std::string_view command);
// The path after "-OutFile" or " -o " (quotes dropped); "" when none.
std::string extractOutFile(std::string_view command);

}  // namespace solvaren::rationalizer
