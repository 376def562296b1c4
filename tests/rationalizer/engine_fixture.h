// A wired-enough engine for tests: a scripted model client, a recording observer, a workspace
// in a temporary folder and HOME pointing into it, so nothing touches the real user folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/observer.h"
#include "config/config.h"
#include "fakes/scripted_client/scripted_client.h"
#include "rationalizer/rationalizer.h"
#include "support/scratch.h"
#include "util/files.h"
#include "workspace/workspace.h"

namespace solvaren::rationalizer::testing {

// Records every activity as "type|status|message|detail"; answers approvals with `approve`.
class RecordingObserver : public agent::Observer {
 public:
  void Heartbeat() override {}
  void OnAction(const agent::ActionEvent&) override {}
  void OnActivity(const agent::ActivityType& type, const agent::ActivityStatus& status, const std::string& message,
                  const std::string& detail) override {
    // Guards events against an activity being recorded on one thread while a test reads the list
    // on another.
    std::lock_guard lk(mu);
    events.push_back(type + "|" + status + "|" + message + "|" + detail);
  }
  void OnDiff(const agent::DiffEvent&) override {}
  void OnProgress(const agent::ProgressEvent&) override {}
  void OnTaskEvent(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
  void OnToolResult(const std::string&, bool, const std::string&, const std::string&, util::Duration) override {}
  bool RequestApproval(const std::string&, const std::string&, const std::string&) override { return approve; }

  // Hands out a copy made under the lock, so a caller can walk it while further activities are
  // still being recorded.
  std::vector<std::string> all() const {
    std::lock_guard lk(mu);
    return events;
  }
  // Compares the whole joined string, so an expectation has to spell out all four fields, empty
  // ones included. The lock is taken inside all(); taking mu here as well would deadlock, since it
  // is not recursive.
  bool has(const std::string& e) const {
    for (const auto& x : all())
      if (x == e) return true;
    return false;
  }

  bool approve = true;

 private:
  mutable std::mutex mu;
  std::vector<std::string> events;
};

struct RunResult {
  std::vector<std::string> chunks;
  std::string text() const {
    std::string t;
    for (auto& c : chunks) t += c;
    return t;
  }
  // Read from the engine once the stream has been drained; stays empty when the stream could not
  // be started.
  std::string stop;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset HOME is kept as an empty string, because a std::string cannot be built from a null
    // pointer.
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    home = util::joinPath(tmp.path, "home");
    project = util::joinPath(tmp.path, "project");
    util::mkdirAll(home).value();
    util::mkdirAll(project).value();
    ::setenv("HOME", home.c_str(), 1);
    // Built after HOME has been redirected, so a default taken from HOME lands in the temporary
    // folder.
    cfg = std::make_shared<config::Config>(config::DefaultConfig());
    // The key is held in two places and both are filled; the tests of the path without a key have
    // to clear both.
    cfg->Cloud.APIKey = "K";
    cfg->LLM.CloudAPIKey = "K";
    // Nothing listens there: a real client built by a test never reaches a network.
    cfg->Cloud.Endpoint = "http://127.0.0.1:9/api";
    cfg->LLM.CloudEndpoint = cfg->Cloud.Endpoint;
    client = std::make_shared<fakes::ScriptedClient>();
    obs = std::make_shared<RecordingObserver>();
    rebuild(util::Clock::real());
  }
  // A fresh engine over `clock`, wired as every test's engine is.
  void rebuild(std::shared_ptr<util::Clock> clock) {
    // Replaces the engine but carries over cfg, client and obs. A test that wants another client
    // or another setting has to assign it before calling this.
    r = Rationalizer::New(cfg, std::move(clock));
    r->services().setClient(client);
    r->services().setWorkspace(workspace::New(project).value());
    r->SetObserver(obs);
    r->SetAutonomy(2);
    r->drainMaxWait = std::chrono::milliseconds(50);
  }
  void TearDown() override {
    // The engine goes first, while HOME still points into the temporary folder and before the
    // folder itself is removed with the fixture.
    r.reset();
    ::setenv("HOME", oldHome.c_str(), 1);
  }

  // Sends one message and blocks until its stream closes, so the replies must have been scripted
  // beforehand. A request left hanging would block here unless something cancels ctx.
  RunResult run(const std::string& message, const util::Context& ctx = util::Context::background()) {
    RunResult out;
    auto ch = r->StreamWithTools(ctx, message);
    EXPECT_TRUE(ch.has_value());
    // EXPECT_TRUE records the failure without leaving the function, so this return keeps the loop
    // from dereferencing a missing channel.
    if (!ch) return out;
    while (auto c = (*ch)->recv()) out.chunks.push_back(*c);
    out.stop = r->LastStopReason();
    return out;
  }

  void setPhase(types::Phase p) { (void)r->session().setPhase(p); }

  // The per-call path alone, and the dispatcher alone, as a run of the engine calls them.
  std::vector<std::string> executeToolCalls(const util::Context& ctx, const std::vector<types::ToolCall>& calls,
                                            const TextChannel& ch) {
    return r->runner().executeToolCalls(calls, r->toolRun(ctx, ch));
  }
  util::Result<std::string> executeTool(const util::Context& ctx, std::string id, std::string name, util::Json params) {
    // The call gets a channel of its own with room for 100 chunks, which nobody reads; a test that
    // cares about streamed text uses executeToolCalls with its own channel.
    return r->runner().executeTool(types::ToolCall{std::move(id), std::move(name), std::move(params)},
                                   r->toolRun(ctx, util::Channel<std::string>::make(100)));
  }

  static types::ToolCall call(std::string id, std::string name, util::Json params = util::Json::object()) {
    return types::ToolCall{std::move(id), std::move(name), std::move(params)};
  }

  // Declared first and therefore destroyed last, after the engine and the other objects that may
  // still use the folder.
  solvaren::testing::ScratchDir tmp;
  std::string oldHome, home, project;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<fakes::ScriptedClient> client;
  std::shared_ptr<RecordingObserver> obs;
  std::shared_ptr<Rationalizer> r;
};

}  // namespace solvaren::rationalizer::testing
