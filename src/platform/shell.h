// The shell that runs command strings, and the translation of common POSIX idioms for
// PowerShell. On this platform command strings run under "/bin/bash -c" (kind bash, which the
// command-string checks treat as they treat cmd); the Windows selection and translation stay as
// plain functions so their rules are kept and tested, and are used only where PowerShell runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace solvaren::platform {

enum class ShellKind { PowerShell, Cmd, Bash };

// "PowerShell", "cmd", "bash": the name the command-string checks give the target shell.
std::string_view shellKindName(ShellKind kind);

struct Shell {
  std::string path;  // the program; "" for cmd.exe found by name
  ShellKind kind = ShellKind::Bash;
};

// The shell of this machine, chosen once on first use.
const Shell& commandShell();

// The argument vector that runs command under shell: "/bin/bash -c CMD"; for PowerShell
// "<path> -Command <translated CMD>"; for cmd "cmd.exe /C CMD".
std::vector<std::string> shellArgv(const Shell& shell, std::string_view command);

// The Windows selection: "pwsh.exe", then "powershell.exe", looked up with lookPath; "" means
// cmd.exe.
std::string selectWindowsShellPath(const std::function<std::string(std::string_view)>& lookPath);
// PowerShell when the lower-cased path (or "cmd.exe" when empty) names pwsh or powershell.
ShellKind detectShellType(std::string_view shellPath);

// The command as handed to the shell: translated for PowerShell, unchanged otherwise.
std::string prepareShellCommand(const Shell& shell, std::string_view command);
// The three translation stages for PowerShell, in the order prepareShellCommand applies them.
std::string translateExport(std::string_view command);
std::string translateDevNull(std::string_view command);
std::string translateAndAnd(std::string_view command);

}  // namespace solvaren::platform
