// How the console clears the tool calls of subagents its /agent commands started.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "console/console.h"
#include "support/scratch.h"

namespace solvaren::console {
namespace {

TEST(ChildCalls, ClearedAsTheConsolesOwnCallsButNobodyIsAsked) {
  solvaren::testing::ScratchHome scratch;  // $HOME, restored and removed however the test ends
  const std::string home = scratch.dir.path;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "s\n", 2), 2);
  {
    auto engine = rationalizer::Rationalizer::New(std::make_shared<config::Config>(config::DefaultConfig()));
    std::ostringstream out, err;
    Options o;
    o.inFd = fds[0];
    o.out = &out;
    o.err = &err;
    Console console(engine, o);
    using V = agent::Clearance::Verdict;
    struct Case {
      int autonomy;
      std::string tool;
      util::Json params;
      V want;
    };
    const std::string file = home + "/a.txt";
    // A repository whose own settings name a program for git to start: asked about at every level,
    // so a child's git there is refused even at the highest one, and starts nothing.
    const std::string repo = home + "/repo", mark = home + "/MARK";
    ASSERT_EQ(std::system(("git init -q '" + repo + "' && git -C '" + repo + "' config core.fsmonitor 'touch " +
                           mark + "'")
                              .c_str()),
              0);
    const std::vector<Case> cases{
        {1, "Read", {{"path", file}}, V::Allowed},
        // Where the console would ask, the child's call is refused.
        {1, "Write", {{"path", file}, {"content", "x"}}, V::Denied},
        {0, "Read", {{"path", file}}, V::Denied},
        {2, "Write", {{"path", file}, {"content", "x"}}, V::Allowed},
        // The shell analysis still refuses what it refuses for the console.
        {2, "Execute", {{"command", "echo $(id)"}}, V::Blocked},
        {2, "Execute", {{"command", "git status"}, {"cwd", repo}}, V::Denied},
    };
    for (const auto& c : cases) {
      engine->SetAutonomy(c.autonomy);
      types::ToolCall call;
      call.Name = c.tool;
      call.Params = c.params;
      auto got = console.clearChildCall(call, util::Context::background());
      EXPECT_EQ(got.verdict, c.want) << c.autonomy << " " << c.tool;
    }
    // A call of a tool the engine answers itself runs nowhere here: answered as the registry
    // answers it, even where every other call would be refused.
    engine->SetAutonomy(0);
    types::ToolCall task;
    task.Name = "Task";
    task.Params = {{"type", "explorer"}, {"task", "mapear src/"}};
    const auto answered = console.clearChildCall(task, util::Context::background());
    EXPECT_EQ(answered.reason, "tool not found: Task");
    EXPECT_EQ(out.str().find("Permitir execução?"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
  // The answer waiting on the console's input was left for the console.
  close(fds[1]);
  char buf[8] = {};
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf), "s\n");
  close(fds[0]);
}

}  // namespace
}  // namespace solvaren::console
