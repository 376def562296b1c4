// Child agents as a user meets them: the probe driver's subagent manager (the console's, one per
// command, text-protocol runs) run as a child process on a prepared project, with its own home,
// against the loopback gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fakes/gateway/fake_gateway.h"
#include "support/scratch.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"

namespace solvaren::subagents {
namespace {

namespace fs = std::filesystem;
using solvaren::testing::ScratchDir;

// Builds one scripted model answer as a list of stream events: the text, the finish, then the end
// mark. A usage event goes in before the end mark when either count is non-zero, so
// answer("feito") has three events and answer("feito", 9, 12) has four.
util::Json answer(const std::string& text, int in = 0, int out = 0) {
  util::Json events = util::Json::array({util::Json{{"text", text}}, util::Json{{"finish", "stop"}}});
  if (in || out) events.push_back(util::Json{{"usage", {{"input", in}, {"output", out}}}});
  events.push_back(util::Json{{"done", true}});
  return util::Json{{"events", events}};
}

// `first` holds answers for particular requests in order and `then` is the answer for the rest.
// Tests whose plan steps may share one reply pass an empty `first`.
fakes::GatewayScript script(std::vector<util::Json> first, util::Json then) {
  fakes::GatewayScript s;
  s.responses = std::move(first);
  s.defaultResponse = std::move(then);
  return s;
}

// One prepared world per test: define() and gw.setScript() set it up, run() starts the probe in
// it, and history() reads what the probe left in its home. Setup has to come before run(), which
// returns when the child has ended.
struct AgentProbe {
  ScratchDir home;
  ScratchDir project;
  fakes::FakeGateway gw;

  // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot be
  // used in a constructor.
  AgentProbe() { EXPECT_TRUE(gw.start()); }

  // Runs `probe agent <project>` with `words` after the options, so {"plan-run", kTask} become its
  // last arguments. `approve` is handed on as the value of --approve; tests whose tools must run
  // pass "yes".
  util::ProcessResult run(const std::vector<std::string>& words, const std::string& approve = "no") {
    const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
    util::ProcessOptions o;
    o.argv = {std::string(bin ? bin : ".") + "/tests/probe/probe", "agent", project.path, "--gateway", gw.baseURL(),
              "--approve", approve};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    o.cwd = project.path;
    // A home of its own keeps the child's records apart from the user's, and it is where history()
    // looks for them.
    o.extraEnv = {"HOME=" + home.path};
    o.timeout = std::chrono::seconds(120);
    o.maxOutput = 1 << 20;
    auto r = util::runProcess(util::Context::background(), o);
    // A failed start is reported without stopping the test here, since ASSERT needs a void
    // function; the caller gets a default result instead.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : util::ProcessResult{};
  }
  // The recorded runs: id → record.
  util::Json history() const {
    auto text = util::readFile(home / (".solvaren/projects/" + util::baseName(project.path) + "/subagents_history.json"));
    // A missing file reads as no runs, so the callers' size checks fail with a count of 0 and not
    // on an error here.
    if (!text) return util::Json::object();
    return util::Json::parse(*text, nullptr, false);
  }
  void define(const std::string& type, const std::string& yaml) const {
    project.write(".solvaren/subagents/" + type + "/SUBAGENT.yaml", yaml);
  }
};

// "verificar o parser" plans two steps: analyzer, then reviewer.
constexpr const char* kTask = "verificar o parser";

// A deadline that overflowed could land in the past and end the steps at once. Both agent types of
// the plan get the huge value, so the exit code, the missing timeout text and the two "completed"
// records cover each step.
TEST(AgentPlanRun, ATimeoutTooLargeForTheClockRunsAsAVeryLongOne) {
  AgentProbe p;
  for (const char* type : {"analyzer", "reviewer"})
    p.define(type, std::string("type: ") + type + "\ntimeout: 10000000000\n");
  p.gw.setScript(script({}, answer("feito")));
  auto r = p.run({"plan-run", kTask});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("timeout após"), std::string::npos) << r.out;
  const util::Json h = p.history();
  // ASSERT on the count first: over an empty history the loop below would check nothing and pass.
  ASSERT_EQ(h.size(), 2u) << h.dump();
  for (const auto& [id, rec] : h.items()) EXPECT_EQ(rec["status"], "completed") << rec.dump();
}

// Both steps get the same scripted answer, with 9 tokens in and 12 out, so each record must hold 9
// + 12 = 21.
TEST(AgentPlanRun, ARunIsChargedThePromptAndTheCompletionItsStreamReports) {
  AgentProbe p;
  p.gw.setScript(script({}, answer("feito", 9, 12)));
  auto r = p.run({"plan-run", kTask});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const util::Json h = p.history();
  ASSERT_EQ(h.size(), 2u) << h.dump();
  for (const auto& [id, rec] : h.items()) EXPECT_EQ(rec["tokens_used"], 21) << rec.dump();
}

// The most threads the probe working on `marker`'s project had at once while `running` held.
int peakThreads(const std::string& marker, const std::atomic<bool>& running) {
  int peak = 0;
  while (running) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      // Process directories have purely numeric names; other /proc entries are passed over.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      auto cmd = util::readFilePrefix("/proc/" + pid + "/cmdline", 4096);
      // A process may end between the listing and the read, so a failed read is skipped and does
      // not count as a fault.
      if (!cmd || cmd->find(marker) == std::string::npos || cmd->find("plan-run") == std::string::npos) continue;
      auto status = util::readFilePrefix("/proc/" + pid + "/status", 8192);
      if (!status) continue;
      // The leading newline ties the match to the start of a line. "\nThreads:" is 9 characters
      // long, and atoi skips the blank before the number.
      if (size_t at = status->find("\nThreads:"); at != std::string::npos)
        peak = std::max(peak, std::atoi(status->c_str() + at + 9));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return peak;
}

TEST(AgentPlanRun, AnAnswersManyToolCallsRunOnAFewWorkers) {
  AgentProbe p;
  p.define("analyzer", "type: analyzer\ntools:\n  allow: [Execute]\n");
  // One answer of 200 calls that each take a while, streamed a block at a time.
  const std::string call = R"(<tool_call>{"name":"Execute","params":{"command":"sleep 0.5"}}</tool_call>)";
  util::Json events = util::Json::array();
  for (int i = 0; i < 200; ++i) events.push_back(util::Json{{"text", call + "\n"}});
  events.push_back(util::Json{{"finish", "stop"}});
  events.push_back(util::Json{{"done", true}});
  p.gw.setScript(script({util::Json{{"events", events}}}, answer("feito")));
  std::atomic<bool> running{true};
  int peak = 0;
  std::thread watch([&] { peak = peakThreads(p.project.path, running); });
  auto r = p.run({"plan-run", kTask}, "yes");
  // Cleared before the join, or the watcher would loop for ever. The join comes before the first
  // ASSERT because leaving the test with a joinable thread ends the process.
  running = false;
  watch.join();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_GT(peak, 0) << "the probe was never seen running";
  // With 64 calls run, one thread per call would push the peak past 40; the check above makes sure
  // that a peak of 0 cannot pass for a low one.
  EXPECT_LT(peak, 40) << "one thread per call";
  // The answer's first 64 calls ran (an answer gives no more): the second request carries 64
  // results.
  auto reqs = p.gw.requests();
  ASSERT_GE(reqs.size(), 2u);
  const std::string second = util::dumpJson(reqs[1].json());
  size_t results = 0;
  // Counts the result headers in the request body, moving one past each hit to find the next.
  for (size_t at = second.find("[Tool: Execute]"); at != std::string::npos; at = second.find("[Tool: Execute]", at + 1))
    ++results;
  EXPECT_EQ(results, 64u);
}

// The padding is a YAML comment, so the two files differ in size and not in meaning: 200 << 10 is
// 204800 bytes and is listed, 300 << 10 is 307200 and is not. The blanks around the names keep a
// match to the name column.
TEST(AgentDefinitions, AFileOverTheSizeBoundIsLeftOut) {
  AgentProbe p;
  p.define("pequeno", "description: Pequeno\n#" + std::string(200u << 10, 'x') + "\n");
  p.define("grande", "description: Grande\n#" + std::string(300u << 10, 'x') + "\n");
  auto r = p.run({"list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  pequeno "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  grande "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace solvaren::subagents
