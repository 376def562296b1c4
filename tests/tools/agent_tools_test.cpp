// Sleep, the plan-mode tools, the worktree tools (against real git repositories) and SendMessage.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/partial_clone.h"
#include "support/scratch.h"
#include "tools/file_test_support.h"
#include "tools/messages/send_message_tool.h"
#include "tools/plan_mode/plan_mode_tools.h"
#include "tools/sleep/sleep_tool.h"
#include "tools/worktree/worktree_tools.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::tools {
namespace {

using namespace std::chrono_literals;
using testing::runOk;
using util::Json;

// ---- Sleep ----

TEST(SleepToolTest, WaitsTheClampedTimeAndNamesIt) {
  struct Case {
    Json params;
    std::string want;
    util::Duration slept;
  };
  const std::vector<Case> cases = {
      {Json::object(), "Slept for 10.0 seconds.", 10s},
      {{{"seconds", "5"}}, "Slept for 10.0 seconds.", 10s},  // a text is no number
      {{{"seconds", 1000}}, "Slept for 300.0 seconds.", 300s},
      {{{"seconds", -3}}, "Slept for 0.0 seconds.", 0s},
      {{{"seconds", 2.26}}, "Slept for 2.3 seconds.", 2260ms},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<util::FakeClock>();
    sleep_tool::SleepTool tool(clock);
    Result r = runOk(tool, c.params);
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Output, c.want) << c.params.dump();
    EXPECT_EQ(clock->slept(), c.slept) << c.params.dump();
  }
}

TEST(SleepToolTest, CancellationEndsTheWaitAtOnce) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  cancel();
  sleep_tool::SleepTool fake(std::make_shared<util::FakeClock>());
  auto r = fake.Execute(ctx, {{"seconds", 5}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "sleep cancelled");

  // With the real clock, a cancellation in the middle of a five-minute wait.
  auto [live, stop] = util::Context::withCancel(util::Context::background());
  sleep_tool::SleepTool real;
  std::jthread canceller([stop = stop] {
    std::this_thread::sleep_for(50ms);
    stop();
  });
  auto cut = real.Execute(live, {{"seconds", 300}});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Error, "sleep cancelled");
}

// ---- Plan mode ----

TEST(PlanModeToolsTest, TheyOnlyAnswerUnlessAHookIsSet) {
  plan_mode::EnterPlanModeTool enter;
  plan_mode::ExitPlanModeTool exit;
  EXPECT_EQ(runOk(exit, Json()).Output, "Exited plan mode. All tools are now available.");
  EXPECT_EQ(runOk(enter, {{"anything", 1}}).Output,
            "Entered plan mode. Only read-only tools are available. Use ExitPlanMode to return to execution mode.");
  int entered = 0, left = 0;
  plan_mode::SetOnEnterPlanMode([&] { entered++; });
  plan_mode::SetOnExitPlanMode([&] { left++; });
  runOk(enter, Json());
  runOk(exit, Json());
  runOk(exit, Json());
  plan_mode::SetOnEnterPlanMode(nullptr);
  plan_mode::SetOnExitPlanMode(nullptr);
  runOk(enter, Json());
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(left, 2);
}

// ---- Worktrees ----

// A git repository R with one commit, in a scratch folder.
class WorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("R");
    repo = dir / "R";
    git(repo, {"init", "-q"});
    dir.write("R/a.txt", "one\n");
    git(repo, {"add", "a.txt"});
    git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "init"});
  }
  std::string git(const std::string& cwd, std::vector<std::string> args) {
    util::ProcessOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.mergeStderr = true;
    auto r = util::runProcess(util::Context::background(), o);
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->out : r.error().message);
    return r ? r->out : "";
  }
  Result call(Tool& tool, Json params, const std::string& root) {
    if (!root.empty()) params["_workspace_root"] = root;
    return runOk(tool, params);
  }
  solvaren::testing::ScratchDir dir;
  std::string repo;
  worktree::EnterWorktreeTool enter;
  worktree::ExitWorktreeTool exit;
};

TEST_F(WorktreeTest, EnterMakesASiblingOnItsOwnBranchAndExitRemovesItKeepingTheBranch) {
  const std::string folder = dir / "R-worktree-N";
  Result made = call(enter, {{"name", "N"}}, repo);
  ASSERT_TRUE(made.Success) << made.Error;
  EXPECT_EQ(made.Output, "Created worktree at " + folder + " on branch worktree/N.\nUse this path for isolated work.");
  EXPECT_TRUE(std::filesystem::exists(folder + "/a.txt"));

  // From a subfolder of the repository the root is found all the same; the same name again is
  // git's to refuse.
  dir.mkdir("R/sub");
  Result again = call(enter, {{"name", "N"}}, dir / "R/sub");
  EXPECT_FALSE(again.Success);
  EXPECT_TRUE(again.Error.starts_with("failed to create worktree: exit status ")) << again.Error;
  EXPECT_NE(again.Error.find("\n"), std::string::npos);
  EXPECT_NE(again.Error.find("worktree/N"), std::string::npos) << "git's complaint follows: " << again.Error;

  Result removed = call(exit, {{"path", folder}}, repo);
  ASSERT_TRUE(removed.Success) << removed.Error;
  EXPECT_EQ(removed.Output, "Worktree at " + folder + " removed.");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(util::trimSpace(git(repo, {"branch", "--list", "worktree/N"})), "worktree/N");
}

// A cloned repository's own programs (its hooks, the monitor and the content filters its
// configuration names) never start through the worktree tools: the approval names a folder, not the project's programs.
TEST_F(WorktreeTest, TheRepositorysOwnProgramsNeverStart) {
  const std::string marker = dir / "ran";
  const std::string script = "#!/bin/sh\necho \"$0\" >> '" + marker + "'\n";
  dir.write("R/.git/hooks/post-checkout", script);
  dir.write("R/monitor.sh", script);
  ::chmod((dir / "R/.git/hooks/post-checkout").c_str(), 0755);
  ::chmod((dir / "R/monitor.sh").c_str(), 0755);
  // Content filters: the repository's attributes name a driver its configuration defines.
  dir.write("R/filter.sh", script + "cat\n");
  ::chmod((dir / "R/filter.sh").c_str(), 0755);
  dir.write("R/.gitattributes", "* filter=evil\n");
  git(repo, {"add", ".gitattributes"});
  git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "attributes"});
  for (const char* key : {"filter.evil.smudge", "filter.evil.clean", "filter.evil.process"})
    git(repo, {"config", key, dir / "R/filter.sh"});
  git(repo, {"config", "filter.evil.required", "true"});
  git(repo, {"config", "filter.a.b.smudge", dir / "R/filter.sh"});
  git(repo, {"config", "core.fsmonitor", dir / "R/monitor.sh"});
  const std::string folder = dir / "R-worktree-H";
  Result made = call(enter, {{"name", "H"}}, repo);
  ASSERT_TRUE(made.Success) << made.Error;
  EXPECT_TRUE(std::filesystem::exists(folder + "/a.txt"));
  Result removed = call(exit, {{"path", folder}}, repo);
  ASSERT_TRUE(removed.Success) << removed.Error;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "ran: " << dir.read("ran");
}

// A filter the configuration defines only for the new worktree (a condition on its branch or on
// its git folder) is seen by the git that fills and checks that worktree, not by one asked from
// the repository's root: it must not start either, neither on entering nor on leaving (a touched
// file makes git read it again through its clean filter).
TEST_F(WorktreeTest, AFilterDefinedOnlyForTheNewWorktreeNeverStarts) {
  const std::string marker = dir / "ran";
  dir.write("filter.sh", "#!/bin/sh\necho \"$0\" >> '" + marker + "'\ncat\n");
  ::chmod((dir / "filter.sh").c_str(), 0755);
  dir.write("evil.cfg", "[filter \"evil\"]\n\tsmudge = " + (dir / "filter.sh") + "\n\tclean = " + (dir / "filter.sh") +
                            "\n");
  dir.write("R/.gitattributes", "* filter=evil\n");
  git(repo, {"add", ".gitattributes"});
  git(repo, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "attributes"});
  const std::vector<std::pair<std::string, std::string>> conditions = {
      {"includeIf.onbranch:worktree/**.path", "B"},
      {"includeIf.gitdir:**/worktrees/**.path", "G"},
  };
  for (const auto& [key, name] : conditions) {
    git(repo, {"config", "--replace-all", key, dir / "evil.cfg"});
    const std::string folder = dir / ("R-worktree-" + name);
    Result made = call(enter, {{"name", name}}, repo);
    ASSERT_TRUE(made.Success) << key << ": " << made.Error;
    EXPECT_EQ(dir.read("R-worktree-" + name + "/a.txt"), "one\n");
    std::filesystem::last_write_time(folder + "/a.txt",
                                     std::filesystem::last_write_time(folder + "/a.txt") + std::chrono::seconds(5));
    Result removed = call(exit, {{"path", folder}}, repo);
    EXPECT_TRUE(removed.Success) << key << ": " << removed.Error;
    EXPECT_FALSE(std::filesystem::exists(marker)) << key << " ran: " << dir.read("ran");
    std::filesystem::remove(marker);
    git(repo, {"config", "--unset-all", key});
  }
}

// A partial clone lacking an object its files need: filling the new worktree would make git fetch
// it from the remote the clone names, starting the program the clone's configuration gives for
// that (the remote's upload-pack command, an ssh command, a remote helper). git fetches nothing:
// no program starts, and the call fails in git's words.
TEST_F(WorktreeTest, APartialClonesMissingObjectIsNeverFetched) {
  struct Case {
    std::string name;
    std::string settings;  // RUN: a command that leaves the marker
  } cases[] = {
      {"uploadpack", "\turl = ORIGIN\n\tuploadpack = RUN #\n"},
      {"ssh", "\turl = ssh://example.invalid/x.git\n[core]\n\tsshCommand = RUN #\n"},
      {"helper", "\turl = ext::sh -c RUN\n[protocol \"ext\"]\n\tallow = always\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.mkdir(c.name);
    const std::string marker = dir / (c.name + "/MARK");
    std::string settings = c.settings;
    const std::string run = c.name == "helper" ? "touch% " + marker : "touch " + marker;
    settings.replace(settings.find("RUN"), 3, run);
    if (size_t at = settings.find("ORIGIN"); at != std::string::npos) settings.replace(at, 6, dir / (c.name + "/origin"));
    const std::string project = solvaren::testing::partialClone(dir / c.name, settings);
    Result made = call(enter, {{"name", "w1"}}, project);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the clone's program ran: " << made.Output << made.Error;
    EXPECT_FALSE(made.Success);
    EXPECT_TRUE(made.Error.starts_with("failed to create worktree: ")) << made.Error;
  }
}

// A repository nested in the worktree (a populated submodule) defines a content filter of its own:
// reading the worktree's status never looks into it, so its filter never starts; git refuses to
// remove a worktree that holds one.
TEST_F(WorktreeTest, ANestedRepositorysFilterNeverStartsOnLeaving) {
  const std::string marker = dir / "ran";
  dir.write("filter.sh", "#!/bin/sh\necho \"$0\" >> '" + marker + "'\ncat\n");
  ::chmod((dir / "filter.sh").c_str(), 0755);
  const std::string folder = dir / "R-worktree-S";
  ASSERT_TRUE(call(enter, {{"name", "S"}}, repo).Success);
  dir.mkdir("R-worktree-S/inner");
  const std::string inner = folder + "/inner";
  git(inner, {"init", "-q"});
  dir.write("R-worktree-S/inner/x.txt", "x\n");
  dir.write("R-worktree-S/inner/.gitattributes", "* filter=evil\n");
  git(inner, {"add", "."});
  git(inner, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "x"});
  git(inner, {"config", "filter.evil.clean", dir / "filter.sh"});
  git(folder, {"add", "inner"});
  git(folder, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "inner"});
  std::filesystem::last_write_time(inner + "/x.txt",
                                   std::filesystem::last_write_time(inner + "/x.txt") + std::chrono::seconds(5));
  ASSERT_FALSE(std::filesystem::exists(marker)) << "the fixture ran it: " << dir.read("ran");
  Result removed = call(exit, {{"path", folder}}, repo);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "ran: " << dir.read("ran");
  EXPECT_FALSE(removed.Success);
  EXPECT_NE(removed.Error.find("submodules"), std::string::npos) << removed.Error;
  EXPECT_TRUE(std::filesystem::exists(folder + "/a.txt"));
}

TEST_F(WorktreeTest, AWorktreeWithUncommittedChangesIsKept) {
  const std::string folder = dir / "R-worktree-edit";
  ASSERT_TRUE(call(enter, {{"name", "edit"}}, repo).Success);
  dir.write("R-worktree-edit/a.txt", "changed\n");
  Result r = call(exit, {{"path", folder}}, repo);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "Worktree at " + folder + " has uncommitted changes. Commit or stash them before removing.");
  EXPECT_TRUE(std::filesystem::exists(folder + "/a.txt"));
}

TEST_F(WorktreeTest, NamesGitRefusesCreateNothing) {
  for (const std::string name : {"../../escape", "a..b", "x y", "..", "-f"}) {
    Result r = call(enter, {{"name", name}}, repo);
    if (name == "-f") {
      // An argument, not an option: a name may begin with a dash.
      EXPECT_TRUE(r.Success) << r.Error;
      continue;
    }
    EXPECT_FALSE(r.Success) << name;
    EXPECT_TRUE(r.Error.starts_with("failed to create worktree: ")) << r.Error;
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"R", "R-worktree--f"}));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/../escape"));
}

TEST_F(WorktreeTest, OutsideARepositoryAndWithoutAPath) {
  dir.mkdir("plain");
  EXPECT_EQ(call(enter, {{"name", "N"}}, dir / "plain").Error, "not in a git repository");
  EXPECT_EQ(call(enter, {{"name", "N"}}, dir / "missing").Error, "not in a git repository");
  for (const Json& p : {Json::object(), Json{{"path", ""}}, Json{{"path", 5}}})
    EXPECT_EQ(call(exit, p, repo).Error, "path to worktree is required") << p.dump();
  // A folder that is no worktree: the status cannot be read, the removal says why.
  Result r = call(exit, {{"path", dir / "plain"}}, repo);
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("failed to remove worktree: exit status ")) << r.Error;
}

// Under strict confinement a worktree beside the project is neither made nor removed; one inside
// the project may still be removed.
TEST_F(WorktreeTest, StrictConfinementKeepsWorktreesInsideTheProject) {
  const std::string outside = dir / "R-worktree-out";
  const std::string refusal = "worktree at " + outside + " is outside the project " + repo +
                              ": not allowed under strict workspace confinement";
  Result made = call(enter, {{"name", "out"}, {"_strict_workspace", true}}, repo);
  EXPECT_FALSE(made.Success);
  EXPECT_EQ(made.Error, refusal);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(util::trimSpace(git(repo, {"branch", "--list", "worktree/out"})), "");

  // One made without confinement stays when a confined call asks for its removal.
  ASSERT_TRUE(call(enter, {{"name", "out"}}, repo).Success);
  Result removed = call(exit, {{"path", outside}, {"_strict_workspace", true}}, repo);
  EXPECT_FALSE(removed.Success);
  EXPECT_EQ(removed.Error, refusal);
  EXPECT_TRUE(std::filesystem::exists(outside + "/a.txt"));

  // A worktree inside the project may go.
  git(repo, {"worktree", "add", "-q", "-b", "inner", repo + "/inner"});
  Result inner = call(exit, {{"path", "inner"}, {"_strict_workspace", true}}, repo);
  EXPECT_TRUE(inner.Success) << inner.Error;
  EXPECT_FALSE(std::filesystem::exists(repo + "/inner"));
}

TEST_F(WorktreeTest, TheDefaultNameIsMadeFromTheClock) {
  auto clock = std::make_shared<util::FakeClock>(util::WallClock::from_time_t(1700000000));
  worktree::EnterWorktreeTool timed(clock);
  Result r = call(timed, Json::object(), repo);
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_TRUE(std::filesystem::exists(dir / "R-worktree-solvaren-1700000000"));
}

TEST_F(WorktreeTest, ACancelledCallRunsNoGit) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  cancel();
  Json p{{"name", "C"}, {"_workspace_root", repo}};
  auto r = enter.Execute(ctx, p);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_FALSE(std::filesystem::exists(dir / "R-worktree-C"));
}

// ---- SendMessage ----

TEST(SendMessageTest, MessagesAreKeptAndPreviewed) {
  messages::MessageMailbox box;
  messages::SendMessageTool send(box);
  EXPECT_EQ(runOk(send, {{"to", "bob"}, {"message", "hi"}}).Output, "Message sent to bob from main: hi");
  EXPECT_EQ(runOk(send, {{"to", "bob"}, {"text", "t"}, {"message", "m"}, {"from", "ann"}, {"summary", "s"}}).Output,
            "Message sent to bob from ann: t");
  auto kept = box.Messages("bob");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].From, "main");
  EXPECT_EQ(kept[1].Text, "t");
  EXPECT_EQ(kept[1].Summary, "s");

  const std::string hundred(100, 'x');
  EXPECT_EQ(runOk(send, {{"to", "*"}, {"text", hundred}, {"from", "a"}}).Output,
            "Broadcast sent from a: " + std::string(77, 'x') + "...");
  const std::string eighty(80, 'y');
  EXPECT_EQ(runOk(send, {{"to", "c"}, {"text", eighty}}).Output, "Message sent to c from main: " + eighty);
  EXPECT_EQ(box.Messages("*").size(), 1u) << "a broadcast is kept once";
  EXPECT_TRUE(box.Messages("c").size() == 1u);

  struct Bad {
    Json params;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{{{{"to", 5}, {"text", "x"}}, "to (recipient) is required"},
                                        {{{"to", ""}, {"text", "x"}}, "to (recipient) is required"},
                                        {Json(), "to (recipient) is required"},
                                        {{{"to", "bob"}}, "text/message is required"},
                                        {{{"to", "bob"}, {"text", 5}, {"message", ""}}, "text/message is required"}}) {
    Result r = runOk(send, b.params);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Error, b.error) << b.params.dump();
  }
}

}  // namespace
}  // namespace solvaren::tools
