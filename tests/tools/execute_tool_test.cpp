// The Execute tool: program and shell modes, the checks of the shell mode, time limits that end
// the whole process group, cancellation, background starts, and the read-only classification.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "support/eventually.h"
#include "tools/registry.h"
#include "tools/shell/execute_tool.h"
#include "tools/shell/process_tools.h"
#include "util/files.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::tools::shell {
namespace {

using namespace std::chrono_literals;
using util::Json;

// Gives each test its own temporary folder and a tool built directly, so no registry fills in a
// workspace folder unless a test creates one.
class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/solvaren_exec_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The folder is passed as a plain argument, with no shell to interpret it. The outcome is
    // ignored, so a failed cleanup does not fail the test.
    util::ProcessOptions o;
    o.argv = {"rm", "-rf", dir_};
    (void)util::runProcess(util::Context::background(), o);
  }
  // Separates two kinds of failure. An error value from Execute is recorded as a test failure
  // here, and an empty Result is returned so the caller can go on; a command that ran badly or was
  // refused comes back as a Result with Success false, for the test to inspect.
  Result run(const Json& params) {
    auto r = tool_.Execute(util::Context::background(), params);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : Result{};
  }
  bool exists(const std::string& name) {
    struct stat st;
    return ::stat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  SmartExecuteTool tool_;
  std::string dir_;
};

using solvaren::testing::eventually;

// Reads the pid out of the start message. The marker "(PID: " is six characters long, so for
// "(PID: 123)" the text from open + 6 is "123)", and stol stops at the bracket. Without the marker
// the result is -1, which callers can tell from a real pid.
pid_t backgroundPid(const Result& r) {
  auto open = r.Output.find("(PID: ");
  if (open == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(r.Output.substr(open + 6)));
}

TEST_F(ExecuteTest, NeitherProgramNorCommandIsAnErrorValue) {
  // Null parameters, an empty object, empty texts and a program that is a number all count as
  // giving nothing to run. This is an error value, unlike a failed run, so the run helper cannot
  // be used.
  for (const Json& p : {Json(), Json::object(), Json{{"program", ""}, {"command", ""}}, Json{{"program", 3}}}) {
    auto r = tool_.Execute(util::Context::background(), p);
    ASSERT_FALSE(r.has_value()) << p.dump();
    EXPECT_EQ(r.error().message, "program+args or command is required");
  }
}

TEST_F(ExecuteTest, NativeModeRunsWithoutShellInItsFolder) {
  auto r = run({{"program", "pwd"}, {"cwd", dir_}});
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, dir_ + "\n");
  EXPECT_EQ(r.Error, "");

  // "workdir" is accepted as a second name for "cwd".
  r = run({{"program", "pwd"}, {"workdir", dir_}});
  EXPECT_EQ(r.Output, dir_ + "\n");

  // Only the text arguments are passed, in order; shell syntax means nothing here.
  r = run({{"program", "printf"}, {"args", Json::array({"%s|", "a", 1, "b;c", true, "$(x)"})}});
  // printf repeats its format for each remaining argument, so the three texts "a", "b;c" and
  // "$(x)" each come out followed by a bar. The number 1 and the value true are dropped rather
  // than converted.
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "a|b;c|$(x)|");

  // program wins over command; a command that the checks would refuse does not matter.
  r = run({{"program", "echo"}, {"args", Json::array({"hi"})}, {"command", "echo x > y"}});
  EXPECT_EQ(r.Output, "hi\n");
}

TEST_F(ExecuteTest, NativeEnvironmentIsAddedToTheInheritedOne) {
  ::setenv("SOLVAREN_EXEC_INHERITED", "yes", 1);
  // N is given as a number, so it is not set. The unquoted $N then expands to no word at all,
  // which is why the expected line ends right after "yes".
  auto r = run({{"program", "sh"},
                {"args", Json::array({"-c", "echo $FOO $SOLVAREN_EXEC_INHERITED $N"})},
                {"env", {{"FOO", "1"}, {"N", 2}}}});
  EXPECT_EQ(r.Output, "1 yes\n");
  // An entry in the call replaces an inherited variable of the same name.
  r = run({{"program", "sh"}, {"args", Json::array({"-c", "echo $HOME"})}, {"env", {{"HOME", "/replaced"}}}});
  EXPECT_EQ(r.Output, "/replaced\n");
  // Only variable names are set: a name holding "=" would set the variable before it.
  r = run({{"program", "sh"},
           {"args", Json::array({"-c", "echo [$SMUGGLED] [$OK]"})},
           {"env", {{"SMUGGLED=yes;X", "1"}, {"BASH_FUNC_echo%%", "() { :; }"}, {"OK", "2"}}}});
  // Passed on unchecked, the first entry would read "SMUGGLED=yes;X=1" and fill the first pair of
  // brackets. The second has the form in which bash imports functions and could replace echo
  // itself. A refused name does not stop the valid OK from being set.
  EXPECT_EQ(r.Output, "[] [2]\n");
}

TEST_F(ExecuteTest, FailuresCarryOutputAndTheRunsErrorText) {
  // Standard output and standard error share one Output, in the order they were written, and both
  // are kept when the exit status is not zero.
  auto r = run({{"program", "sh"}, {"args", Json::array({"-c", "echo out; echo err >&2; exit 3"})}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "exit status 3");
  EXPECT_EQ(r.Output, "out\nerr\n");

  // A program that cannot be found is a failed Result and not an error value, so the run helper
  // accepts it.
  r = run({{"program", "no-such-program-solvaren"}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "exec: \"no-such-program-solvaren\": executable file not found in $PATH");
  EXPECT_EQ(r.Output, "");

  // $$ is the shell's own pid. It ends by a signal and has no exit status, so the error text names
  // the signal instead.
  r = run({{"program", "sh"}, {"args", Json::array({"-c", "kill -TERM $$"})}});
  EXPECT_EQ(r.Error, "signal: terminated");
}

TEST_F(ExecuteTest, LimitUnderOneSecondNeverStartsTheProgram) {
  // The limit is cut to whole seconds, so 0.5 becomes 0s and is reported that way, while -3.0
  // keeps its sign. The file that touch would create serves as the proof that nothing was started.
  for (double t : {0.5, 0.0, -3.0}) {
    auto r = run({{"program", "touch"}, {"args", Json::array({dir_ + "/made"})}, {"timeout", t}});
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Output, "");
    EXPECT_FALSE(exists("made"));
    EXPECT_EQ(r.Error, t < 0 ? "Command timed out after -3s" : "Command timed out after 0s");
  }
}

TEST_F(ExecuteTest, DefaultLimitAppliesWhenTheCallGivesNone) {
  // The default is a duration and keeps its milliseconds in the message. Half a second would be
  // ample for touch, so the missing file shows that a default below one second also prevents the
  // start.
  tool_.DefaultTimeout = std::chrono::milliseconds(500);
  auto r = run({{"program", "touch"}, {"args", Json::array({dir_ + "/made"})}});
  EXPECT_EQ(r.Error, "Command timed out after 500ms");
  EXPECT_FALSE(exists("made"));
  // A limit in the call wins over the default.
  r = run({{"program", "touch"}, {"args", Json::array({dir_ + "/made"})}, {"timeout", 5}});
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_TRUE(exists("made"));
  // A limit of another type counts as absent.
  r = run({{"program", "true"}, {"timeout", "5"}});
  EXPECT_EQ(r.Error, "Command timed out after 500ms");
}

TEST_F(ExecuteTest, ProgramOfAnotherTypeMeansShellMode) {
  // A number is not a program name, so the call is treated as if only the command had been given.
  auto r = run({{"program", 7}, {"command", "echo from-shell"}});
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output, "from-shell\n");
}

TEST_F(ExecuteTest, TimeLimitEndsTheWholeGroupOnTime) {
  auto start = std::chrono::steady_clock::now();
  // The shell starts one sleep in the background, prints its pid through $!, and then blocks in a
  // second sleep. When the limit strikes, the output already holds the pid of a grandchild that is
  // still running.
  auto r = run({{"program", "sh"},
                {"args", Json::array({"-c", "sleep 30 & echo $!; sleep 30"})},
                {"timeout", 1.9}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "Command timed out after 1s");
  // The limit of 1.9 is cut to 1 second, so the bound leaves about 1.5 seconds of slack and is
  // still far below the 30 seconds of the sleeps.
  EXPECT_LT(took, 2500ms);
  pid_t grandchild = static_cast<pid_t>(std::stol(r.Output));  // the output so far
  // Killing just the shell would leave this sleep alive for its full 30 seconds. The check polls
  // because the process may take a moment to disappear after the signal.
  EXPECT_TRUE(eventually([&] { return !platform::platformIsProcessRunning(grandchild).running; }));
}

TEST_F(ExecuteTest, CancellationKillsWithoutTheTimeoutText) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // The thread holds its own copy of the cancel function, and jthread joins when the test leaves
  // its scope, also on an early return from a failed assertion.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = tool_.Execute(ctx, Json{{"program", "sleep"}, {"args", Json::array({"30"})}});
  ASSERT_TRUE(r.has_value());
  // The sleep would last 30 seconds, so returning within two shows that the cancellation ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(r->Success);
  // The error is the run's own signal text; the timeout wording is kept for limits, so a reader
  // can tell the two apart.
  EXPECT_EQ(r->Error, "signal: killed");
}

TEST_F(ExecuteTest, ShellModePolicyRefusals) {
  // The redirection is refused before anything runs: there is no output and the target file does
  // not appear. The message ends with the refused command.
  auto r = run({{"command", "echo hi > out.txt"}, {"cwd", dir_}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Error,
            "Policy violation [NO_FILE_OPS_VIA_SHELL]: Shell file operations blocked. Use the Write tool instead. "
            "Example: {\"tool\": \"Write\", \"params\": {\"path\": \"file.txt\", \"content\": \"...\"}}. "
            "echo hi > out.txt");
  EXPECT_FALSE(exists("out.txt"));

  // A background start passes through the same file policy, although it skips the semicolon check.
  r = run({{"command", "touch a.txt"}, {"cwd", dir_}, {"background", true}});
  EXPECT_EQ(r.Error, "Policy violation [NO_FILE_CREATION_VIA_SHELL]: Use Create tool to create empty files. touch a.txt");
  EXPECT_FALSE(exists("a.txt"));

  // Neither command writes a file, so the file policy lets the line through and the separate check
  // of the command string refuses it. That check has its own wording, without the policy prefix.
  r = run({{"command", "git status; git log"}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error,
            "BLOCKED: command string contains semicolon ';'\n"
            "Use program+args mode instead. Example:\n"
            "  {\"program\": \"node\", \"args\": [\"-e\", \"your script here\"]}\n"
            "Or use dedicated tools: Read (files), Grep (search), Edit (modify).\n"
            "Target shell: bash");
}

TEST_F(ExecuteTest, ShellModeRunsUnderBashInTheGivenFolder) {
  // A pipe is allowed in shell mode, unlike a semicolon.
  auto r = run({{"command", "pwd | cat"}, {"cwd", dir_}});
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output, dir_ + "\n");
  r = run({{"command", "pwd"}, {"workdir", dir_}});
  EXPECT_EQ(r.Output, dir_ + "\n");
  r = run({{"command", "pwd"}, {"cwd", dir_}, {"workdir", "/"}});
  EXPECT_EQ(r.Output, dir_ + "\n");  // cwd first
  r = run({{"command", "echo $BASH_VERSION | wc -l"}});
  // Some versions of wc pad the count with spaces, so the output is trimmed before comparing.
  EXPECT_EQ(util::trimSpace(r.Output), "1");
  r = run({{"command", "exit 4"}});
  EXPECT_EQ(r.Error, "exit status 4");
  r = run({{"command", "ls"}, {"cwd", dir_ + "/missing"}});
  EXPECT_FALSE(r.Success);
  // Only the folder name is looked for, which leaves the rest of the error wording free to change.
  EXPECT_NE(r.Error.find("missing"), std::string::npos) << r.Error;
}

// A call that names no folder runs in the project, whatever folder the program was started in
// (the window is started from anywhere); a folder it names is read from the project too.
TEST_F(ExecuteTest, ACallWithoutAFolderRunsInTheProject) {
  ASSERT_TRUE(util::mkdirAll(dir_ + "/sub"));
  // If the tests were started inside dir_, the cases below could pass without the workspace root
  // being used at all.
  ASSERT_NE(util::currentDir(), dir_);
  // The workspace root is set on the registry, so these calls go through it and not through the
  // fixture's tool_.
  auto reg = NewRegistry();
  reg->SetWorkspaceRoot(dir_);
  const auto ctx = util::Context::background();
  // What pwd printed: at once, or from a background start once it has ended.
  auto printed = [&](const Json& params) -> std::string {
    // Each failure is turned into text, so a mismatch below shows what went wrong in place of the
    // folder.
    auto r = reg->Execute(ctx, "Execute", params);
    if (!r) return "error: " + r.error().message;
    if (!r->Success) return "failed: " + r->Error;
    if (!params.value("background", false)) return r->Output;
    pid_t pid = backgroundPid(*r);
    // The output is read only after the process has ended; an earlier read could miss the line
    // that pwd prints.
    if (!eventually([&] { return !platform::platformIsProcessRunning(pid).running; })) return "still running";
    return platform::platformIsProcessRunning(pid).output;
  };
  struct Case {
    Json params;
    std::string folder;
  } cases[] = {
      {{{"program", "pwd"}}, dir_},
      {{{"command", "pwd"}}, dir_},
      {{{"command", "pwd"}, {"background", true}}, dir_},
      {{{"program", "pwd"}, {"background", true}}, dir_},
      {{{"command", "pwd"}, {"cwd", "sub"}}, dir_ + "/sub"},
      {{{"program", "pwd"}, {"workdir", "sub"}}, dir_ + "/sub"},
  };
  // Confinement must not change where a call runs, so each case is expected to give the same
  // folder with it off and on.
  for (bool strict : {false, true}) {
    reg->SetStrictWorkspace(strict);
    for (const auto& c : cases) EXPECT_EQ(printed(c.params), c.folder + "\n") << c.params.dump() << " strict=" << strict;
  }
  // Without a project the program's own folder is meant.
  reg->SetStrictWorkspace(false);
  reg->SetWorkspaceRoot("");
  EXPECT_EQ(printed({{"command", "pwd"}}), util::currentDir() + "\n");
}

// A project opened through a link (a home folder that is a link, a project folder linked from
// elsewhere), its name holding spaces and quotes: a call that names no folder runs in the
// project's real place, with strict confinement on and off, as a folder it names would.
TEST_F(ExecuteTest, ACallWithoutAFolderRunsInAProjectReachedThroughALink) {
  // The quotes, spaces and dollar sign would be split or expanded if the path were placed unquoted
  // into a shell line.
  const std::string real = dir_ + "/my project 'x' $y";
  ASSERT_TRUE(util::mkdirAll(real));
  const std::string link = dir_ + "/linked project";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto reg = NewRegistry();
  reg->SetWorkspaceRoot(link);
  for (bool strict : {false, true}) {
    reg->SetStrictWorkspace(strict);
    // With -P, pwd prints the physical folder; without it, the path through the link could be
    // printed instead.
    for (const Json& params : {Json{{"command", "pwd -P"}}, Json{{"program", "pwd"}, {"args", {"-P"}}}}) {
      auto r = reg->Execute(util::Context::background(), "Execute", params);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(r->Success) << params.dump() << " strict=" << strict << ": " << r->Error;
      EXPECT_EQ(r->Output, real + "\n") << params.dump() << " strict=" << strict;
    }
  }
}

TEST_F(ExecuteTest, BackgroundStartsReportThePidAndKeepOutput) {
  // A background command string skips the command-string check (the semicolon).
  auto r = run({{"command", "echo one; echo two"}, {"cwd", dir_}, {"background", true}});
  // The same kind of line is refused in the foreground, where the semicolon check applies.
  ASSERT_TRUE(r.Success) << r.Error;
  pid_t pid = backgroundPid(r);
  ASSERT_GT(pid, 0);
  // The whole message is compared, since it names the two tools that take this pid, and
  // backgroundPid depends on its first line.
  EXPECT_EQ(r.Output, "Process started in background (PID: " + std::to_string(pid) +
                          ")\nUse BashOutput with pid=" + std::to_string(pid) +
                          " to check output\nUse KillProcess with pid=" + std::to_string(pid) + " to stop");
  EXPECT_TRUE(eventually([&] { return !platform::platformIsProcessRunning(pid).running; }));
  // The output stays readable by pid after the process has ended.
  EXPECT_EQ(platform::platformIsProcessRunning(pid).output, "one\ntwo\n");

  // Native background: no environment is passed.
  r = run({{"program", "sh"}, {"args", Json::array({"-c", "echo [$FOO]"})}, {"env", {{"FOO", "1"}}}, {"background", true}});
  // The brackets make an empty value visible: FOO is given in the call but does not reach the
  // process.
  pid = backgroundPid(r);
  EXPECT_TRUE(eventually([&] { return !platform::platformIsProcessRunning(pid).running; }));
  EXPECT_EQ(platform::platformIsProcessRunning(pid).output, "[]\n");

  // A failed start is reported by the call itself, with no pid message, so there is nothing to
  // poll.
  r = run({{"program", "no-such-program-solvaren"}, {"background", true}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Error, "exec: \"no-such-program-solvaren\": executable file not found in $PATH");
}

TEST(ExecuteTraits, ReadOnlyDecidesConcurrency) {
  SmartExecuteTool t;
  struct Case {
    Json params;
    bool readOnly;
  } cases[] = {
      {{{"command", "git status"}}, true},
      {{{"command", "npm install"}}, false},
      {{{"command", "cat x | rm y"}}, false},
      {{{"program", "ls"}}, true},
      // Judged as the command line it stands for, "git status".
      {{{"program", "git"}, {"args", Json::array({"status"})}}, true},
      {{{"program", "git"}, {"args", Json::array({"push"})}}, false},
      {{{"program", "ls"}, {"args", nullptr}}, true},
      {Json::object(), false},
      {Json(), false},
  };
  // One writing part makes a whole pipeline count as writing, as in "cat x | rm y". Null args are
  // the same as no args, while empty or null parameters name no command and are not read-only.
  // Concurrency safety has to give the same answer in each case.
  for (auto& c : cases) {
    EXPECT_EQ(t.IsReadOnly(c.params), c.readOnly) << c.params.dump();
    EXPECT_EQ(t.IsConcurrencySafe(c.params), c.readOnly) << c.params.dump();
  }
}

TEST(ShellFamily, RegisteredWithTheirTraitsAndGuides) {
  auto reg = NewRegistry();
  // The cast yields null if the name is missing or belongs to another type, and the assertion then
  // stops the test before the pointer is used.
  auto* exec = dynamic_cast<SmartExecuteTool*>(reg->Get("Execute"));
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->DefaultTimeout, util::Duration::zero());
  EXPECT_EQ(exec->Description(), "Executa comando (suporta program+args nativo, shell fallback, background, sessão)");
  EXPECT_TRUE(exec->LongPrompt().starts_with("## Execute — running shell commands"));
  // Execute is not deferred, while the two tools that follow up on a background process are.
  EXPECT_FALSE(shouldDefer(*exec));

  auto* out = dynamic_cast<BashOutputTool*>(reg->Get("BashOutput"));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Description(), "Lê output de processo background. Suporta filter (regex) para filtrar linhas.");
  EXPECT_TRUE(isConcurrencySafe(*out, Json::object()));
  EXPECT_TRUE(shouldDefer(*out));
  EXPECT_TRUE(out->LongPrompt().starts_with("## BashOutput"));

  auto* kill = dynamic_cast<KillProcessTool*>(reg->Get("KillProcess"));
  ASSERT_NE(kill, nullptr);
  EXPECT_EQ(kill->Description(), "Mata um processo pelo PID");
  // Killing may not run alongside other calls, whereas reading output may.
  EXPECT_FALSE(isConcurrencySafe(*kill, Json::object()));
  EXPECT_TRUE(shouldDefer(*kill));
  EXPECT_TRUE(kill->IsDestructive(Json::object()));
  EXPECT_TRUE(kill->LongPrompt().starts_with("## KillProcess"));
}

}  // namespace
}  // namespace solvaren::tools::shell
