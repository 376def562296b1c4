// The engine's own cost per turn, outside the model and the tools: a scripted client answers at
// once and the calls name a tool nothing handles, so what is measured is the message entry, the
// tidy-up, the copies of the history, the builders, events and the run's bookkeeping.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "fakes/scripted_client/scripted_client.h"
#include "rationalizer/rationalizer.h"
#include "util/files.h"
#include "util/log.h"
#include "workspace/workspace.h"

namespace {

using namespace solvaren;

constexpr int kTurns = 10;

// A conversation of `n` messages of ordinary size to start each run from.
std::vector<types::Message> baseline(size_t n) {
  std::vector<types::Message> h;
  for (size_t i = 0; i < n; i++) {
    types::Message m;
    m.Role = i % 2 ? "assistant" : "user";
    m.Kind = i % 2 ? types::KindAssistantText : types::KindPlain;
    m.Content = std::string(800, 'a' + static_cast<char>(i % 26));
    h.push_back(std::move(m));
  }
  return h;
}

void BM_TurnOverhead(benchmark::State& state) {
  util::setLogSink([](std::string_view) {});
  auto dir = std::filesystem::temp_directory_path() / "solvaren-turn-bench";
  std::filesystem::create_directories(dir);
  ::setenv("HOME", dir.c_str(), 1);
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  auto r = rationalizer::Rationalizer::New(cfg);
  auto client = std::make_shared<fakes::ScriptedClient>();
  client->recordRequests(false);
  r->services().setClient(client);
  r->services().setWorkspace(workspace::New(dir.string()).value());
  r->SetAutonomy(2);
  const auto base = baseline(static_cast<size_t>(state.range(0)));

  for (auto _ : state) {
    state.PauseTiming();
    r->session().edit([&](std::vector<types::Message>& ms) {
      ms = base;
      types::Message sys;
      sys.Role = "system";
      sys.Content = "system prompt";
      ms.insert(ms.begin(), sys);
    });
    for (int t = 0; t < kTurns - 1; t++)
      client->pushCalls({types::ToolCall{"c" + std::to_string(t), "NoSuchTool", {{"x", t}}}}, "step");
    client->pushText("done");
    state.ResumeTiming();

    auto ch = r->StreamWithTools(util::Context::background(), "go");
    while (auto c = (*ch)->recv()) benchmark::DoNotOptimize(c);
  }
  // Seconds of wall time per turn.
  state.counters["per_turn"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTurns,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  util::setLogSink({});
}
BENCHMARK(BM_TurnOverhead)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
