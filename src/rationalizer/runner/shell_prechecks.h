// The engine's own steps around a shell call: which call names mean the Execute tool, the argument
// map the tool receives, the safety analysis that refuses a command before anything runs, and the
// note on the file that a successful download command wrote. Nothing here runs a process.
#pragma once

#include <string>
#include <string_view>

#include "types/tool_call.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::rationalizer {

// True for the call names the dispatcher maps onto Execute (the shell step of their ToolSpec:
// "run_command", "execute_command", "Execute", "Bash", "bash", "shell", "cmd", "run", "Terminal",
// "terminal"); exact match.
bool isExecuteAlias(std::string_view name);

// The safety analysis alone: ValidateBashCommand on what the call would run (the program and
// its arguments, else the command). Refused: "command blocked by security policy: <reason>. Use
// the appropriate tool (Read, Write, WebFetch, WebSearch) instead of shell commands for this
// operation.", and the "[bash-security] BLOCKED ..." log line is written. A call that names
// nothing to run passes.
util::Status analyseShellCall(const types::ToolCall& call);

// A shell call ready for the registry.
struct ExecuteRequest {
  util::Json args = util::Json::object();  // handed to Registry::Execute("Execute", args)
  std::string eventDetail;                 // the program (program form) or the command
  std::string command;                     // the command string in the command form, else ""
  bool programForm = false;
};

// Reads the call's parameters (program; command/cmd/script; cwd/dir/working_dir/workdir; args, env,
// background, timeout), runs ValidateBashCommand on the examined text and builds the arguments.
// Errors, to be returned from the dispatch as they are:
//   "command blocked by security policy: <reason>. Use the appropriate tool (Read, Write,
//    WebFetch, WebSearch) instead of shell commands for this operation." (and the
//    "[bash-security] BLOCKED ..." log line is written);
//   "Execute: program+args or command is required".
// On an error no activity event may be emitted and the tool must not run; on success the caller
// emits ("executing", "running", "executando", eventDetail) and calls the registry.
util::Result<ExecuteRequest> prepareExecuteCall(const types::ToolCall& call);

// What to append to the tool's output after a successful run of the command form: the download
// size note or warning, or "" (program form, not a download, no output path, file unreadable).
std::string downloadNote(const ExecuteRequest& request);

// Lower-cased plain substring tests for download commands (Invoke-WebRequest, -OutFile, curl with
// -o, wget).
bool isDownloadCommand(std::string_view command);
// The path after "-OutFile" or " -o " (quotes dropped); "" when none.
std::string extractOutFile(std::string_view command);

}  // namespace solvaren::rationalizer
