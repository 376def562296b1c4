/*
 * Writes hook files into two scratch folders, one for the project and one for the user, and checks
 * what the loader makes of them: which hooks are kept, in what order, with which defaults,
 * settings and messages. Files must be in place before Load, whose outcome is then read through
 * GetHooks, GetErrors and the returned configuration. The filter test needs no loader and asks a
 * hook directly whether it should run.
 */
#include <gtest/gtest.h>

#include "hooks/hooks.h"
#include "support/scratch.h"

namespace solvaren::hooks {
namespace {

using testing::ScratchDir;

struct HookLoaderTest : ::testing::Test {
  ScratchDir project;
  ScratchDir global;
};

TEST_F(HookLoaderTest, NothingDeclaredGivesEmptyListsAndDefaultSettings) {
  Loader l(project.path, global.path);
  auto cfg = l.Load();
  EXPECT_TRUE(l.GetErrors().empty());
  for (const auto& t : AllHookTypes()) EXPECT_TRUE(l.GetHooks(t).empty()) << t;
  EXPECT_TRUE(cfg->Config.InheritGlobal);
  EXPECT_TRUE(cfg->Config.ParallelPostHooks);
  EXPECT_EQ(cfg->Config.TimeoutDefault, 60);
  EXPECT_TRUE(cfg->Config.EnvPassthrough.empty());
}

TEST_F(HookLoaderTest, BrokenFileIsDroppedWithItsErrorAndSettingsStayDefault) {
  // "inline" is indented by three spaces and fits neither the item nor the list, so the YAML does
  // not parse. The valid setting before it is lost too: parallel_post_hooks stays true.
  project.write(".solvaren/hooks.yaml", "config:\n  parallel_post_hooks: false\nhooks:\n  pre_command:\n  - name: a\n   inline: x\n");
  Loader l(project.path, global.path);
  auto cfg = l.Load();
  ASSERT_EQ(l.GetErrors().size(), 1u);
  EXPECT_TRUE(l.GetErrors()[0].starts_with("erro ao parsear hooks.yaml: ")) << l.GetErrors()[0];
  EXPECT_TRUE(l.GetHooks("pre_command").empty());
  EXPECT_TRUE(cfg->Config.ParallelPostHooks);
}

TEST_F(HookLoaderTest, InvalidItemIsDroppedWithEachOfItsMessages) {
  project.write(".solvaren/hooks.yaml",
                "hooks:\n  pre_command:\n    - name: both\n      script: a.sh\n      inline: echo\n      timeout: -5\n"
                "    - name: good\n      inline: echo ok\n      timeout: \"9\"\n      env: {A: x, B: 3}\n");
  Loader l(project.path, global.path);
  auto cfg = l.Load();
  // One item yields a message for each of its two faults and is dropped, while the good item after
  // it is kept.
  EXPECT_EQ(l.GetErrors(), (std::vector<std::string>{"hook pre_command: use script OU inline, não ambos",
                                                     "hook pre_command: timeout deve ser positivo"}));
  auto hooks = l.GetHooks("pre_command");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]->Name, "good");
  EXPECT_EQ(hooks[0]->Timeout, 60);  // a quoted time-out is no integer: 0, then the default
  // B is a number, not a string, so the map leaves it out without an error.
  EXPECT_EQ(hooks[0]->Env, (std::map<std::string, std::string>{{"A", "x"}}));
  EXPECT_EQ(hooks[0]->Source, "project");
  // A project file without a config section switches every setting off.
  EXPECT_FALSE(cfg->Config.ParallelPostHooks);
  EXPECT_FALSE(cfg->Config.InheritGlobal);
}

TEST_F(HookLoaderTest, ScriptFolderNamesPickTheirTypes) {
  // Of these seven files three become hooks. "notes.txt" and "pre_tool_use.py" give none, ".py"
  // has no stem, and ".ps1" is not a recognised ending. The folder made below, though named
  // on_error, is no script.
  for (const char* f : {"session_start.py", "pre_skill.sh", "notes.txt", "pre_tool_use.py", "pre_command.ps1", ".py",
                        "post_command"})
    project.write(std::string(".solvaren/hooks/") + f, "#!/bin/sh\n");
  project.mkdir(".solvaren/hooks/on_error");
  Loader l(project.path, global.path);
  l.Load();
  struct Case {
    const char* type;
    const char* name;
    bool canAbort;
  };
  // A file in the folder has nowhere to declare options, so the type decides: the pre hook may
  // abort, the other two may not.
  for (const Case& c : {Case{"on_session_start", "session_start.py", false}, Case{"pre_skill", "pre_skill.sh", true},
                        Case{"post_command", "post_command", false}}) {
    auto hs = l.GetHooks(c.type);
    ASSERT_EQ(hs.size(), 1u) << c.type;
    EXPECT_EQ(hs[0]->Name, c.name);
    EXPECT_EQ(hs[0]->CanAbort, c.canAbort);
    EXPECT_EQ(hs[0]->Timeout, 60);
    EXPECT_EQ(hs[0]->Script, project.path + "/.solvaren/hooks/" + c.name);
  }
  // Counting over every list also catches a hook filed under a type not looked at above.
  size_t total = 0;
  for (const auto& [t, list] : l.GetConfig()->Hooks) total += list.size();
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(TypeForScriptName(".py"), "");
  EXPECT_EQ(TypeForScriptName("pre_command.ps1"), "");
}

TEST_F(HookLoaderTest, UserHooksComeFirstAndTheUserFileSetsNoSettings) {
  global.write("hooks.yaml", "config:\n  parallel_post_hooks: true\nhooks:\n  stop:\n    - name: g\n      inline: a\n");
  global.write("hooks/on_error.sh", "");
  // The project's config section leaves out parallel_post_hooks, which therefore reads as false
  // although the user's file says true.
  project.write(".solvaren/hooks.yaml", "config:\n  inherit_global: true\nhooks:\n  stop:\n    - name: p\n      inline: b\n");
  Loader l(project.path, global.path);
  auto cfg = l.Load();
  auto stop = l.GetHooks("stop");
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(stop[0]->Name, "g");
  EXPECT_EQ(stop[0]->Source, "global");
  EXPECT_EQ(stop[1]->Name, "p");
  EXPECT_EQ(l.GetHooks("on_error")[0]->Source, "global");
  EXPECT_FALSE(cfg->Config.ParallelPostHooks);
  EXPECT_TRUE(cfg->Config.InheritGlobal);
}

TEST(HookFilters, ShouldRunTable) {
  Hook h;
  h.Inline = "x";
  h.OnlySkills = {"deploy"};
  h.OnlyFiles = {"a.go"};
  struct Case {
    std::string skill, file;
    bool run;
  };
  // A filter counts only when the context carries a value for it, so the empty context passes.
  // When both values are given both must match: "deploy" with "b.go" is refused for its file.
  for (const auto& c : {Case{"", "", true}, Case{"build", "", false}, Case{"deploy", "", true},
                        Case{"deploy", "b.go", false}, Case{"", "a.go", true}}) {
    HookContext ctx;
    ctx.SkillName = c.skill;
    ctx.FilePath = c.file;
    EXPECT_EQ(h.ShouldRun(ctx), c.run) << c.skill << " " << c.file;
  }
  h.OnlyFiles = {"*"};
  HookContext any;
  any.FilePath = "z";
  EXPECT_TRUE(h.ShouldRun(any));
  h.Enabled = false;
  EXPECT_FALSE(h.ShouldRun(HookContext{}));
}

TEST_F(HookLoaderTest, ValidateHooksNamesMissingScripts) {
  project.write(".solvaren/hooks.yaml", "hooks:\n  post_edit:\n    - script: gone.sh\n    - script: here.sh\n");
  project.write("here.sh", "");
  Loader l(project.path, global.path);
  l.Load();
  // The number is the hook's place in its type's list. Relative scripts are looked up from the
  // project folder, where here.sh exists, and the message repeats the path as declared.
  EXPECT_EQ(l.ValidateHooks(), (std::vector<std::string>{"post_edit[0]: script não encontrado: gone.sh"}));
}

}  // namespace
}  // namespace solvaren::hooks
