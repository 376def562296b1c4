// The foreground command-string check: its order of checks, its texts and the target shell named
// in the advice.
#include <gtest/gtest.h>

#include "tools/shell/command_validation.h"

namespace solvaren::tools::shell {
namespace {

using platform::ShellKind;

std::string violation(std::string_view cmd, ShellKind kind = ShellKind::Bash) {
  auto e = validateCommandString(cmd, kind);
  return e ? e->Violation : "";
}

TEST(CommandValidation, ChecksInOrder) {
  struct Case {
    const char* cmd;
    const char* violation;
  } cases[] = {
      {"git status", ""},
      {"git status; git log", "command string contains semicolon ';'"},
      {"echo 'a;b'", "command string contains semicolon ';'"},  // quotes are not considered
      {"a && b", "command string contains chain operator '&&'"},
      {"a || b", "command string contains or-chain operator '||'"},
      {"a\nb", "command string contains newline"},
      {"a\r\nb", "command string contains newline"},
      {"a\nb; c", "command string contains semicolon ';'"},  // separators are tried in table order
      {"echo foreach", "command string contains control flow statement"},
      {"echo foreachx", ""},
      {"for (i in x)", "command string contains control flow statement"},
      {"WHILE(x)", "command string contains control flow statement"},
      {"do { x }", "command string contains control flow statement"},
      {"echo $(date)", "command string contains command substitution ($() or backtick)"},
      {"echo `date`", "command string contains command substitution ($() or backtick)"},
      {"a | b | c", ""},
      {"a | b | c | d", "too many pipe segments (4, max 3)"},
      {"dir | Where-Object Name", ""},
      {"dir | % Name", ""},
      {"dir | ForEach-Object Name", "command string contains control flow statement"},
  };
  for (auto& c : cases) EXPECT_EQ(violation(c.cmd), c.violation) << c.cmd;
}

TEST(CommandValidation, PipelineCmdletsOnlyUnderPowerShell) {
  EXPECT_EQ(violation("dir | Where-Object Name", ShellKind::PowerShell),
            "PowerShell pipeline cmdlet in command string (use program+args with pwsh -Command)");
  EXPECT_EQ(violation("dir | % Name", ShellKind::PowerShell),
            "PowerShell pipeline cmdlet in command string (use program+args with pwsh -Command)");
  EXPECT_EQ(violation("dir | Where-Object Name", ShellKind::Cmd), "");
  EXPECT_EQ(violation("git status", ShellKind::PowerShell), "");
}

TEST(CommandValidation, RecoveryNamesTheTargetShell) {
  auto e = validateCommandString("git status; git log", ShellKind::Bash);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(formatCommandPolicyError(*e),
            "BLOCKED: command string contains semicolon ';'\n"
            "Use program+args mode instead. Example:\n"
            "  {\"program\": \"node\", \"args\": [\"-e\", \"your script here\"]}\n"
            "Or use dedicated tools: Read (files), Grep (search), Edit (modify).\n"
            "Target shell: bash");
  EXPECT_TRUE(validateCommandString("a;b", ShellKind::PowerShell)->Recovery.ends_with("Target shell: PowerShell"));
  EXPECT_TRUE(validateCommandString("a;b", ShellKind::Cmd)->Recovery.ends_with("Target shell: cmd"));
}

}  // namespace
}  // namespace solvaren::tools::shell
