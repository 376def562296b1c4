/*
 * Picks the shell for this machine, builds the argument list that runs a command string under it,
 * and rewrites common POSIX idioms for PowerShell. commandShell supplies the Shell, shellArgv
 * combines it with a command, and only the PowerShell branch there passes the text through
 * prepareShellCommand. The rewriting replaces and splits plain text; it does not parse the
 * command.
 */
#include "platform/shell.h"

#include "util/process.h"
#include "util/strings.h"

namespace solvaren::platform {

std::string_view shellKindName(ShellKind kind) {
  switch (kind) {
    case ShellKind::PowerShell:
      return "PowerShell";
    case ShellKind::Cmd:
      return "cmd";
    case ShellKind::Bash:
      return "bash";
  }
  return "bash";
}

const Shell& commandShell() {
#if defined(_WIN32)
  static const Shell shell = [] {
    Shell s;
    s.path = selectWindowsShellPath([](std::string_view name) { return util::lookPath(name); });
    s.kind = detectShellType(s.path);
    return s;
  }();
#else
  static const Shell shell{"/bin/bash", ShellKind::Bash};
#endif
  return shell;
}

std::vector<std::string> shellArgv(const Shell& shell, std::string_view command) {
  switch (shell.kind) {
    case ShellKind::PowerShell:
      return {shell.path, "-Command", prepareShellCommand(shell, command)};
    case ShellKind::Cmd:
      // The program is named literally here, so shell.path plays no part for cmd.
      return {"cmd.exe", "/C", std::string(command)};
    case ShellKind::Bash:
      break;
  }
  return {shell.path.empty() ? std::string("/bin/bash") : shell.path, "-c", std::string(command)};
}

std::string selectWindowsShellPath(const std::function<std::string(std::string_view)>& lookPath) {
  for (std::string_view name : {"pwsh.exe", "powershell.exe"}) {
    std::string p = lookPath(name);
    if (!p.empty()) return p;
  }
  return {};
}

ShellKind detectShellType(std::string_view shellPath) {
  std::string p = util::toLower(shellPath.empty() ? std::string_view("cmd.exe") : shellPath);
  // Both names are tested because "powershell" does not contain "pwsh".
  if (p.find("pwsh") != std::string::npos || p.find("powershell") != std::string::npos) return ShellKind::PowerShell;
  return ShellKind::Cmd;
}

std::string prepareShellCommand(const Shell& shell, std::string_view command) {
  if (shell.kind != ShellKind::PowerShell) return std::string(command);
  // The innermost call runs first, so translateExport splits at the semicolons of the given text
  // before translateAndAnd adds its own.
  return translateAndAnd(translateDevNull(translateExport(command)));
}

std::string translateExport(std::string_view command) {
  auto pieces = util::split(command, ";");
  for (auto& piece : pieces) {
    std::string_view t = util::trimSpace(piece);
    if (!t.starts_with("export ")) continue;
    std::string_view rest = t.substr(7);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = rest.substr(0, eq);
    std::string_view value = util::trim(rest.substr(eq + 1), "\"'");
    // name and value point into piece, so the new text is built in full before the assignment
    // replaces it. The piece export A='1' becomes $env:A="1".
    piece = "$env:" + std::string(name) + "=\"" + std::string(value) + "\"";
  }
  return util::join(pieces, "; ");
}

std::string translateDevNull(std::string_view command) {
  std::string s(command);
  // Longer forms go first: replacing >/dev/null earlier would turn 2>/dev/null into 2| Out-Null
  // and leave a stray 2>&1 behind the others.
  s = util::replaceAll(s, "> /dev/null 2>&1", "| Out-Null");
  s = util::replaceAll(s, ">/dev/null 2>&1", "| Out-Null");
  s = util::replaceAll(s, "2>/dev/null", "2>$null");
  s = util::replaceAll(s, "2> /dev/null", "2>$null");
  s = util::replaceAll(s, "> /dev/null", "| Out-Null");
  s = util::replaceAll(s, ">/dev/null", "| Out-Null");
  return s;
}

std::string translateAndAnd(std::string_view command) {
  if (command.find("&&") == std::string_view::npos) return std::string(command);
  auto pieces = util::split(command, "&&");
  std::string out(util::trimSpace(pieces[0]));
  for (size_t i = 1; i < pieces.size(); ++i) {
    // For a && b && c, b and c each get their own test. If program a exits with 1, b is skipped,
    // the code stays 1 and c is skipped too.
    out += "; if ($LASTEXITCODE -eq 0) { ";
    out += util::trimSpace(pieces[i]);
    out += " }";
  }
  return out;
}

}  // namespace solvaren::platform
