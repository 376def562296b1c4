/*
 * Starts hooks as real child processes in a scratch project and checks what the executor reports:
 * exit codes, time-outs, captured output, environment and start failures. A test puts its hooks in
 * the fixture's configuration, then runs them by event type through ExecuteAll, or hands one hook
 * straight to Execute. Hooks run in the project folder, so a file left there by a command shows
 * that it ran. The tables for variable expansion and Windows command lines start no process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "hooks/hooks.h"
#include "support/eventually.h"
#include "support/scratch.h"
#include "util/process.h"

namespace solvaren::hooks {
namespace {

using testing::ScratchDir;

// The time-out is in seconds. Type stays unset until add() files the hook under an event, and
// switches such as CanAbort and Async keep their defaults unless the test sets them.
std::shared_ptr<Hook> inlineHook(std::string name, std::string text, int64_t timeout = 60) {
  auto h = std::make_shared<Hook>();
  h->Name = std::move(name);
  h->Inline = std::move(text);
  h->Timeout = timeout;
  return h;
}

struct HookExecutorTest : ::testing::Test {
  ScratchDir project;
  std::shared_ptr<HooksConfig> cfg = std::make_shared<HooksConfig>();
  // The user agrees to every program of the project: these cases are about running them.
  std::shared_ptr<Consent> agreed = [] {
    auto c = std::make_shared<Consent>();
    c->setAsk([](const std::string&) { return true; });
    return c;
  }();
  // Each call makes a new Executor over the same project, configuration and consent, so hooks and
  // settings must be in place before the run that needs them.
  Executor exec() { return Executor(project.path, cfg, nullptr, agreed); }
  // Overwrites the hook's Type with the list it goes into; the order of the add() calls is the
  // order of the results.
  void add(const std::string& type, std::shared_ptr<Hook> h) {
    h->Type = type;
    cfg->Hooks[type].push_back(std::move(h));
  }
  // The execute bit lets a file without an extension start through its own "#!" line. The hook is
  // not put into cfg, so its Type is set here and the caller passes it to Execute.
  std::shared_ptr<Hook> script(const std::string& rel, const std::string& text) {
    project.write(rel, text);
    ::chmod((project.path + "/" + rel).c_str(), 0755);
    auto h = std::make_shared<Hook>();
    h->Name = rel;
    h->Script = rel;
    h->Timeout = 30;
    h->Type = "post_command";
    return h;
  }
};

TEST_F(HookExecutorTest, AbortingPreHookStopsTheRest) {
  auto first = inlineHook("first", "exit 2");
  first->CanAbort = true;
  add("pre_command", first);
  add("pre_command", inlineHook("second", "touch ran"));
  auto [results, ok] = exec().ExecuteAll("pre_command", HookContext{});
  EXPECT_FALSE(ok);
  // The list ends at the hook that aborted: two were added, one result comes back, and the second
  // has no placeholder.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Error, "exit code 2");
  EXPECT_EQ(results[0].ExitCode, 2);
  EXPECT_TRUE(results[0].Aborted);
  EXPECT_FALSE(project.exists("ran"));
}

TEST_F(HookExecutorTest, TimeoutEndsTheWholeGroupAndTheNextHookRuns) {
  // The background sleep would last 300 s and its pid is written well before the 1 s limit. If the
  // time-out ended just the shell, this child would live on and the check at the end would fail.
  auto slow = inlineHook("slow", "sleep 300 & echo $! > child.pid; sleep 5", 1);
  slow->CanAbort = true;
  add("pre_command", slow);
  add("pre_command", inlineHook("next", "touch ran"));
  auto [results, ok] = exec().ExecuteAll("pre_command", HookContext{});
  // A time-out makes the whole run not ok, yet it does not count as an abort: even with CanAbort
  // set, the next hook still gets its turn.
  EXPECT_FALSE(ok);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Error, "timeout após 1s");
  EXPECT_EQ(results[0].ExitCode, -1);
  EXPECT_FALSE(results[0].Aborted);
  EXPECT_TRUE(results[1].Success);
  EXPECT_TRUE(project.exists("ran"));
  pid_t child = std::stoi(project.read("child.pid"));
  // The killed child may stay a zombie until its new parent reaps it, so either a vanished /proc
  // entry or state Z counts as ended, and the check is repeated until one is seen.
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream st("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return true;  // gone
    // The state letter stands two places after the parenthesis that closes the program name. In
    // "42 (sleep) Z 1" that parenthesis is at index 9 and Z at 11. Searching from the right copes
    // with names that hold parentheses themselves.
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  }));
}

TEST_F(HookExecutorTest, EnvironmentOfTheEvent) {
  setenv("SOLVAREN_TEST_HOME", "/h", 1);
  setenv("SOLVAREN_TEST_KEEP", "inherited", 1);
  Hook h;
  h.Name = "n";
  h.Type = "post_tool_use";
  // The hook's own map replaces inherited values and can supply SOLVAREN_STATUS, which this
  // context leaves unset, but the executor's SOLVAREN_HOOK_TYPE wins over the forged one.
  h.Env = {{"BIN", "${env.SOLVAREN_TEST_HOME}/bin"},
           {"PS", "$env:PATH"},
           {"SOLVAREN_TEST_KEEP", "mine"},
           {"SOLVAREN_HOOK_TYPE", "forged"},
           {"SOLVAREN_STATUS", "from-env"}};
  HookContext ctx;
  ctx.ToolName = "Read";
  ctx.Duration = std::chrono::milliseconds(1500);
  // Extra names get the SOLVAREN_ prefix and win over the context's own fields, so TOOL_NAME
  // replaces "Read".
  ctx.Extra = {{"TOOL_NAME", "replaced"}, {"X", "y"}};
  auto env = exec().PrepareEnv(h, ctx);
  auto get = [&](const std::string& k) -> std::optional<std::string> {
    std::optional<std::string> v;
    for (const auto& e : env)
      if (e.starts_with(k + "=")) v = e.substr(k.size() + 1);
    return v;
  };
  EXPECT_EQ(get("SOLVAREN_DURATION"), "1.5s");
  EXPECT_EQ(get("SOLVAREN_TOOL_NAME"), "replaced");
  EXPECT_EQ(get("SOLVAREN_X"), "y");
  EXPECT_EQ(get("BIN"), "/h/bin");
  EXPECT_EQ(get("PS"), ":PATH");
  EXPECT_EQ(get("SOLVAREN_TEST_KEEP"), "mine");
  EXPECT_EQ(get("SOLVAREN_STATUS"), "from-env");
  EXPECT_EQ(get("SOLVAREN_HOOK_TYPE"), "post_tool_use");
  EXPECT_EQ(get("SOLVAREN_HOOK_NAME"), "n");
  EXPECT_EQ(get("SOLVAREN_PROJECT_DIR"), project.path);
  EXPECT_FALSE(get("SOLVAREN_AGENT_TYPE"));
  EXPECT_FALSE(get("SOLVAREN_DURATION_MISSING"));
  // A zero duration means not measured: the variable is left out, not sent as "0s".
  HookContext zero;
  EXPECT_FALSE(zero.ToEnv().contains("SOLVAREN_DURATION"));
  // Each name appears once.
  std::set<std::string> names;
  for (const auto& e : env) EXPECT_TRUE(names.insert(e.substr(0, e.find('='))).second) << e;
}

TEST(ExpandEnvVars, Table) {
  setenv("SOLVAREN_T_A", "${env.SOLVAREN_T_B}", 1);
  setenv("SOLVAREN_T_B", "b", 1);
  unsetenv("SOLVAREN_T_UNSET");
  struct Case {
    const char* in;
    const char* out;
  };
  // An unset name gives empty text, and an unclosed brace loses just its "${", so "a${b" becomes
  // "ab". A dollar with no name after it stays. In "$env:PATH" the name ends at the colon, which
  // leaves ":PATH".
  for (const auto& c : {Case{"${env.SOLVAREN_T_A}", "${env.SOLVAREN_T_B}"},  // inserted text is not filled again
                        Case{"$SOLVAREN_T_B/x", "b/x"}, Case{"${SOLVAREN_T_B}x", "bx"},
                        Case{"[${env.SOLVAREN_T_UNSET}]", "[]"}, Case{"a${}b", "ab"}, Case{"a${b", "ab"},
                        Case{"cost $", "cost $"}, Case{"$%", "$%"}, Case{"$env:PATH", ":PATH"},
                        Case{"${env.NOCLOSE", "env.NOCLOSE"}}) {
    EXPECT_EQ(ExpandEnvVars(c.in), c.out) << c.in;
  }
}

TEST_F(HookExecutorTest, InterpretersByExtension) {
  struct Case {
    std::string file, text;
    const char* program;
  };
  std::vector<Case> cases = {
      {"h.sh", "echo \"sh:$SOLVAREN_HOOK_NAME\"\n", "bash"},
      {"h.py", "import os\nprint('py:' + os.environ['SOLVAREN_HOOK_NAME'])\n", "python3"},
      {"h.js", "console.log('js:' + process.env.SOLVAREN_HOOK_NAME)\n", "node"},
      {"direct", "#!/bin/sh\necho \"direct:$SOLVAREN_HOOK_NAME\"\n", "sh"},
  };
  for (const auto& c : cases) {
    // An interpreter missing from this machine skips its case instead of failing it.
    if (util::lookPath(c.program).empty()) continue;
    auto h = script(c.file, c.text);
    auto r = exec().Execute(h, HookContext{});
    EXPECT_TRUE(r.Success) << c.file << " " << r.Error;
    // "h.py" gives "py", so the expected output is "py:h.py"; "direct" has no extension to cut.
    std::string prefix = c.file == "direct" ? "direct" : c.file.substr(2);
    EXPECT_EQ(r.Output, prefix + ":" + c.file + "\n") << c.file;
  }
  // What the hook writes to stderr lands in Output as well.
  auto r = exec().Execute(inlineHook("i", "echo \"$SOLVAREN_HOOK_NAME\" 1>&2; exit 0"), HookContext{});
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "i\n");
}

TEST_F(HookExecutorTest, StartErrors) {
  auto bat = script("h.bat", "echo hi\n");
  auto r = exec().Execute(bat, HookContext{});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.Error.empty());
  // Where pwsh is installed the script would really run, so the start error can be checked only
  // without it.
  if (util::lookPath("pwsh").empty()) {
    auto ps = script("h.ps1", "Write-Output hi\n");
    auto p = exec().Execute(ps, HookContext{});
    EXPECT_FALSE(p.Success);
    EXPECT_EQ(p.ExitCode, -1);
    EXPECT_NE(p.Error.find("pwsh"), std::string::npos) << p.Error;
  }
  auto missing = std::make_shared<Hook>();
  missing->Script = "nope.sh";
  missing->Timeout = 5;
  auto m = exec().Execute(missing, HookContext{});
  EXPECT_EQ(m.Error, "script não encontrado: " + project.path + "/nope.sh");
  EXPECT_EQ(m.ExitCode, -1);
}

TEST_F(HookExecutorTest, OversizedToolResultIsAStartErrorNotACrash) {
  add("post_tool_use", inlineHook("h", "exit 0"));
  HookContext ctx;
  ctx.ToolName = "Read";
  // 129 KiB is 132096 bytes. Linux takes at most 131072 bytes in one environment string with 4 KiB
  // pages, so the process cannot be started.
  ctx.ToolResult = std::string(129 * 1024, 'x');
  auto [results, ok] = exec().ExecuteAll("post_tool_use", ctx);
  EXPECT_FALSE(ok);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ExitCode, -1);
  EXPECT_FALSE(results[0].Error.empty());
}

TEST_F(HookExecutorTest, ParallelRunGivesPlaceholdersForDisabledHooks) {
  auto off = inlineHook("off", "exit 1");
  off->Enabled = false;
  add("post_tool_use", off);
  add("post_tool_use", inlineHook("on", "exit 0"));
  auto [results, ok] = exec().ExecuteAll("post_tool_use", HookContext{});
  EXPECT_TRUE(ok);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Hook->Name, "off");
  // The disabled hook would have exited with 1; success together with an empty timestamp marks a
  // placeholder that keeps its position in the list.
  EXPECT_TRUE(results[0].Success);
  EXPECT_EQ(results[0].Timestamp, util::WallTime{});
  EXPECT_NE(results[1].Timestamp, util::WallTime{});
}

TEST_F(HookExecutorTest, AsyncHookOfASequentialRunIsAPlaceholder) {
  cfg->Config.ParallelPostHooks = false;
  auto bg = inlineHook("bg", "touch bg-ran");
  bg->Async = true;
  add("post_skill", bg);
  {
    // The executor goes out of scope with this block, before the wait for the file, so the
    // background hook must do its work even so.
    auto e = exec();
    auto [results, ok] = e.ExecuteAll("post_skill", HookContext{});
    EXPECT_TRUE(ok);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].Async);
    EXPECT_TRUE(results[0].Success);
    EXPECT_EQ(results[0].Timestamp, util::WallTime{});
  }
  EXPECT_TRUE(testing::eventually([&] { return project.exists("bg-ran"); }));
}

TEST(WindowsCommandLines, Table) {
  using V = std::vector<std::string>;
  // Neither ".sh" nor the upper-case ".JS" gets an interpreter here; both go to PowerShell as a
  // command. The dot in the folder name "a.b" does not disturb the extension.
  EXPECT_EQ(WindowsCommandLine("h/pre_command.sh"), (V{"powershell.exe", "-Command", "h/pre_command.sh"}));
  EXPECT_EQ(WindowsCommandLine("h/PRE.JS"), (V{"powershell.exe", "-Command", "h/PRE.JS"}));
  EXPECT_EQ(WindowsCommandLine("a.b\\x.js"), (V{"node", "a.b\\x.js"}));
  EXPECT_EQ(WindowsCommandLine("x.py"), (V{"python3", "x.py"}));
  EXPECT_EQ(WindowsCommandLine("x.rb"), (V{"ruby", "x.rb"}));
  EXPECT_EQ(WindowsCommandLine("x.ps1"), (V{"powershell.exe", "-ExecutionPolicy", "Bypass", "-File", "x.ps1"}));
  EXPECT_EQ(WindowsCommandLine("x.cmd"), (V{"cmd.exe", "/C", "x.cmd"}));
  EXPECT_EQ(WindowsInlineCommandLine("a b"), (V{"powershell.exe", "-Command", "a b"}));
}

TEST_F(HookExecutorTest, TestHookChecksWithoutRunning) {
  auto e = exec();
  auto ok = e.TestHook(inlineHook("x", "touch ran"));
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Output, "Hook válido e pronto para execução");
  EXPECT_FALSE(project.exists("ran"));
  auto bad = std::make_shared<Hook>();
  bad->Timeout = -1;
  // Both faults are reported together, joined by "; ".
  EXPECT_EQ(e.TestHook(bad).Error, "script ou inline é obrigatório; timeout deve ser positivo");
}

}  // namespace
}  // namespace solvaren::hooks
