/*
 * Pins down the two checks that keep file work out of shell commands. ValidateExecuteCommand looks
 * for writes to files, ValidateFileCreationViaShell for commands that create them. Both return an
 * empty optional when they have no objection, or else a violation with a rule name, a reason
 * pointing to the tool to use and the command as displayed, which formatPolicyViolation joins into
 * one message.
 */
#include "tools/policy.h"

#include <gtest/gtest.h>

namespace solvaren::tools {
namespace {

TEST(PolicyTest, ShellFileWrites) {
  // 2>&1 and >&2 only join streams, so they pass. Within single brackets the shell still treats >
  // as a redirection, hence the refusal of "[ $a > b ]".
  const std::vector<std::pair<std::string, bool>> cases = {  // command, refused
      {"git log --oneline > log.txt", false},
      {"GIT LOG > x.txt", false},
      {"curl -o x.txt https://a > y.txt", false},
      {"  echo hi > out.txt", true},
      {"dir | out-file x.txt", true},
      {"ls -la>out.txt", false},
      {"npm run build 2>&1", false},
      {"echo done >&2", false},
      {"npm run build > build.log", true},
      {"npm run build >> build.log", true},
      {"[ $a > b ]", true},
      {"ls | tee out.txt", true},
      {"cat a.txt b.txt >c.txt", true},
      {"Set-Content -Path x -Value 1", true},
      {"[System.IO.File]::WriteAllText('x','y')", true},
      {"go test ./...", false},
  };
  for (const auto& [cmd, refused] : cases) {
    auto v = ValidateExecuteCommand(cmd);
    EXPECT_EQ(v.has_value(), refused) << cmd;
    if (v) {
      EXPECT_EQ(v->Rule, "NO_FILE_OPS_VIA_SHELL");
      EXPECT_EQ(v->Reason,
                R"(Shell file operations blocked. Use the Write tool instead. Example: {"tool": "Write", "params": {"path": "file.txt", "content": "..."}})");
    }
  }
  // The displayed command loses its outer blanks.
  auto v = ValidateExecuteCommand("  echo hi > out.txt  ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Command, "echo hi > out.txt");
}

TEST(PolicyTest, FileCreation) {
  // The reason depends on what is being created, and "run.BAT" shows that letter case does not
  // matter for the extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"touch a.txt", "Use Create tool to create empty files"},
      {"New-Item x", "Use Create tool instead of New-Item"},
      {"powershell -File build.ps1", "Use Create tool to create PowerShell scripts"},
      {"run.BAT", "Use Create tool to create batch files"},
      {"vim x.sh && chmod +x x.sh", "Use Create tool to create shell scripts"},
      {"mkdir && echo", "Use Create tool with Mkdir"},
  };
  for (const auto& [cmd, reason] : cases) {
    auto v = ValidateFileCreationViaShell(cmd);
    ASSERT_TRUE(v) << cmd;
    EXPECT_EQ(v->Rule, "NO_FILE_CREATION_VIA_SHELL");
    EXPECT_EQ(v->Reason, reason);
    EXPECT_EQ(v->Command, cmd);
  }
  EXPECT_FALSE(ValidateFileCreationViaShell("make test"));
}

TEST(PolicyTest, LongCommandsAreCutForDisplay) {
  // 60 bytes become the first 47 plus three dots, 50 in total.
  std::string cmd = "touch " + std::string(54, 'a');  // 60 bytes
  auto v = ValidateFileCreationViaShell(cmd);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Command, cmd.substr(0, 47) + "...");
  EXPECT_EQ(formatPolicyViolation(*v),
            "Policy violation [NO_FILE_CREATION_VIA_SHELL]: Use Create tool to create empty files. " + v->Command);
  // 6 + 44 gives exactly 50 bytes, the longest command shown here uncut.
  std::string fifty = "touch " + std::string(44, 'b');
  EXPECT_EQ(ValidateFileCreationViaShell(fifty)->Command, fifty);
}

}  // namespace
}  // namespace solvaren::tools
