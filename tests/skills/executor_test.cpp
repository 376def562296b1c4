/*
 * Runs skills against real files in a scratch project and a scratch home. The fixture writes a
 * definition and its hook programs, a Loader turns them into a skill, and an Executor runs it with
 * callbacks for shown text and for the user's answer. Each outcome is then checked from several
 * sides: the returned result and error, the marker files that hooks leave behind, and the entries
 * in the history log that the fixture shares with its executors. The closing tests cover the
 * pieces a run depends on: variable resolution in a git repository, placeholder filling and
 * argument defaults.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "skills/executor.h"
#include "support/hidden_characters.h"
#include "support/scratch.h"
#include "util/process.h"
#include "util/files.h"
#include "util/strings.h"

namespace solvaren::skills {
namespace {

using testing::ScratchDir;
using testing::ScratchHome;

// Gives null for an unknown name, and the tests use the result unchecked, so the name must be one
// of the built-ins.
SkillPtr builtIn(const std::string& name) {
  for (auto& s : GetBuiltInSkills())
    if (s->Name == name) return s;
  return nullptr;
}

// Members are built in declaration order: the history log lies under the home folder and is keyed
// by the project path, so both scratch folders have to exist before the logger is made.
struct SkillRunTest : ::testing::Test {
  ScratchHome home;
  ScratchDir project;
  HistoryLogger history{project.path};
  // Each call makes a new executor on the same project and the same logger, so several runs in one
  // test add to one log.
  Executor executor() { return Executor(project.path, "medium", history, VariableResolver(project.path)); }
  // The name line is written here, so the yaml text passed in holds just the remaining top-level
  // keys. A second call with the same name replaces the definition.
  void skill(const std::string& name, const std::string& yaml, const std::string& md = "body ${project.name}") {
    project.write(".solvaren/skills/" + name + "/SKILL.yaml", "name: " + name + "\n" + yaml);
    project.write(".solvaren/skills/" + name + "/SKILL.md", md);
  }
  // The lookup throws when the skill did not load, so a broken definition fails the test at this
  // point and not later as a null pointer. The returned pointer keeps the skill usable after the
  // local loader is gone.
  SkillPtr load(const std::string& name) {
    Loader l(project.path);
    auto t = l.LoadAll();
    return t.at(name);
  }
  // The path is relative to the project root. The executable bit is needed because hooks are
  // started as programs through their own "#!" line.
  void program(const std::string& rel, const std::string& text) {
    project.write(rel, text);
    ::chmod((project.path + "/" + rel).c_str(), 0755);
  }
  // Flattens the log to "name:status" pairs so that a test can compare a whole run at once. The
  // argument 0 asks for the entries without a limit.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : history.GetHistory(0)) out.push_back(e.SkillName + ":" + e.Status);
    return out;
  }
};

// One case leaves out a required argument, the other gives a value outside the declared choices.
// Both must end in an error.
TEST_F(SkillRunTest, InvalidArgumentsStopBeforeAnythingIsRecorded) {
  struct Case {
    const char* skill;
    util::Json args;
    const char* error;
  };
  for (const auto& c : {Case{"plan", util::Json::object(), "argumentos inválidos: argumento obrigatório não fornecido: task"},
                        Case{"review", util::Json{{"focus", "speed"}}, "argumentos inválidos: valor inválido para focus: speed"}}) {
    // Execute takes a pointer to arguments it may change, since validation adds defaults, so the
    // const table entry is copied first.
    util::Json args = c.args;
    auto [r, err] = executor().Execute(util::Context::background(), builtIn(c.skill), false, &args, nullptr, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.error);
    EXPECT_FALSE(r.Success);
  }
  // Not even a "running" entry may exist, which pins argument validation ahead of the first write
  // to the log.
  EXPECT_TRUE(statuses().empty());
}

TEST_F(SkillRunTest, MissingPreHookFailsAndIsRecorded) {
  // The pre-hook's file is deliberately never written, while the on_error program is, so the run
  // fails at the hook and still has a handler to start.
  skill("x", "hooks:\n  pre: .solvaren/hooks/pre-x.sh\n  on_error: .solvaren/on-error.sh\n");
  program(".solvaren/on-error.sh", "#!/bin/sh\ntouch on-error-ran\n");
  auto [r, err] = executor().Execute(util::Context::background(), load("x"), false, nullptr, nullptr,
                                     [](const std::string&) { return true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "pre-hook falhou: hook não encontrado: .solvaren/hooks/pre-x.sh");
  // The handler touches a relative name and the file turns up in the project root, so hooks run
  // with the project as their working folder.
  EXPECT_TRUE(project.exists("on-error-ran"));
  auto h = history.GetHistory(0);
  ASSERT_EQ(h.size(), 2u);
  std::vector<std::string> st = {h[0].Status, h[1].Status};
  // Sorted because the closing entry carries the run's start time, so this test compares which
  // statuses were written and not their order.
  std::sort(st.begin(), st.end());
  EXPECT_EQ(st, (std::vector<std::string>{"error", "running"}));
  for (const auto& e : h)
    if (e.Status == "error") {
      EXPECT_EQ(e.Error, "pre-hook falhou: hook não encontrado: .solvaren/hooks/pre-x.sh");
    }
}

TEST_F(SkillRunTest, DependencyFailures) {
  // Skill x is never written, so the lookup of the dependency itself fails.
  skill("a", "depends_on:\n  skills: [x]\n");
  auto [r, err] = executor().Execute(util::Context::background(), load("a"), false, nullptr, nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "dependência falhou: skill dependente não encontrada: x");

  // Starting c1 runs c2 as its dependency, and c2 asks for c1, which is already in the chain. That
  // gives "c1 -> c2 -> c1" inside the run of c2.
  skill("c1", "depends_on:\n  skills: [c2]\n");
  skill("c2", "depends_on:\n  skills: [c1]\n");
  auto [r2, err2] = executor().Execute(util::Context::background(), load("c1"), false, nullptr, nullptr, nullptr);
  ASSERT_TRUE(err2);
  // The outer error names just the dependency that failed. The reason behind it has to be read
  // from that skill's own history entry.
  EXPECT_EQ(err2->message, "dependência falhou: skill c2 falhou");
  // Without this flag the loop would pass silently if c2 had left no error entry at all.
  bool sawCycle = false;
  for (const auto& e : history.GetHistory(0))
    if (e.SkillName == "c2" && e.Status == "error") {  // the inner run found the cycle
      EXPECT_EQ(e.Error, "dependência falhou: dependência circular: c1 -> c2 -> c1");
      sawCycle = true;
    }
  EXPECT_TRUE(sawCycle);
}

TEST_F(SkillRunTest, DeclinedConfirmationLeavesOneCancelledLine) {
  skill("careful", "requires_confirmation: true\n");
  std::string asked;
  auto [r, err] = executor().Execute(util::Context::background(), load("careful"), false, nullptr, nullptr,
                                     [&](const std::string& q) {
                                       asked = q;
                                       return false;
                                     });
  // A refusal by the user is an outcome, not an error: err stays empty and WasCancelled tells it
  // apart from a failure.
  EXPECT_FALSE(err);
  EXPECT_TRUE(r.WasCancelled);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(asked, "Executar skill 'careful'?");
  // The single entry shows that the question comes before the "running" line is written. Logging
  // the start first would leave two lines here.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"careful:cancelled"}));
}

TEST_F(SkillRunTest, DryRunDescribesAndTouchesNothing) {
  // Puts a recognisable value into the process environment, so the checks below can tell a masked
  // variable from a leaked one.
  setenv("SOLVAREN_DRY_SECRET", "hunter2", 1);
  // The confirm callback sets this flag and approves in one expression, so a dry run that asked
  // would be noticed even though the answer lets it continue.
  bool asked = false;
  std::string shown;
  auto [r, err] = executor().Execute(
      util::Context::background(), builtIn("explore"), true, nullptr, [&](const std::string& s) { shown = s; },
      [&](const std::string&) { return asked = true; });
  EXPECT_FALSE(err);
  EXPECT_TRUE(r.Success);
  EXPECT_TRUE(r.WasDryRun);
  EXPECT_FALSE(asked);
  EXPECT_EQ(shown, r.Output);
  EXPECT_TRUE(r.Output.starts_with("[DRY-RUN] Skill: explore\n" + util::repeat("─", 37) +
                                   "\nModo seria ativado: platform\n"));
  EXPECT_TRUE(r.Output.ends_with("\n[DRY-RUN] Nenhuma ação foi executada.\n"));
  // The variable is listed by name with its value masked, and the next check makes sure the value
  // appears nowhere else in the output.
  EXPECT_NE(r.Output.find("  ${env.SOLVAREN_DRY_SECRET} = ***\n"), std::string::npos);
  EXPECT_EQ(r.Output.find("hunter2"), std::string::npos);
  EXPECT_NE(r.Output.find("\nInstruções (preview):\n"), std::string::npos);
  // A dry run leaves no history, so it never counts in the statistics.
  EXPECT_TRUE(statuses().empty());
}

TEST_F(SkillRunTest, DryRunPreviewCutsAtTenLines) {
  auto s = builtIn("explore");
  // Twelve lines are two more than the preview shows. The expected text has "..." directly after
  // l10, so l11 and l12 must both be gone.
  s->Instructions = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12";
  auto [r, err] = executor().Execute(util::Context::background(), s, true, nullptr, nullptr, nullptr);
  EXPECT_NE(r.Output.find("\nInstruções (preview):\n  l1\n  l2\n  l3\n  l4\n  l5\n  l6\n  l7\n  l8\n  l9\n  l10\n  ...\n"),
            std::string::npos);
}

TEST_F(SkillRunTest, SkillHookProgramsGetTheVariablesAndPostFailureOnlyWarns) {
  // The two hooks are found in different ways: the bare name pre.py in the skill's own folder, the
  // path starting with .solvaren/ from the project root.
  skill("hooked", "hooks:\n  pre: pre.py\n  post: .solvaren/post.sh\n",
        "P ${project.name} ${who} ${nope}");
  // A POSIX shell drops names with dots from its environment; the program reads them itself.
  program(".solvaren/skills/hooked/pre.py",
          "#!/usr/bin/env python3\nimport os\n"
          "open('pre-out', 'w').write(os.environ['SKILL_PROJECT.NAME'] + '\\n' + os.environ['SKILL_WHO'] + '\\n')\n");
  // A non-zero exit after the main work is done must not turn the run into a failure. It is
  // reported as a warning and the result stays successful.
  program(".solvaren/post.sh", "#!/bin/sh\nexit 4\n");
  // The argument's value looks like a placeholder itself. It has to reach the output and the hook
  // as plain text, otherwise an argument could pull environment values into the instructions.
  util::Json args{{"who", "${env.HOME}"}};
  std::vector<std::string> shown;
  auto [r, err] = executor().Execute(util::Context::background(), load("hooked"), false, &args,
                                     [&](const std::string& s) { shown.push_back(s); },
                                     [](const std::string&) { return true; });
  ASSERT_FALSE(err) << err->message;
  EXPECT_TRUE(r.Success);
  std::string base = util::baseName(project.path);
  // ${who} is replaced once and its value is not expanded again. ${nope} has no variable and stays
  // as written.
  EXPECT_EQ(r.Output, "P " + base + " ${env.HOME} ${nope}");
  // Variable names reach the program in upper case behind SKILL_, with the dot kept: project.name
  // arrives as SKILL_PROJECT.NAME.
  EXPECT_EQ(project.read("pre-out"), base + "\n${env.HOME}\n");
  // The programs named before they start, then the warning.
  ASSERT_EQ(shown.size(), 2u);
  // The listing gives the resolved path of each program, so the user sees which file would start
  // and not just what the metadata says.
  EXPECT_EQ(shown[0], "Programas que esta skill pode iniciar:\n"
                      "  hooked pre: " + project.path + "/.solvaren/skills/hooked/pre.py [no projeto] (projeto: " +
                          project.path + "/.solvaren/skills/hooked)\n"
                      "  hooked post: " + project.path + "/.solvaren/post.sh [no projeto] (projeto: " + project.path +
                          "/.solvaren/skills/hooked)\n");
  EXPECT_TRUE(shown[1].starts_with("⚠ post-hook falhou: ")) << shown[1];
  // One "running" and one closing entry: the failed post-hook adds no third line.
  EXPECT_EQ(statuses().size(), 2u);
}

// What a run says before the user's answer is part of the decision: a program's file named with a
// hidden character (a tag character, a direction override, an overlay) is written out there as
// in the question, so a name that looks like another cannot pass for it. Before, the programs'
// lines went out as they were.
TEST_F(SkillRunTest, TheProgramsNamedBeforeTheAnswerShowEveryHiddenCharacter) {
  using solvaren::testing::escapeOf;
  using solvaren::testing::utf8;
  solvaren::testing::eachHiddenSample([&](const char* kind, char32_t c) {
    // NUL and "/" cannot be part of a file name, and a newline would break the one-line YAML value
    // written below.
    if (c == '\n' || c == 0 || c == '/') return;
    const std::string name = "pre" + utf8(c) + ".sh";
    skill("hooked", "hooks:\n  pre: " + name + "\n");
    program(".solvaren/skills/hooked/" + name, "#!/bin/sh\ntouch ran\n");
    std::vector<std::string> shown;
    std::string question;
    auto [r, err] = executor().Execute(util::Context::background(), load("hooked"), false, nullptr,
                                       [&](const std::string& s) { shown.push_back(s); },
                                       [&](const std::string& q) {
                                         question = q;
                                         // Declining keeps the program from starting, so the test
                                         // looks purely at what was shown before the answer.
                                         return false;
                                       });
    EXPECT_TRUE(r.WasCancelled) << kind;
    // An ASSERT inside the lambda leaves just this call, so the remaining samples are still tried.
    ASSERT_FALSE(shown.empty()) << kind;
    EXPECT_NE(shown[0].find("pre" + escapeOf(c) + ".sh [no projeto]"), std::string::npos) << kind << "\n" << shown[0];
    // Finding the escaped form is not enough. The raw character must also be absent, or the name
    // could still be drawn misleadingly.
    EXPECT_EQ(shown[0].find(utf8(c)), std::string::npos) << kind << " " << escapeOf(c);
    EXPECT_EQ(question, "Executar skill 'hooked'?");
    EXPECT_FALSE(util::fileExists(project.path + "/ran"));
    // Removes this sample's program so the next round starts with its own alone. The error_code
    // overload keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove(project.path + "/.solvaren/skills/hooked/" + name, ec);
  });
}

// The identity is given on the command line because a commit needs one and the scratch home has no
// git configuration. A git that could not be started and one that exited non-zero both come back
// as a failed status.
util::Status git(const std::string& dir, std::vector<std::string> args) {
  util::ProcessOptions o;
  o.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  auto r = util::runProcess(util::Context::background(), o);
  if (!r) return util::fail(r.error());
  if (r->exitCode != 0) return util::fail(r->err);
  return util::ok();
}

TEST_F(SkillRunTest, VariablesOfARealRepository) {
  if (util::lookPath("git").empty()) GTEST_SKIP() << "git is not installed";
  // The branch is named explicitly so the result does not depend on git's default, and the slash
  // checks that a branch name is kept whole.
  ASSERT_TRUE(git(project.path, {"init", "-q", "-b", "feature/x"}));
  // HEAD has to point at a commit before a hash can be resolved, and --allow-empty makes one
  // without any files.
  ASSERT_TRUE(git(project.path, {"commit", "-q", "--allow-empty", "-m", "first"}));
  ASSERT_TRUE(git(project.path, {"remote", "add", "origin", "https://example.com/r.git"}));
  util::ProcessOptions o;
  // The expected hash comes from git itself, since it differs on each run. Its output ends in a
  // newline, which is trimmed before comparing.
  o.argv = {"git", "rev-parse", "--short", "HEAD"};
  o.cwd = project.path;
  auto hash = util::runProcess(util::Context::background(), o);
  ASSERT_TRUE(hash);
  VariableResolver vr(project.path);
  auto vars = vr.Resolve(nullptr, util::Json::object());
  EXPECT_EQ(fillPlaceholders("P ${project.name} on ${git.branch} ${git.commit} ${nope}", vars),
            "P " + util::baseName(project.path) + " on feature/x " + std::string(util::trimSpace(hash->out)) +
                " ${nope}");
  EXPECT_EQ(vars["git.remote"], "https://example.com/r.git");

  // Outside a repository the git variables read as empty strings and resolving still succeeds.
  ScratchDir plain;
  VariableResolver outside(plain.path);
  auto none = outside.Resolve(nullptr, util::Json::object());
  EXPECT_EQ(none["git.branch"], "");
  EXPECT_EQ(none["git.commit"], "");
}

TEST(FillPlaceholders, OnePassTable) {
  Variables v{{"a", "${b}"}, {"b", "B"}, {"user", "u"}};
  struct Case {
    const char* in;
    const char* out;
  };
  // Text is scanned once, left to right, and replacements are not scanned again: "${a}" becomes
  // "${b}", not "B". Unknown or unclosed placeholders stay as they are. In "${${b}}" the outer
  // "${" is kept, the inner "${b}" becomes B and the last brace follows, giving "${B}".
  for (const auto& c : {Case{"${a}", "${b}"}, Case{"${b}${b}", "BB"}, Case{"${x}${b}", "${x}B"}, Case{"${b", "${b"},
                        Case{"$${b}}", "$B}"}, Case{"${${b}}", "${B}"}}) {
    EXPECT_EQ(fillPlaceholders(c.in, v), c.out) << c.in;
  }
}

TEST(SkillArguments, DefaultsAreAddedAndNumbersAreNotCompared) {
  // The default 3 is not among the choices a and b, yet it is accepted because it is a number. The
  // default b is a string and is a listed choice.
  auto s = parseSkillYaml(
      "name: n\narguments:\n  - name: level\n    default: 3\n    choices: [a, b]\n  - name: kind\n    default: b\n");
  ASSERT_TRUE(s);
  util::Json args = util::Json::object();
  EXPECT_TRUE((*s)->ValidateArguments(args).empty());
  // Validation fills the defaults into the caller's object and keeps their types, so level is
  // still the number 3. It becomes the text "3" when variables are resolved.
  EXPECT_EQ(args, (util::Json{{"level", 3}, {"kind", "b"}}));
  VariableResolver vr("/tmp");
  auto vars = vr.Resolve(s->get(), args);
  EXPECT_EQ(vars["level"], "3");
  EXPECT_EQ(vars["skill.name"], "n");
}

}  // namespace
}  // namespace solvaren::skills
