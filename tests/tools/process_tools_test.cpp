// BashOutput and KillProcess: the running line, the kept output of a background Execute with the
// line filter, and ending a process by its id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "support/eventually.h"
#include "tools/shell/process_tools.h"

namespace solvaren::tools::shell {
namespace {

using namespace std::chrono_literals;
using util::Json;

using solvaren::testing::eventually;

// A tool can fail in two ways: Execute returns an error, or it returns a Result with Success
// false. This helper accepts only the second, so tests of the first call Execute directly.
Result call(Tool& t, const Json& params) {
  auto r = t.Execute(util::Context::background(), params);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : Result{};
}

TEST(ProcessTools, PidIsRequired) {
  BashOutputTool out;
  KillProcessTool kill;
  // Null parameters, a missing pid, a pid given as a string and a null pid all end in the same
  // outer error; numeric text is not converted.
  for (const Json& p : {Json(), Json::object(), Json{{"pid", "12"}}, Json{{"pid", nullptr}}}) {
    for (Tool* t : {static_cast<Tool*>(&out), static_cast<Tool*>(&kill)}) {
      auto r = t->Execute(util::Context::background(), p);
      ASSERT_FALSE(r.has_value()) << t->Name() << " " << p.dump();
      EXPECT_EQ(r.error().message, "pid is required");
    }
  }
}

TEST(ProcessTools, BashOutputShowsAndFiltersTheKeptOutput) {
  // The sleep keeps the process alive after its three lines, so the "still running" checks have
  // something to observe.
  auto pid = platform::startBackground({"/bin/bash", "-c", "echo alpha; echo beta; echo alphabet; sleep 30"}, "");
  ASSERT_TRUE(pid.has_value());
  std::string p = std::to_string(*pid);
  BashOutputTool out;
  // Output arrives with a delay. Waiting for "alphabet", the last line printed, means the earlier
  // two are there as well.
  ASSERT_TRUE(eventually([&] { return call(out, {{"pid", *pid}}).Output.find("alphabet") != std::string::npos; }));

  auto r = call(out, {{"pid", *pid}});
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "Process " + p + " is still running\n\nOutput:\nalpha\nbeta\nalphabet\n");

  // The fraction is dropped, so this is the same process. Matching lines are joined without a
  // final newline, unlike the unfiltered output above.
  r = call(out, {{"pid", *pid + 0.9}, {"filter", "^alpha"}});
  EXPECT_EQ(r.Output, "Process " + p + " is still running\n\nFiltered output:\nalpha\nalphabet");

  r = call(out, {{"pid", *pid}, {"filter", "gamma"}});
  EXPECT_EQ(r.Output, "Process " + p + " is still running\n\nNo lines matched filter: gamma");

  KillProcessTool kill;
  r = call(kill, {{"pid", *pid + 0.9}});  // the number is cut to its integer part
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output, "Process " + p + " killed");

  // The kept output outlives the process, so it can still be filtered after the kill.
  r = call(out, {{"pid", *pid}, {"filter", "beta"}});
  EXPECT_EQ(r.Output, "Process " + p + " has finished\n\nFiltered output:\nbeta");

  // A second kill finds no such process and reports that inside the Result, not as an outer error.
  r = call(kill, {{"pid", *pid}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "kill: (" + p + ") - No such process");
}

TEST(ProcessTools, InvalidFilterIsAFailedResult) {
  BashOutputTool out;
  // The test's own pid is certain to exist, so the failure can only come from the unclosed
  // parenthesis.
  auto r = call(out, {{"pid", getpid()}, {"filter", "(unclosed"}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "Invalid filter regex: error parsing regexp: missing ): (unclosed");
}

TEST(ProcessTools, AnyProcessOfTheMachineByItsListing) {
  BashOutputTool out;
  std::string p = std::to_string(getpid());
  auto r = call(out, {{"pid", getpid()}});
  EXPECT_EQ(r.Output, "Process " + p + " is still running\n");  // no output of a process not started here
  // With a filter, even a process not started here yields text to match, and its own pid is sure
  // to pick a line from it.
  r = call(out, {{"pid", getpid()}, {"filter", p}});
  EXPECT_TRUE(r.Output.starts_with("Process " + p + " is still running\n\nFiltered output:\n")) << r.Output;

  // The shift binds first, giving 4194304 + 12345 = 4206649. Linux pids stay below 4194304, so no
  // process can have this id, and the answer carries no filter section.
  pid_t unused = 1 << 22 | 12345;
  r = call(out, {{"pid", unused}, {"filter", "x"}});
  EXPECT_EQ(r.Output, "Process " + std::to_string(unused) + " has finished\n");
}

TEST(ProcessTools, KillRefusesIdsThatWouldReachGroups) {
  KillProcessTool kill;
  // To kill(), 0 means the caller's own process group and -1 every process it may signal, which
  // would include this test. 0.5 is cut to 0, so the range has to hold for the integer part.
  for (double bad : {0.0, -1.0, 0.5}) {
    auto r = call(kill, {{"pid", bad}});
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(r.Error.ends_with("invalid process id")) << r.Error;
  }
}

}  // namespace
}  // namespace solvaren::tools::shell
