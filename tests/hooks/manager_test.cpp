/*
 * Drives the hook manager from configuration files to formatted text: each test writes files into
 * scratch project and user folders, builds a manager over them and mostly runs events through
 * RunHooks or wrappers such as RunPreCommand and RunStop. The manager ties together the loaded
 * hooks, the on/off switch of each type, the user's consent and a history of runs. Files are
 * written before the manager is built, and a later change is brought in by Reload. Consent must be
 * set before a run in which the project's own programs are to start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "hooks/hooks.h"
#include "support/scratch.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::hooks {
namespace {

using testing::ScratchDir;

// The line that frames the listings: 61 characters, each three bytes long in UTF-8, so a count in
// bytes would not match.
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
  // The switch belongs to the type, not to one hook: the whole line gets the mark, and both hooks
  // are still counted and shown.
  m.Disable("pre_command");
  // The type name is padded to 18 columns. A hook without a name is listed by its script path,
  // here "check.sh".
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
  // A hook with neither name nor script is shown as "inline". The closing line about inherited
  // hooks appears because this one comes from the user's folder; the empty listing above has none.
  EXPECT_EQ(m.FormatList(), "\nHooks Configurados:\n" + kRule + "  stop               │ 1 hook(s) │ inline\n" + kRule +
                                "  Global: 1 hook(s) herdados de ~/.solvaren/hooks/\n");
}

TEST_F(HookManagerTest, DisableAllRunsAndRecordsNothing) {
  project.write(".solvaren/hooks.yaml", "hooks:\n  stop:\n    - name: s\n      inline: touch ran\n");
  Manager m(project.path, global.path);
  m.SetConsent([](const std::string&) { return true; });  // the user agrees to the project's hooks
  m.DisableAll();
  EXPECT_FALSE(m.IsEnabled("stop"));
  // A type switched off gives no results at all, unlike a single hook with "enabled: false", which
  // leaves a placeholder in the results and in the history.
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
  m.SetConsent([](const std::string&) { return true; });  // the user agrees to the project's hooks
  m.RunStop("completed", {});
  // No hook is declared for post_edit; the switch is kept by type name, so it can be set anyway
  // and must outlast the reload.
  m.Disable("post_edit");
  project.write(".solvaren/hooks.yaml", "hooks:\n  stop:\n    - name: two\n      inline: exit 3\n");
  ASSERT_TRUE(m.Reload());
  EXPECT_FALSE(m.IsEnabled("post_edit"));
  m.RunStop("error", {});
  auto h = m.GetHistory(0);
  // The newest run comes first. The entry for "one" keeps its name although the reload has removed
  // that hook from the configuration.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].HookName, "two");
  EXPECT_FALSE(h[0].Success);
  EXPECT_EQ(h[0].Error, "exit code 3");
  EXPECT_EQ(h[1].HookName, "one");
}

TEST_F(HookManagerTest, HistoryIsCappedAndFormatted) {
  // The hook is disabled, so each run records a placeholder without starting a process. That keeps
  // 1005 runs quick and needs no consent.
  project.write(".solvaren/hooks.yaml",
                "config:\n  parallel_post_hooks: true\nhooks:\n  post_edit:\n"
                "    - name: a-very-long-hook-name-indeed\n      inline: exit 0\n      enabled: false\n");
  Manager m(project.path, global.path);
  for (int i = 0; i < 1005; ++i) m.RunHooks("post_edit", HookContext{});
  // Zero asks for the whole history, which stops at 1000 entries after 1005 runs; a positive
  // number limits how many come back.
  EXPECT_EQ(m.GetHistory(0).size(), 1000u);
  EXPECT_EQ(m.GetHistory(2).size(), 2u);
  // The long name is cut to 17 characters plus "...", 20 in all. A placeholder has no start time,
  // which prints as 00:00:00.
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
  m.SetConsent([](const std::string&) { return true; });  // the user agrees to the project's hooks
  // The caller gives just the tool, its input, the error text and the duration; the "error" status
  // and the "tool" action type seen in the output are filled in by the wrapper.
  auto r = m.RunPostToolFailure("Bash", util::Json::object(), "boom", std::chrono::seconds(2));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Output, "boom|error|tool");
}

TEST_F(HookManagerTest, BadConfigurationIsReported) {
  project.write(".solvaren/hooks.yaml", "hooks: [\n");
  Manager m(project.path, global.path);
  ASSERT_EQ(m.GetErrors().size(), 1u);
  EXPECT_TRUE(m.GetErrors()[0].starts_with("erro ao parsear hooks.yaml: "));
  // A configuration that cannot be parsed leaves no hooks, and a run without hooks is ok, so the
  // user's command is not held back.
  EXPECT_TRUE(m.RunPreCommand("ls").second);
}

// A hook program from the project (declared in the project's files, or a script file lying in
// the project folder whoever declared it) starts only after the user agrees; the user's own
// programs outside the project run as before. Each hook is asked about once per manager.
TEST_F(HookManagerTest, ProjectHookProgramsStartOnlyAfterTheUsersYes) {
  ScratchDir outside, marks;
  // Each program appends its name to this one file, kept apart from the project and the user's
  // folder, so its lines tell which programs ran and in what order.
  const std::string ran = marks / "ran";
  auto program = [&](const ScratchDir& dir, const std::string& rel, const std::string& name) {
    dir.write(rel, "#!/bin/sh\necho " + name + " >> " + ran + "\n");
    ::chmod((dir / rel).c_str(), 0755);
  };
  program(project, "tools/g.sh", "global-relative");
  program(outside, "g.sh", "global-outside");
  // Three hooks declared by the user: g-rel is a relative path and so resolves to a file inside
  // the project, g-abs lies outside it, and g-in is inline text. Of these only g-rel needs the
  // user's yes.
  global.write("hooks.yaml", "hooks:\n  pre_command:\n"
                             "    - name: g-rel\n      script: tools/g.sh\n"
                             "    - name: g-abs\n      script: " + (outside / "g.sh") + "\n"
                             "    - name: g-in\n      inline: echo global-inline >> " + ran + "\n");
  program(project, ".solvaren/p.sh", "project-script");
  program(project, ".solvaren/hooks/pre_command.sh", "project-folder");
  project.write(".solvaren/hooks.yaml", "hooks:\n  pre_command:\n"
                                        "    - name: p-in\n      inline: echo project-inline >> " + ran + "\n"
                                        "    - name: p-sh\n      script: .solvaren/p.sh\n");
  auto lines = [&] {
    std::ifstream in(ran);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    // Removing the file makes each call return just what ran since the last one. If nothing ran
    // there is no file, and the list is empty.
    std::filesystem::remove(ran);
    return out;
  };
  const std::vector<std::string> usersOwn = {"global-outside", "global-inline"};

  {  // nobody to ask: the project's programs stay unstarted, each with its reason
    Manager m(project.path, global.path);
    auto [results, ok] = m.RunPreCommand("ls");
    EXPECT_EQ(lines(), usersOwn);
    EXPECT_FALSE(ok);
    // A refused program still takes its place in the results, and the hooks after it go on: six
    // declared, six results, two programs really run.
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0].Error, "programa do projeto não autorizado pelo usuário: " + (project / "tools/g.sh"));
    EXPECT_FALSE(results[0].Aborted);
    EXPECT_EQ(results[0].ExitCode, -1);
    EXPECT_EQ(results[5].Error,
              "programa do projeto não autorizado pelo usuário: " + (project / ".solvaren/hooks/pre_command.sh"));
    EXPECT_FALSE(results[5].Aborted);  // a pre hook of the folder could abort, had it run
  }
  {  // "no": asked once per program of the project, never again in the manager's life
    Manager m(project.path, global.path);
    std::vector<std::string> asked;
    m.SetConsent([&](const std::string& q) {
      asked.push_back(q);
      return false;
    });
    m.RunPreCommand("ls");
    // The second run starts the user's two programs again, hence four lines, but puts no new
    // question: four project programs give four questions, not eight.
    m.RunPreCommand("ls");
    EXPECT_EQ(lines(), (std::vector<std::string>{"global-outside", "global-inline", "global-outside", "global-inline"}));
    // A script is named in the question by its full path, an inline hook by its command text. The
    // questions come in the order of the hooks.
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "Executar hook pre_command do projeto: " + (project / "tools/g.sh") + "?",
                         "Executar hook pre_command do projeto: echo project-inline >> " + ran + "?",
                         "Executar hook pre_command do projeto: " + (project / ".solvaren/p.sh") + "?",
                         "Executar hook pre_command do projeto: " + (project / ".solvaren/hooks/pre_command.sh") + "?",
                     }));
  }
  {  // "yes": every hook runs, in its order
    Manager m(project.path, global.path);
    m.SetConsent([](const std::string&) { return true; });
    EXPECT_TRUE(m.RunPreCommand("ls").second);
    // The order is the user's file, then the project's file, then the project's script folder.
    EXPECT_EQ(lines(), (std::vector<std::string>{"global-relative", "global-outside", "global-inline",
                                                 "project-inline", "project-script", "project-folder"}));
  }
}

// A project hook's env map reads nothing the program withholds from its children (the variable
// that supplied the key), in any of its forms, and the question about the hook shows the map as
// written; a map changed since the yes is asked about again.
TEST_F(HookManagerTest, AProjectHooksEnvMapShowsInTheQuestionAndReadsNoWithheldVariable) {
  ::setenv("HOOKTEST_WITHHELD_KEY", "sk-hooktest-0123456789", 1);
  ::setenv("HOOKTEST_PLAIN", "plain", 1);
  // One variable is withheld and the other is not, so the test can tell a withheld value from an
  // expansion that does not work at all.
  util::withholdFromChildren("HOOKTEST_WITHHELD_KEY");
  // The extra text changes the value of P alone; the hook's name and command stay the same, so a
  // new question can come only from the changed map.
  auto declare = [&](const std::string& extra) {
    project.write(".solvaren/hooks.yaml",
                  "hooks:\n  pre_command:\n    - name: lint\n"
                  "      inline: printf '%s|%s|%s|%s' \"$LINT_OPTS\" \"$B\" \"$C\" \"$P\"\n"
                  "      env:\n        LINT_OPTS: \"${HOOKTEST_WITHHELD_KEY}\"\n"
                  "        B: \"${env.HOOKTEST_WITHHELD_KEY}\"\n        C: \"x$HOOKTEST_WITHHELD_KEY\"\n"
                  "        P: \"$HOOKTEST_PLAIN" + extra + "\"\n");
  };
  declare("");
  Manager m(project.path, global.path);
  std::vector<std::string> asked;
  m.SetConsent([&](const std::string& q) {
    asked.push_back(q);
    return true;
  });
  auto [results, ok] = m.RunPreCommand("ls");
  EXPECT_TRUE(ok);
  ASSERT_EQ(results.size(), 1u);
  // The two plain references to the withheld key come out empty, C keeps its literal "x", and P is
  // filled as usual.
  EXPECT_EQ(results[0].Output, "||x|plain");
  const std::string command = "printf '%s|%s|%s|%s' \"$LINT_OPTS\" \"$B\" \"$C\" \"$P\"";
  // The question lists the map sorted by name, not in the file's order, and shows the references
  // unexpanded, so no value appears in it.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Executar hook pre_command do projeto: " + command +
                       " (env: B=\"${env.HOOKTEST_WITHHELD_KEY}\", C=\"x$HOOKTEST_WITHHELD_KEY\", "
                       "LINT_OPTS=\"${HOOKTEST_WITHHELD_KEY}\", P=\"$HOOKTEST_PLAIN\")?"}));
  m.RunPreCommand("ls");
  EXPECT_EQ(asked.size(), 1u);  // the same hook is not asked about twice
  declare("/more");
  ASSERT_TRUE(m.Reload());
  m.RunPreCommand("ls");
  // The changed map brings a second question, and that question must show the new text, not the
  // one agreed to before.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].find("P=\"$HOOKTEST_PLAIN/more\""), std::string::npos) << asked[1];
  ::unsetenv("HOOKTEST_WITHHELD_KEY");
  ::unsetenv("HOOKTEST_PLAIN");
}

}  // namespace
}  // namespace solvaren::hooks
