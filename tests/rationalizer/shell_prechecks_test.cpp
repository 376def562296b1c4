// The engine's steps around a shell call: the call names, the arguments handed to Execute, the
// safety refusal with its log line, and the note on a downloaded file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "rationalizer/runner/shell_prechecks.h"
#include "tools/resolve_call.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/log.h"

namespace solvaren::rationalizer {
namespace {

using util::Json;

// The arguments an Execute call maps to, as the engine hands them to the dispatch (paths
// resolved from "/").
Json callWith(Json params) {
  auto mapped = tools::ResolveCall("Execute", params, "/");
  EXPECT_TRUE(mapped.has_value()) << params.dump();
  return mapped ? mapped->args : Json::object();
}

TEST(ShellPrechecks, ExecuteAliases) {
  for (auto n : {"run_command", "execute_command", "Execute", "Bash", "bash", "shell", "cmd", "run", "Terminal",
                 "terminal"})
    EXPECT_TRUE(isExecuteAlias(n)) << n;
  for (auto n : {"execute", "Shell", "BASH", "bash ", "", "Exec"}) EXPECT_FALSE(isExecuteAlias(n)) << n;
}

TEST(ShellPrechecks, ProgramFormDropsTheCommand) {
  auto r = prepareExecuteCall(callWith({{"program", "git"}, {"command", "rm -rf build"}, {"cwd", "/w"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->programForm);
  EXPECT_EQ(r->args, (Json{{"program", "git"}, {"cwd", "/w"}}));
  EXPECT_EQ(r->eventDetail, "git");
  EXPECT_EQ(r->command, "");
  EXPECT_EQ(downloadNote(*r, "/"), "");
}

TEST(ShellPrechecks, ArgumentsBuiltFromTheAliasLists) {
  auto r = prepareExecuteCall(callWith({{"command", ""},
                                        {"cmd", "ls -la"},
                                        {"script", "pwd"},
                                        {"dir", "/d"},
                                        {"working_dir", "/w"},
                                        {"env", {{"A", "1"}}},
                                        {"background", false},
                                        {"timeout", 30},
                                        {"args", Json::array({"x"})},
                                        {"extra", "dropped"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->programForm);
  // A shell command gets no environment of its own: the mapped call leaves it out.
  EXPECT_EQ(r->args, (Json{{"command", "ls -la"}, {"cwd", "/d"}, {"background", false}, {"timeout", 30}}));
  EXPECT_EQ(r->eventDetail, "ls -la");

  // Null values count as absent; a number is not a working folder.
  r = prepareExecuteCall(callWith({{"command", "ls"}, {"cwd", 5}, {"timeout", nullptr}, {"env", nullptr}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->args, (Json{{"command", "ls"}}));

  r = prepareExecuteCall(callWith({{"program", "git"}, {"args", Json::array({"status", "--short"})}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->args, (Json{{"program", "git"}, {"args", Json::array({"status", "--short"})}}));
}

TEST(ShellPrechecks, WorkingFolderFromEveryNameTheToolReads) {
  struct Case {
    Json params;
    std::string want;
  };
  const std::vector<Case> cases{
      {{{"cwd", "/a"}}, "/a"},
      {{{"dir", "/b"}}, "/b"},
      {{{"working_dir", "/c"}}, "/c"},
      {{{"workdir", "/d"}}, "/d"},
      {{{"cwd", ""}, {"workdir", "/e"}}, "/e"},
      {{{"cwd", "/a"}, {"workdir", "/d"}}, "/a"},
  };
  for (auto c : cases) {
    c.params["command"] = "ls";
    auto r = prepareExecuteCall(callWith(c.params));
    ASSERT_TRUE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r->args.value("cwd", ""), c.want) << c.params.dump();
  }
}

TEST(ShellPrechecks, NeitherProgramNorCommand) {
  for (const Json& p : {Json::object(), Json{{"program", ""}, {"command", 3}}, Json()}) {
    auto r = prepareExecuteCall(callWith(p));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Execute: program+args or command is required");
  }
}

TEST(ShellPrechecks, RefusedCommandIsLoggedAndNeverPrepared) {
  util::LogCapture logs;
  auto r = prepareExecuteCall(callWith({{"command", "echo hi > out.txt"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "command blocked by security policy: output redirection detected — use Write/Create/Append tools "
            "instead. Use the appropriate tool (Read, Write, WebFetch, WebSearch) instead of shell commands for this "
            "operation.");
  EXPECT_TRUE(logs.contains("[bash-security] BLOCKED command=\"echo hi > out.txt\" validator=ast_redirections "
                            "reason=output redirection detected — use Write/Create/Append tools instead"))
      << logs.text();
}

// The program form is examined as the command line it stands for, each word quoted as a shell
// would need it and the environment in front.
TEST(ShellPrechecks, ProgramFormIsExaminedAsItsQuotedCommandLine) {
  util::LogCapture logs;
  auto r = prepareExecuteCall(callWith({{"program", "rm"}, {"args", Json::array({"-rf", "/"})}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(logs.contains("command=\"rm -rf /\" validator=dangerous_patterns")) << logs.text();
  r = prepareExecuteCall(callWith({{"program", "ls"}, {"env", {{"LD_PRELOAD", "/x/a b.so"}}}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(logs.contains("command=\"LD_PRELOAD='/x/a b.so' ls\" validator=env_var_hijack")) << logs.text();
  // A word is one argument to the program: what a shell would expand in it stays as written.
  EXPECT_TRUE(prepareExecuteCall(callWith({{"program", "echo"}, {"args", Json::array({"a", "$(id)"})}})).has_value());
}

TEST(ShellPrechecks, LoggedCommandIsCutTo80Bytes) {
  util::LogCapture logs;
  std::string cmd = "echo " + std::string(100, 'a') + " > f";
  ASSERT_FALSE(prepareExecuteCall(callWith({{"command", cmd}})).has_value());
  EXPECT_TRUE(logs.contains("command=\"echo " + std::string(72, 'a') + "...\" validator=ast_redirections"))
      << logs.text();
}

TEST(ShellPrechecks, DownloadCommands) {
  struct Case {
    const char* cmd;
    bool download;
    const char* path;
  } cases[] = {
      {"curl -L -o page.html https://x", true, "page.html"},
      {"CURL https://x -O", true, ""},
      {"curl --output x https://x", true, ""},
      {"curl https://x", false, ""},
      {"wget https://x", true, ""},
      {"wget -O f.zip https://x", true, "f.zip"},  // the match ignores case
      {"Invoke-WebRequest -Uri https://x -OutFile \"C:\\tmp\\a.zip\"", true, "C:\\tmp\\a.zip"},
      {"iwr https://x -outfile 'r.bin'", true, "r.bin"},
      {"ls -o x", false, "x"},
      {"git status", false, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(isDownloadCommand(c.cmd), c.download) << c.cmd;
    EXPECT_EQ(extractOutFile(c.cmd), c.path) << c.cmd;
  }
}

TEST(ShellPrechecks, DownloadNoteBySize) {
  solvaren::testing::ScratchDir scratch;
  std::string dir = scratch.path;
  std::string small = dir + "/page.html", big = dir + "/big.bin";
  ASSERT_TRUE(util::atomicWrite(small, std::string(1234, 'x'), 0644).has_value());
  ASSERT_TRUE(util::atomicWrite(big, std::string(2'000'000, 'x'), 0644).has_value());

  auto note = [](const std::string& cmd, const std::string& folder = "/") {
    auto r = prepareExecuteCall(callWith({{"command", cmd}}));
    EXPECT_TRUE(r.has_value()) << cmd;
    return r ? downloadNote(*r, folder) : std::string("<refused>");
  };
  EXPECT_EQ(note("curl -L -o " + small + " https://x"),
            "\n[WARNING: Downloaded file " + small +
                " is only 1234 bytes. This is likely an error page, not the intended file. Try a different URL.]");
  EXPECT_EQ(note("curl -L -o " + big + " https://x"), "\n[File saved: " + big + " (2000000 bytes)]");
  EXPECT_EQ(note("curl -L -o " + dir + "/missing https://x"), "");
  EXPECT_EQ(note("wget https://x"), "");
  EXPECT_EQ(note("ls -o " + small), "");  // not a download command
  // A path written relative to the folder the command ran in is read from there.
  EXPECT_EQ(note("curl -L -o big.bin https://x", dir), "\n[File saved: big.bin (2000000 bytes)]");
  EXPECT_EQ(note("curl -L -o big.bin https://x", "/"), "");
}

}  // namespace
}  // namespace solvaren::rationalizer
