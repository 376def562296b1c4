// Round trip of one bound call through the loopback bridge: a keep-alive HTTP client posts
// /__call/<Method> and reads the JSON answer, as the page's calls travel in browser tests.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "platform/window/binding.h"
#include "platform/window/loopback_host.h"

using namespace solvaren;

namespace {

// The two methods cover both shapes of call: no arguments with a map as the answer, and one string
// in with one string out.
struct Versions {
  std::map<std::string, std::string> GetVersions() {
    return {{"desktop", "0.3.0"}, {"engine", "1.6.3"}, {"codename", "Varnholt"}};
  }
  std::string SetLanguage(const std::string& code) { return code == "pt" ? "pt" : "en"; }
};

void BM_BridgeCallRoundTrip(benchmark::State& state) {
  Versions v;
  platform::AssetSet assets;
  platform::WindowOptions opts;
  opts.assets = &assets;
  opts.bind = {{"App",
                {platform::bindMethod("GetVersions", &v, &Versions::GetVersions),
                 platform::bindMethod("SetLanguage", &v, &Versions::SetLanguage)}}};
  // Carries the port and token from the host's thread to this one. The port is what follows the
  // last colon, so a url ending in ":4321" gives 4321.
  std::promise<std::pair<int, std::string>> listening;
  platform::LoopbackHost host([&](const std::string& url, const std::string& token) {
    listening.set_value({std::stoi(url.substr(url.rfind(':') + 1)), token});
  });
  // run() occupies its thread until the shutdown post below; v, assets and opts are declared
  // earlier, so they outlive it.
  std::jthread runner([&] { (void)host.run(opts); });
  auto [port, token] = listening.get_future().get();

  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  httplib::Headers h{{"X-Bridge-Token", token}};
  const bool withArgs = state.range(0) == 1;
  for (auto _ : state) {
    auto r = withArgs ? cli.Post("/__call/SetLanguage", h, R"(["pt"])", "application/json")
                      : cli.Post("/__call/GetVersions", h, "[]", "application/json");
    // Leaves the loop instead of returning, because the host must still get its shutdown post or
    // the join would wait forever.
    if (!r || r->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  cli.Post("/__shutdown", h, "", "application/json");
  runner.join();
}

}  // namespace

// Arg 0 times GetVersions, Arg 1 SetLanguage with its JSON argument.
BENCHMARK(BM_BridgeCallRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()
    ->Repetitions(5)->ReportAggregatesOnly(true);
