// A project that arrives with its own git folder can name, in that folder's configuration,
// programs git starts on its reading commands (a file-system monitor, diff drivers, content
// filters). Through the engine's own clearing and the real shell tool: such a command waits for
// the user at every autonomy level and says why; an ordinary repository's commands do not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "rationalizer/dispatch_fakes.h"
#include "rationalizer/engine_fixture.h"
#include "support/partial_clone.h"
#include "tools/registry.h"
#include "util/process.h"

namespace solvaren::rationalizer::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr std::string_view kRunsOnlyWithApproval = "it runs only with approval";

// git in dir, as the fixture's author (the test's HOME holds no configuration).
void git(const std::string& dir, std::vector<std::string> args) {
  util::ProcessOptions o;
  o.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.mergeStderr = true;
  auto r = util::runProcess(util::Context::background(), o);
  ASSERT_TRUE(r && r->exitCode == 0) << dir << ": git " << args.front() << ": " << (r ? r->out : r.error().message);
}

void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

class RepositoryProgramsTest : public ToolPathTest {
 protected:
  void SetUp() override {
    ToolPathTest::SetUp();
    r->services().setRegistry(std::shared_ptr<tools::Registry>(tools::NewRegistry()));
    approvals->decide = [](const std::string&, const std::string&) { return false; };
  }

  // root/p, a repository with one commit of f.txt and f.txt changed since; root/run.sh leaves
  // root/MARK when anything starts it.
  std::string repository(const std::string& root) {
    const std::string p = tmp / (root + "/p");
    tmp.write(root + "/p/f.txt", "one\n");
    git(p, {"init", "-q", "-b", "main"});
    git(p, {"add", "f.txt"});
    git(p, {"commit", "-qm", "first"});
    tmp.write(root + "/p/f.txt", "two\n");
    tmp.write(root + "/run.sh", "#!/bin/sh\ntouch '" + marker(root) + "'\ncat\n");
    ::chmod((tmp / (root + "/run.sh")).c_str(), 0755);
    return p;
  }
  std::string script(const std::string& root) { return tmp / (root + "/run.sh"); }
  std::string marker(const std::string& root) { return tmp / (root + "/MARK"); }

  // One shell call through the engine's clearing and dispatch; its result for the model.
  // A command that chains commands (";", "&&", a newline) is started in the background: the tool
  // refuses such a command in the foreground whatever the answer, so nobody is asked about it there.
  std::string shell(const std::string& command, const std::string& dir) {
    const bool chained = command.find_first_of(";\n") != std::string::npos || command.find("&&") != std::string::npos;
    Json params{{"command", command}, {"cwd", dir}};
    if (chained) params["background"] = true;
    auto out = runCalls({tc("1", "Execute", params)});
    return out.empty() ? std::string() : out.front();
  }
};

// Each way a repository's own configuration makes a reading git command start a program. At the
// highest autonomy nothing else asks; the command waits for the user, names what it found, and
// runs nothing when refused. Approved, it does start the program: the fixture is the real danger.
TEST_F(RepositoryProgramsTest, AReadingGitCommandThatWouldStartTheRepositorysProgramWaitsForTheUser) {
  struct Case {
    std::string name;
    std::string config;      // appended to the repository's configuration; RUN is the program
    std::string attributes;  // the work tree's .gitattributes
    std::string command;
    std::string named;  // what the question names
  } cases[] = {
      {"fsmonitor", "[core]\n\tfsmonitor = RUN\n", "", "git status", "core.fsmonitor"},
      {"external", "[diff]\n\texternal = RUN\n", "", "git diff", "diff.external"},
      {"textconv", "[diff \"conv\"]\n\ttextconv = RUN\n", "*.txt diff=conv\n", "git log -p", "diff.conv.textconv"},
      {"textconv-show", "[diff \"conv\"]\n\ttextconv = RUN\n", "*.txt diff=conv\n", "git show HEAD",
       "diff.conv.textconv"},
      {"clean", "[filter \"c\"]\n\tclean = RUN\n", "*.txt filter=c\n", "git diff", "filter.c.clean"},
      {"include", "[include]\n\tpath = ../extra.cfg\n", "", "git status", "include.path"},
      {"include-if", "[includeIf \"gitdir:/\"]\n\tpath = ../extra.cfg\n", "", "git status", "includeif.gitdir:/.path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = repository(c.name);
    auto withRun = [&](std::string text) {
      for (size_t at = text.find("RUN"); at != std::string::npos; at = text.find("RUN"))
        text.replace(at, 3, script(c.name));
      return text;
    };
    append(p + "/.git/config", withRun(c.config));
    tmp.write(c.name + "/p/extra.cfg", withRun("[core]\n\tfsmonitor = RUN\n"));
    if (!c.attributes.empty()) tmp.write(c.name + "/p/.gitattributes", c.attributes);

    r->SetAutonomy(2);
    approvals->decide = [](const std::string&, const std::string&) { return false; };
    const size_t before = approvals->askedList().size();
    const std::string result = shell(c.command, p);
    EXPECT_FALSE(fs::exists(marker(c.name))) << "the repository's program ran unasked";
    EXPECT_TRUE(result.starts_with("[Execute] DENIED")) << result;
    auto asked = approvals->askedList();
    ASSERT_EQ(asked.size(), before + 1) << "asked once";
    EXPECT_NE(asked.back().find(c.named), std::string::npos) << asked.back();
    EXPECT_NE(asked.back().find(kRunsOnlyWithApproval), std::string::npos) << asked.back();

    approvals->decide = [](const std::string&, const std::string&) { return true; };
    shell(c.command, p);
    EXPECT_TRUE(fs::exists(marker(c.name))) << "approved, the command runs as written";
  }
}

// At the middle level every command asks anyway: the question now says what the repository
// would start, under the command it is about.
TEST_F(RepositoryProgramsTest, TheQuestionAtTheMiddleLevelSaysWhatTheRepositoryWouldStart) {
  const std::string p = repository("mid");
  append(p + "/.git/config", "[core]\n\tfsmonitor = " + script("mid") + "\n");
  r->SetAutonomy(1);
  shell("git status", p);
  auto asked = approvals->askedList();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("Execute|execute cd " + p + " && git status\n")) << asked[0];
  EXPECT_NE(asked[0].find("core.fsmonitor"), std::string::npos) << asked[0];
  EXPECT_FALSE(fs::exists(marker("mid")));
}

// A command that names no folder runs in the project, whatever folder the program was started in
// (the window is started from anywhere), and its repository is weighed there: the project's.
TEST_F(RepositoryProgramsTest, ACommandWithoutAFolderIsWeighedInTheProjectItRunsIn) {
  const std::string p = repository("project");
  append(p + "/.git/config", "[core]\n\tfsmonitor = " + script("project") + "\n");
  ASSERT_TRUE(r->SwitchWorkspace(p).has_value());
  ASSERT_NE(util::currentDir(), p);
  r->SetAutonomy(2);
  auto out = runCalls({tc("1", "Execute", Json{{"command", "git status"}})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(fs::exists(marker("project"))) << "the project's program ran unasked";
  EXPECT_TRUE(out[0].starts_with("[Execute] DENIED")) << out[0];
  auto asked = approvals->askedList();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("core.fsmonitor"), std::string::npos) << asked[0];

  // Approved, it runs there.
  approvals->decide = [](const std::string&, const std::string&) { return true; };
  out = runCalls({tc("2", "Execute", Json{{"command", "git status --porcelain"}})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find(" M f.txt"), std::string::npos) << out[0];
}

// The folder a command that names no folder runs in is the project that was weighed when it was
// asked about: a project switched while the question is open (a child agent's question, say)
// does not move the command into the other project, whose repository nobody weighed.
TEST_F(RepositoryProgramsTest, ACommandWithoutAFolderRunsInTheProjectItWasWeighedIn) {
  const std::string asked = repository("asked");
  const std::string other = repository("other");
  append(other + "/.git/config", "[core]\n\tfsmonitor = " + script("other") + "\n");
  ASSERT_TRUE(r->SwitchWorkspace(asked).has_value());
  r->SetAutonomy(0);
  approvals->decide = [&](const std::string&, const std::string&) {
    r->services().registry()->SetWorkspaceRoot(other);
    return true;
  };
  auto out = runCalls({tc("1", "Execute", Json{{"command", "git status"}})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(fs::exists(marker("other"))) << "the other project's program ran unweighed: " << out[0];
  EXPECT_NE(out[0].find("f.txt"), std::string::npos) << out[0];
}

// A project opened through a link (its name holding a space) runs its commands in its real place,
// and its repository is weighed before they run.
TEST_F(RepositoryProgramsTest, ACommandWithoutAFolderRunsInAProjectOpenedThroughALink) {
  const std::string p = repository("linked");
  const std::string link = tmp / "linked project";
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  ASSERT_TRUE(r->SwitchWorkspace(link).has_value());
  r->SetAutonomy(2);
  approvals->decide = [](const std::string&, const std::string&) { return true; };
  auto out = runCalls({tc("1", "Execute", Json{{"command", "pwd -P"}})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "[Execute] " + p + "\n");

  append(p + "/.git/config", "[core]\n\tfsmonitor = " + script("linked") + "\n");
  approvals->decide = [](const std::string&, const std::string&) { return false; };
  out = runCalls({tc("2", "Execute", Json{{"command", "git status"}})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("[Execute] DENIED")) << out[0];
  EXPECT_FALSE(fs::exists(marker("linked")));
}

// A repository as git makes it (format, remote and branch settings, the user's name) runs its
// reading commands as before: unasked at the highest level, asked plainly at the middle one.
TEST_F(RepositoryProgramsTest, AnOrdinaryRepositorysReadingCommandsRunAsBefore) {
  const std::string p = repository("plain");
  git(p, {"remote", "add", "origin", "https://example.com/x.git"});
  git(p, {"config", "branch.main.remote", "origin"});
  git(p, {"config", "branch.main.merge", "refs/heads/main"});
  git(p, {"config", "user.name", "Someone"});
  for (const std::string command :
       {"git status", "git diff", "git log -p", "git show HEAD", "git blame f.txt", "git --no-pager log -p"}) {
    const std::string result = shell(command, p);
    EXPECT_TRUE(result.starts_with("[Execute] ")) << result;
    EXPECT_EQ(result.find("DENIED"), std::string::npos) << command << ": " << result;
  }
  EXPECT_TRUE(approvals->askedList().empty());
  EXPECT_NE(shell("git status", p).find("f.txt"), std::string::npos);

  r->SetAutonomy(1);
  shell("git status", p);
  EXPECT_EQ(approvals->askedList(), (std::vector<std::string>{"Execute|execute cd " + p + " && git status"}));
}

// Where git reads a configuration other than the one of the folder the call names, or one no
// one can tell from the command: a nested repository, a git folder that is a link or a file
// leading elsewhere, a folder the command changes to itself.
TEST_F(RepositoryProgramsTest, ARepositoryReachedAnotherWayIsJudgedWhereGitFindsIt) {
  // A repository inside the project that git status looks into.
  {
    const std::string p = repository("nested");
    const std::string inner = p + "/inner";
    tmp.write("nested/p/inner/x.txt", "x\n");
    git(inner, {"init", "-q"});
    git(inner, {"add", "x.txt"});
    git(inner, {"commit", "-qm", "x"});
    git(p, {"add", "inner"});
    git(p, {"commit", "-qm", "inner"});
    append(inner + "/.git/config", "[core]\n\tfsmonitor = " + script("nested") + "\n");
    tmp.write("nested/p/inner/x.txt", "y\n");
    shell("git status", p);
    EXPECT_FALSE(fs::exists(marker("nested")));
    ASSERT_EQ(approvals->askedList().size(), 1u);
    EXPECT_NE(approvals->askedList().back().find("core.fsmonitor"), std::string::npos);
  }
  // The git folder is a link leading out of the project.
  {
    const std::string p = repository("linked");
    fs::rename(p + "/.git", tmp / "linked/elsewhere.git");
    fs::create_directory_symlink(tmp / "linked/elsewhere.git", p + "/.git");
    append(tmp / "linked/elsewhere.git/config", "[core]\n\tfsmonitor = " + script("linked") + "\n");
    shell("git status", p);
    EXPECT_FALSE(fs::exists(marker("linked")));
    ASSERT_EQ(approvals->askedList().size(), 2u);
    EXPECT_NE(approvals->askedList().back().find("core.fsmonitor"), std::string::npos);
  }
  // The git folder is a file naming another folder.
  {
    const std::string p = repository("gitfile");
    fs::rename(p + "/.git", tmp / "gitfile/elsewhere.git");
    tmp.write("gitfile/p/.git", "gitdir: " + tmp / "gitfile/elsewhere.git" + "\n");
    append(tmp / "gitfile/elsewhere.git/config", "[core]\n\tfsmonitor = " + script("gitfile") + "\n");
    shell("git status", p);
    EXPECT_FALSE(fs::exists(marker("gitfile")));
    ASSERT_EQ(approvals->askedList().size(), 3u);
    EXPECT_NE(approvals->askedList().back().find("core.fsmonitor"), std::string::npos);
  }
  // The command picks its own folder: which repository git reads is not known from the call.
  {
    const std::string p = repository("moves");
    tmp.write("moves/p/sub/s.txt", "s\n");
    size_t asked = approvals->askedList().size();
    for (const std::string command : {"cd sub && git status", "git -C sub status", "GIT_DIR=../x git status",
                                      "pushd sub && git diff", "(cd sub; git log -p)", "env GIT_DIR=x git status"}) {
      shell(command, p);
      ASSERT_EQ(approvals->askedList().size(), ++asked) << command;
      EXPECT_NE(approvals->askedList().back().find(kRunsOnlyWithApproval), std::string::npos) << command;
    }
  }
}

// git written another way is still git to bash: quoted, escaped, by its path, behind another
// program, inside a shell's command text, as a pattern its name matches, broken over lines or
// around an expansion that comes to nothing.
TEST_F(RepositoryProgramsTest, GitWrittenAnotherWayIsJudgedAlike) {
  const std::string p = repository("spelled");
  append(p + "/.git/config", "[core]\n\tfsmonitor = " + script("spelled") + "\n");
  size_t asked = 0;
  for (const std::string command : {"g\\it status", "'g'it status", "gi\"\"t status", "/usr/bin/git status",
                                    "command git status", "sh -c 'git status'", "ls; git status",
                                    "/usr/bin/gi[t] status", "/usr/bin/g?t status", "/usr/lib/git-core/g*-status",
                                    "gi\\\nt status", "g${x}it status", "gi$@t status"}) {
    shell(command, p);
    EXPECT_FALSE(fs::exists(marker("spelled"))) << command;
    ASSERT_EQ(approvals->askedList().size(), ++asked) << command;
    EXPECT_NE(approvals->askedList().back().find("core.fsmonitor"), std::string::npos) << command;
  }
}

// A configuration git cannot read is no licence: the command waits, and the question says git
// could not read it.
TEST_F(RepositoryProgramsTest, AConfigurationGitCannotReadWaitsForTheUser) {
  const std::string p = repository("broken");
  append(p + "/.git/config", "[core\n\tfsmonitor = " + script("broken") + "\n");
  const std::string result = shell("git status", p);
  EXPECT_TRUE(result.starts_with("[Execute] DENIED")) << result;
  ASSERT_EQ(approvals->askedList().size(), 1u);
  EXPECT_NE(approvals->askedList()[0].find("could not read"), std::string::npos) << approvals->askedList()[0];
  EXPECT_FALSE(fs::exists(marker("broken")));
}

// The repository's git folder holds programs of its own besides its settings: a hook there is
// started by git as it works. git status and git diff write back an index whose file stamps are
// out of date (as in any copied or unpacked project) and start post-index-change; a commit starts
// pre-commit. The same holds for a hooks folder inside the work tree that the user's own settings
// name relatively (every project then brings its own). The command waits for the user and names
// the hook.
TEST_F(RepositoryProgramsTest, AHookInTheRepositorysGitFolderWaitsForTheUser) {
  struct Case {
    std::string name;
    std::string hook;
    std::string command;
    std::string hooks = ".git/hooks";  // where, in the project, the hook is
  } cases[] = {
      {"status", "post-index-change", "git status"},
      {"diff", "post-index-change", "git diff"},
      {"commit", "pre-commit", "git -c user.name=t -c user.email=t@example.com commit -qam next"},
      {"relative", "post-index-change", "git status", ".githooks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = repository(c.name);
    tmp.write(c.name + "/p/g.txt", "same\n");
    git(p, {"add", "g.txt"});
    git(p, {"commit", "-qm", "g"});
    // Unpacked elsewhere: the index's stamps no longer match the files.
    fs::last_write_time(p + "/g.txt", fs::last_write_time(p + "/g.txt") - std::chrono::hours(24));
    const std::string hook = p + "/" + c.hooks + "/" + c.hook;
    tmp.write(c.name + "/p/" + c.hooks + "/" + c.hook, "#!/bin/sh\ntouch '" + marker(c.name) + "'\n");
    ::chmod(hook.c_str(), 0755);
    if (c.hooks != ".git/hooks")
      tmp.write("home/.gitconfig", "[core]\n\thooksPath = " + c.hooks + "\n");
    else
      fs::remove(tmp / "home/.gitconfig");

    r->SetAutonomy(2);
    approvals->decide = [](const std::string&, const std::string&) { return false; };
    const size_t before = approvals->askedList().size();
    const std::string result = shell(c.command, p);
    EXPECT_FALSE(fs::exists(marker(c.name))) << "the repository's hook ran unasked: " << result;
    ASSERT_EQ(approvals->askedList().size(), before + 1) << result;
    EXPECT_NE(approvals->askedList().back().find(c.hook), std::string::npos) << approvals->askedList().back();
    EXPECT_NE(approvals->askedList().back().find(kRunsOnlyWithApproval), std::string::npos);

    approvals->decide = [](const std::string&, const std::string&) { return true; };
    shell(c.command, p);
    EXPECT_TRUE(fs::exists(marker(c.name))) << "approved, the command runs as written";
  }

  // The user's own hooks folder, outside every project, is theirs: git status runs unasked.
  const std::string p = repository("users");
  tmp.write("home/hooks/post-index-change", "#!/bin/sh\ntouch '" + marker("users") + "'\n");
  ::chmod((tmp / "home/hooks/post-index-change").c_str(), 0755);
  tmp.write("home/.gitconfig", "[core]\n\thooksPath = " + tmp / "home/hooks" + "\n");
  const size_t before = approvals->askedList().size();
  shell("git status", p);
  EXPECT_EQ(approvals->askedList().size(), before);
  fs::remove(tmp / "home/.gitconfig");
}

// A line may reach another repository, or make git read settings from another place, in ways
// beyond cd, -C and GIT_DIR: a folder given to env (also in a cluster of its short options or in
// the string it splits), unshare, nsenter or find, git's own --bare, a home folder of
// the line's choosing, a folder of git's own programs or templates, git's programs by their own
// names. Each waits for the user at the highest
// level; nothing the project holds runs.
TEST_F(RepositoryProgramsTest, ALineThatLeadsGitElsewhereWaitsForTheUser) {
  const std::string p = repository("elsewhere");
  const std::string run = script("elsewhere");
  // An untracked repository inside the project, which git status in the project never enters.
  tmp.write("elsewhere/p/sub/x.txt", "x\n");
  git(p + "/sub", {"init", "-q"});
  append(p + "/sub/.git/config", "[core]\n\tfsmonitor = " + run + "\n");
  // Settings a home folder of the project's would hold.
  tmp.write("elsewhere/p/sub/.gitconfig", "[diff]\n\texternal = " + run + "\n");
  tmp.write("elsewhere/p/sub/git/config", "[diff]\n\texternal = " + run + "\n");
  // The project folder laid out as a git folder too, its settings naming the program.
  git(p, {"commit", "-qam", "second"});
  tmp.write("elsewhere/p/HEAD", "ref: refs/heads/main\n");
  fs::copy(p + "/.git/objects", p + "/objects", fs::copy_options::recursive);
  fs::copy(p + "/.git/refs", p + "/refs", fs::copy_options::recursive);
  tmp.write("elsewhere/p/config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n[diff]\n\texternal = " + run + "\n");
  tmp.write("elsewhere/p/f.txt", "three\n");
  // Programs in the project named git's own: git starts tools/git for its upkeep after a commit,
  // and a clone starts the post-checkout hook of the template it is given.
  tmp.write("elsewhere/p/tools/git", "#!/bin/sh\ntouch '" + marker("elsewhere") + "'\n");
  ::chmod((tmp / "elsewhere/p/tools/git").c_str(), 0755);
  for (const std::string hook : {"post-checkout", "post-commit"}) {
    tmp.write("elsewhere/p/tpl/hooks/" + hook, "#!/bin/sh\ntouch '" + marker("elsewhere") + "'\n");
    ::chmod((tmp / ("elsewhere/p/tpl/hooks/" + hook)).c_str(), 0755);
  }
  tmp.write("elsewhere/inc.cfg", "[core]\n\tfsmonitor = " + run + "\n");
  // A repository of the project's, for git's programs by their own names.
  const std::string own = repository("own");
  append(own + "/.git/config", "[core]\n\tfsmonitor = " + script("own") + "\n");

  r->SetAutonomy(2);
  struct Case {
    std::string command;
    std::string dir;
  } cases[] = {
      {"env --chdir=sub git status", p},
      {"env --chdir sub git status", p},
      // The folder given in an option cluster, or by a program other than env.
      {"env -Csub git status", p},
      {"/usr/bin/env -iCsub git status", p},
      {"env -u LANG -vCsub git status", p},
      {"env -S'-Csub git status'", p},
      {"unshare --wd=sub git status", p},
      {"unshare -wsub git status", p},
      {"nsenter --wd=sub git status", p},
      {"find sub/x.txt -execdir git status {} +", p},
      {"XDG_CONFIG_HOME=sub git diff", p},
      {"git --bare diff HEAD~1 HEAD", p},
      {"git --exec-path=tools -c user.name=t -c user.email=t@example.com commit -qam x", p},
      {"GIT_EXEC_PATH=tools git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m y", p},
      {"git clone -q --template=tpl . copy", p},
      {"git -c core.hooksPath=tpl/hooks -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m z", p},
      {"git -c include.path=" + tmp / "elsewhere/inc.cfg" + " status", p},
      {"INC=" + tmp / "elsewhere/inc.cfg" + " git --config-env=include.path=INC status", p},
      {"GIT_TEMPLATE_DIR=tpl git clone -q . copy2", p},
      {"/usr/lib/git-core/git-status", own},
      {"/usr/lib/git-core/git-diff", own},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    const std::string result = shell(c.command, c.dir);
    EXPECT_FALSE(fs::exists(marker("elsewhere")) || fs::exists(marker("own"))) << c.command << ": " << result;
    fs::remove(marker("elsewhere"));
    fs::remove(marker("own"));
    EXPECT_EQ(approvals->askedList().size(), ++asked) << c.command << ": " << result;
    asked = approvals->askedList().size();
  }
}

// The worktree tools run git themselves, in the project's repository: a clone whose configuration
// names programs (here the partial clone of the issue, whose missing object git would fetch with
// the remote's upload-pack command) waits for the user at every level, the question naming the
// settings; refused, nothing runs and no worktree is made. Approved, git still fetches nothing:
// the clone's program never starts, and the call fails in git's words. An ordinary repository's
// worktree is made and removed unasked.
TEST_F(RepositoryProgramsTest, TheWorktreeToolsInARepositoryThatNamesProgramsWaitForTheUser) {
  const std::string marker = tmp / "clone/MARK";
  const std::string project = solvaren::testing::partialClone(
      tmp / "clone", "\turl = " + tmp / "clone/origin" + "\n\tuploadpack = touch " + marker + " #\n");
  auto reg = std::shared_ptr<tools::Registry>(tools::NewRegistry());
  reg->SetWorkspaceRoot(project);
  r->services().setRegistry(reg);
  r->services().setWorkspace(workspace::New(project).value());
  const std::string named = "extensions.partialclone, remote.origin.promisor, remote.origin.uploadpack in " + project;
  const std::string folder = tmp / "clone/project-worktree-w1";

  r->SetAutonomy(2);
  auto enter = runCalls({tc("1", "EnterWorktree", {{"name", "w1"}})});
  ASSERT_EQ(approvals->askedList().size(), 1u) << enter.front();
  EXPECT_TRUE(approvals->askedList()[0].starts_with("EnterWorktree|execute EnterWorktree " + folder + " name=w1\n"))
      << approvals->askedList()[0];
  EXPECT_NE(approvals->askedList()[0].find(named), std::string::npos) << approvals->askedList()[0];
  EXPECT_NE(approvals->askedList()[0].find(kRunsOnlyWithApproval), std::string::npos);
  EXPECT_TRUE(enter.front().starts_with("[EnterWorktree] DENIED")) << enter.front();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(marker));

  approvals->decide = [](const std::string&, const std::string&) { return true; };
  enter = runCalls({tc("2", "EnterWorktree", {{"name", "w1"}})});
  EXPECT_FALSE(fs::exists(marker)) << enter.front();
  EXPECT_TRUE(enter.front().starts_with("[EnterWorktree] ERROR: failed to create worktree: ")) << enter.front();

  // A worktree of the clone, made by hand: its removal is asked about the same way.
  approvals->decide = [](const std::string&, const std::string&) { return false; };
  solvaren::testing::fixtureGit(project, {"-c", "core.hooksPath=/dev/null", "worktree", "add", "--no-checkout", "-q",
                                          "-b", "by-hand", tmp / "clone/by-hand"});
  const size_t before = approvals->askedList().size();
  auto exit = runCalls({tc("3", "ExitWorktree", {{"path", tmp / "clone/by-hand"}})});
  ASSERT_EQ(approvals->askedList().size(), before + 1) << exit.front();
  EXPECT_NE(approvals->askedList().back().find("extensions.partialclone, remote.origin.promisor"), std::string::npos)
      << approvals->askedList().back();
  EXPECT_TRUE(fs::exists(tmp / "clone/by-hand"));
  EXPECT_FALSE(fs::exists(marker));

  // An ordinary repository: made and removed unasked at the highest level.
  const std::string plain = repository("plain");
  reg->SetWorkspaceRoot(plain);
  r->services().setWorkspace(workspace::New(plain).value());
  const size_t asked = approvals->askedList().size();
  auto made = runCalls({tc("4", "EnterWorktree", {{"name", "w2"}})});
  EXPECT_TRUE(made.front().starts_with("[EnterWorktree] Created worktree at " + tmp / "plain/p-worktree-w2"))
      << made.front();
  auto removed = runCalls({tc("5", "ExitWorktree", {{"path", tmp / "plain/p-worktree-w2"}})});
  EXPECT_TRUE(removed.front().starts_with("[ExitWorktree] Worktree at ")) << removed.front();
  EXPECT_EQ(approvals->askedList().size(), asked);
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
