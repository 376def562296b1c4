// The console against the probe driver, side by side: the same scripted two-turn session (the
// model reads a file, then answers) on the loopback gateway, once as the console program with
// piped input and once as `probe run --gateway`. Each run is a fresh process; wall time, CPU time
// (user + system) and peak memory of that process are reported per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "piped_run.h"

using namespace solvaren;

namespace {

std::string binDir() {
  const char* d = std::getenv("SOLVAREN_BENCH_BIN_DIR");
  return d ? d : ".";
}

// The sandbox of the console's own tests, with the file the session reads.
struct Sandbox : console::piped::Sandbox {
  explicit Sandbox(const std::string& endpoint) : console::piped::Sandbox(endpoint) {
    write("notes.txt", "uma linha de notas\n");
  }
};

fakes::GatewayScript twoTurns(const Sandbox& sb) {
  fakes::GatewayScript s;
  const std::string call = "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"" + (sb.project / "notes.txt").string() +
                           "\"}}</tool_call>";
  s.responses.push_back(util::Json{{"events", {{{"text", "Vou ler. "}}, {{"text", call}}, {{"done", true}}}}});
  s.responses.push_back(util::Json{{"events", {{{"text", "Pronto: uma linha."}}, {{"done", true}}}}});
  return s;
}

void session(benchmark::State& state, bool console) {
  fakes::FakeGateway gw;
  if (!gw.start()) {
    state.SkipWithError("gateway did not start");
    return;
  }
  Sandbox sb(gw.baseURL());
  const std::vector<std::string> argv =
      console ? std::vector<std::string>{binDir() + "/apps/console/solvaren-console"}
              : std::vector<std::string>{binDir() + "/tests/probe/probe", "run", "--gateway", gw.baseURL(),
                                         "--autonomy", "2", "leia as notas"};
  double cpu = 0;
  long peak = 0;
  for (auto _ : state) {
    gw.setScript(twoTurns(sb));
    const bench::PipedRun u = bench::runPiped(sb.project, sb.home, argv, console ? "leia as notas\n" : "");
    if (!u.exitedZero || gw.requestCount() < 2) {
      state.SkipWithError("the session did not complete");
      return;
    }
    state.SetIterationTime(u.wall);
    cpu += u.cpu;
    peak = std::max(peak, u.peakKb);
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["peak_kb"] = static_cast<double>(peak);
}

void BM_ConsoleSession(benchmark::State& state) { session(state, true); }
void BM_ProbeRunSession(benchmark::State& state) { session(state, false); }

}  // namespace

BENCHMARK(BM_ConsoleSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ProbeRunSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
