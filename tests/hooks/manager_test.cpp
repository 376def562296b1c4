#include <gtest/gtest.h>

#include "hooks/hooks.h"
#include "support/scratch.h"
#include "util/strings.h"

namespace solvaren::hooks {
namespace {

using testing::ScratchDir;

const std::string kRule = util::repeat("─", 61) + "\n";

struct HookManagerTest : ::testing::Test {
  ScratchDir project;
  ScratchDir global;
};

TEST_F(HookManagerTest, ListShowsLabelsAndSwitches) {
  project.write(".solvaren/hooks.yaml",
                "config:\n  parallel_post_hooks: true\nhooks:\n  pre_command:\n"
                "    - name: lint\n      inline: exit 0\n      can_abort: true\n"
                "    - script: check.sh\n      async: true\n");
  Manager m(project.path, global.path);
  m.Disable("pre_command");
  EXPECT_EQ(m.FormatList(), "\nHooks Configurados:\n" + kRule +
                                "  pre_command        │ 2 hook(s) │ lint [abort], check.sh [async] [DESABILITADO]\n" +
                                kRule);
  m.Enable("pre_command");
  EXPECT_EQ(m.FormatList(), "\nHooks Configurados:\n" + kRule +
                                "  pre_command        │ 2 hook(s) │ lint [abort], check.sh [async]\n" + kRule);
}

TEST_F(HookManagerTest, EmptyListAndGlobalLine) {
  Manager empty(project.path, global.path);
  EXPECT_EQ(empty.FormatList(), "\nHooks Configurados:\n" + kRule +
                                    "  Nenhum hook configurado.\n"
                                    "  Crie .solvaren/hooks.yaml ou scripts em .solvaren/hooks/\n" +
                                    kRule);
  global.write("hooks.yaml", "hooks:\n  stop:\n    - inline: exit 0\n");
  Manager m(project.path, global.path);
  EXPECT_EQ(m.FormatList(), "\nHooks Configurados:\n" + kRule + "  stop               │ 1 hook(s) │ inline\n" + kRule +
                                "  Global: 1 hook(s) herdados de ~/.solvaren/hooks/\n");
}

TEST_F(HookManagerTest, DisableAllRunsAndRecordsNothing) {
  project.write(".solvaren/hooks.yaml", "hooks:\n  stop:\n    - name: s\n      inline: touch ran\n");
  Manager m(project.path, global.path);
  m.DisableAll();
  EXPECT_FALSE(m.IsEnabled("stop"));
  EXPECT_TRUE(m.RunStop("completed", {}).empty());
  EXPECT_FALSE(project.exists("ran"));
  EXPECT_TRUE(m.GetHistory(0).empty());
  m.EnableAll();
  ASSERT_EQ(m.RunStop("completed", {}).size(), 1u);
  EXPECT_TRUE(project.exists("ran"));
}

TEST_F(HookManagerTest, ReloadKeepsSwitchesAndHistory) {
  project.write(".solvaren/hooks.yaml", "hooks:\n  stop:\n    - name: one\n      inline: exit 0\n");
  Manager m(project.path, global.path);
  m.RunStop("completed", {});
  m.Disable("post_edit");
  project.write(".solvaren/hooks.yaml", "hooks:\n  stop:\n    - name: two\n      inline: exit 3\n");
  ASSERT_TRUE(m.Reload());
  EXPECT_FALSE(m.IsEnabled("post_edit"));
  m.RunStop("error", {});
  auto h = m.GetHistory(0);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].HookName, "two");
  EXPECT_FALSE(h[0].Success);
  EXPECT_EQ(h[0].Error, "exit code 3");
  EXPECT_EQ(h[1].HookName, "one");
}

TEST_F(HookManagerTest, HistoryIsCappedAndFormatted) {
  project.write(".solvaren/hooks.yaml",
                "config:\n  parallel_post_hooks: true\nhooks:\n  post_edit:\n"
                "    - name: a-very-long-hook-name-indeed\n      inline: exit 0\n      enabled: false\n");
  Manager m(project.path, global.path);
  for (int i = 0; i < 1005; ++i) m.RunHooks("post_edit", HookContext{});
  EXPECT_EQ(m.GetHistory(0).size(), 1000u);
  EXPECT_EQ(m.GetHistory(2).size(), 2u);
  EXPECT_EQ(m.FormatHistory(1), "\nÚltimas Execuções de Hooks:\n" + kRule +
                                    "  00:00:00  post_edit       a-very-long-hook-... ✓ 0.00s\n" + kRule);
  Manager none(project.path, global.path);
  EXPECT_EQ(none.FormatHistory(5),
            "\nÚltimas Execuções de Hooks:\n" + kRule + "  Nenhuma execução registrada.\n" + kRule);
}

TEST_F(HookManagerTest, WrappersFillTheEvent) {
  project.write(".solvaren/hooks.yaml",
                "hooks:\n  post_tool_failure:\n    - name: f\n      inline: 'printf \"%s|%s|%s\" "
                "\"$SOLVAREN_TOOL_ERROR\" \"$SOLVAREN_STATUS\" \"$SOLVAREN_ACTION_TYPE\"'\n");
  Manager m(project.path, global.path);
  auto r = m.RunPostToolFailure("Bash", util::Json::object(), "boom", std::chrono::seconds(2));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Output, "boom|error|tool");
}

TEST_F(HookManagerTest, BadConfigurationIsReported) {
  project.write(".solvaren/hooks.yaml", "hooks: [\n");
  Manager m(project.path, global.path);
  ASSERT_EQ(m.GetErrors().size(), 1u);
  EXPECT_TRUE(m.GetErrors()[0].starts_with("erro ao parsear hooks.yaml: "));
  EXPECT_TRUE(m.RunPreCommand("ls").second);
}

}  // namespace
}  // namespace solvaren::hooks
