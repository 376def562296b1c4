// The shell that runs command strings, and the PowerShell translation kept for Windows.
#include <gtest/gtest.h>

#include <map>

#include "platform/shell.h"

namespace solvaren::platform {
namespace {

// Checks how a command string becomes an argument list: commandShell supplies this machine's
// shell, while the Windows shells are built by hand or picked through a lookup function, so those
// rules are tested without Windows. shellArgv passes the command through the translation for
// PowerShell and leaves it unchanged for the other kinds.
TEST(Shell, ThisMachineRunsCommandStringsUnderBash) {
  const auto& sh = commandShell();
  EXPECT_EQ(sh.kind, ShellKind::Bash);
  EXPECT_EQ(shellKindName(sh.kind), "bash");
  EXPECT_EQ(shellArgv(sh, "ls -la | wc -l"), (std::vector<std::string>{"/bin/bash", "-c", "ls -la | wc -l"}));
  // No translation outside PowerShell.
  EXPECT_EQ(prepareShellCommand(sh, "npm test > /dev/null 2>&1 && export A=1"),
            "npm test > /dev/null 2>&1 && export A=1");
}

TEST(Shell, WindowsSelectionPrefersPwshThenPowerShellThenCmd) {
  std::map<std::string, std::string> found;
  // The lookup reads the map by reference, so a shell added to it further down is seen by the next
  // selection.
  auto look = [&](std::string_view n) {
    auto it = found.find(std::string(n));
    return it == found.end() ? std::string() : it->second;
  };
  EXPECT_EQ(selectWindowsShellPath(look), "");
  found["powershell.exe"] = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  EXPECT_EQ(selectWindowsShellPath(look), found["powershell.exe"]);
  found["pwsh.exe"] = "C:\\Program Files\\PowerShell\\7\\pwsh.exe";
  EXPECT_EQ(selectWindowsShellPath(look), found["pwsh.exe"]);

  // An empty path, which is what the selection gives when it finds nothing, counts as cmd. Upper
  // case in a path makes no difference.
  EXPECT_EQ(detectShellType(""), ShellKind::Cmd);
  EXPECT_EQ(detectShellType("C:\\X\\PWSH.EXE"), ShellKind::PowerShell);
  EXPECT_EQ(detectShellType(found["powershell.exe"]), ShellKind::PowerShell);
  EXPECT_EQ(shellKindName(ShellKind::PowerShell), "PowerShell");
  EXPECT_EQ(shellKindName(ShellKind::Cmd), "cmd");
}

TEST(Shell, WindowsInvocation) {
  Shell ps{"C:\\pwsh.exe", ShellKind::PowerShell};
  EXPECT_EQ(shellArgv(ps, "ls 2>/dev/null"), (std::vector<std::string>{"C:\\pwsh.exe", "-Command", "ls 2>$null"}));
  // With no path the argument list still names a program, cmd.exe.
  Shell cmd{"", ShellKind::Cmd};
  EXPECT_EQ(shellArgv(cmd, "ls 2>/dev/null"), (std::vector<std::string>{"cmd.exe", "/C", "ls 2>/dev/null"}));
}

TEST(Shell, PowerShellTranslation) {
  Shell ps{"pwsh.exe", ShellKind::PowerShell};
  // Longer redirections have to win over the shorter ones they contain: taking only "> /dev/null"
  // out of the first case would leave "2>&1" behind. An export without a name or without a value
  // stays as it is.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"npm test > /dev/null 2>&1", "npm test | Out-Null"},
      {"npm test >/dev/null 2>&1", "npm test | Out-Null"},
      {"ls 2>/dev/null", "ls 2>$null"},
      {"ls 2> /dev/null", "ls 2>$null"},
      {"ls > /dev/null", "ls | Out-Null"},
      {"ls >/dev/null", "ls | Out-Null"},
      {"export FOO='bar'", "$env:FOO=\"bar\""},
      {"export FOO=\"bar\"", "$env:FOO=\"bar\""},
      {"export =x", "export =x"},
      {"export PATH", "export PATH"},
      {"export A=1; echo hi", "$env:A=\"1\";  echo hi"},
      {"a && b && c", "a; if ($LASTEXITCODE -eq 0) { b }; if ($LASTEXITCODE -eq 0) { c }"},
      {"git status", "git status"},
  };
  for (auto& c : cases) EXPECT_EQ(prepareShellCommand(ps, c.in), c.out) << c.in;
  // Pieces between semicolons are joined again with "; ". A translated export loses the spaces
  // around it while other pieces keep theirs, hence the two spaces before "echo hi" in the case
  // above.
  EXPECT_EQ(translateExport("x; export B=2 ;y"), "x; $env:B=\"2\"; y");
  EXPECT_EQ(translateAndAnd("  a  &&  b  "), "a; if ($LASTEXITCODE -eq 0) { b }");
}

}  // namespace
}  // namespace solvaren::platform
