// The console's session beside its floor and beside the probe driver: the same scripted two-turn
// session (the model reads a file, then answers) on the loopback gateway, once as the console
// program with the message piped in and once as `probe run --gateway … --autonomy 2`, and an
// empty C program as the floor of any process. The three run in turn (console, probe, empty, …)
// after one warm-up round, each a fresh process, and the medians are printed of:
//   - wall time, CPU time (user + system, as the kernel accounts it at exit) and peak memory
//     (the program's own VmHWM, read as it exits);
//   - the session apart: before the first model request (start, loading, the memory store), the
//     turns (first request to last request), and the exit (last request to the end of the
//     process: the last answer, saving the session). Requests are seen every 200 µs.
//
//   console_session_bench [--runs N] [--variant NAME=VALUE]
// --variant adds a fourth row, the console again with that variable set (for instance
// LD_PRELOAD=libcurl.so.4:libcrypto.so.3: its libraries loaded as it starts, as if linked).
// Run from the build folder, or set SOLVAREN_BENCH_BIN_DIR to it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "piped_run.h"

using namespace solvaren;

namespace {

using Clock = std::chrono::steady_clock;

std::string binary(const std::string& relative) {
  const char* d = std::getenv("SOLVAREN_BENCH_BIN_DIR");
  std::string path = std::string(d ? d : ".") + "/" + relative;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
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

struct Sample {
  double wall = 0, cpu = 0, peakMiB = 0, beforeFirst = 0, turns = 0, exit = 0;
};

enum class Who { Console, Probe, Empty, Variant };

bool run(Who who, fakes::FakeGateway& gw, const Sandbox& sb, const std::string& variant, Sample& out) {
  std::vector<std::string> argv, env;
  std::string input;
  switch (who) {
    case Who::Variant:
      env = {variant};
      [[fallthrough]];
    case Who::Console:
      argv = {binary("apps/console/solvaren-console")};
      input = "leia as notas\n";
      break;
    case Who::Probe:
      argv = {binary("tests/probe/probe"), "run", "--gateway", gw.baseURL(), "--autonomy", "2", "leia as notas"};
      break;
    case Who::Empty:
      argv = {binary("bench/console/bench_empty_program")};
      break;
  }
  gw.setScript(twoTurns(sb));
  gw.clearRequests();
  Clock::time_point first{}, last{};
  const Clock::time_point start = Clock::now();
  const bench::PipedRun r = bench::runPiped(sb.project, sb.home, argv, input, [&](pid_t) {
    const size_t n = gw.requestCount();
    if (n >= 1 && first == Clock::time_point{}) first = Clock::now();
    if (n >= 2 && last == Clock::time_point{}) last = Clock::now();
  }, env);
  if (!r.exitedZero) return false;
  out.wall = r.wall;
  out.cpu = r.cpu;
  out.peakMiB = static_cast<double>(r.peakKb) / 1024.0;
  if (who == Who::Empty) return true;
  if (gw.requestCount() != 2 || first == Clock::time_point{} || last == Clock::time_point{}) return false;
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  out.beforeFirst = secs(first - start);
  out.turns = secs(last - first);
  out.exit = secs(r.end - last);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 21;
  std::string variant;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[i + 1]);
    else if (a == "--variant" && i + 1 < argc && std::string(argv[i + 1]).find('=') != std::string::npos)
      variant = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: console_session_bench [--runs N] [--variant NAME=VALUE]\n");
      return 2;
    }
  }
  if (runs <= 0) return 2;
  fakes::FakeGateway gw;
  if (!gw.start()) {
    std::fprintf(stderr, "the gateway did not start\n");
    return 1;
  }
  Sandbox sb(gw.baseURL());
  double load[3];
  getloadavg(load, 3);
  const double load0 = load[0];
  const Who order[] = {Who::Console, Who::Probe, Who::Empty, Who::Variant};
  const int kinds = variant.empty() ? 3 : 4;
  std::vector<Sample> got[4];
  std::vector<double> ratioWall, ratioCpu;
  for (int r = -1; r < runs; ++r) {  // one warm-up round
    Sample s[4];
    for (int w = 0; w < kinds; ++w) {
      if (!run(order[w], gw, sb, variant, s[w])) {
        const char* who[] = {"the console", "the probe", "the empty program", "the console with the variant"};
        std::fprintf(stderr, "%s did not complete its session\n", who[w]);
        return 1;
      }
    }
    if (r < 0) continue;
    for (int w = 0; w < kinds; ++w) got[w].push_back(s[w]);
    ratioWall.push_back(s[0].wall / s[1].wall);
    ratioCpu.push_back(s[0].cpu / s[1].cpu);
  }
  getloadavg(load, 3);
  std::printf("console session, runs=%d cores=%u load=%.1f->%.1f (medians)\n", runs,
              std::thread::hardware_concurrency(), load0, load[0]);
  std::printf("%-8s %9s %9s %9s %14s %10s %9s\n", "program", "wall ms", "CPU ms", "peak MiB", "to 1st req ms",
              "turns ms", "exit ms");
  const char* names[] = {"console", "probe", "empty", "variant"};
  if (!variant.empty()) std::printf("variant: the console with %s\n", variant.c_str());
  for (int w = 0; w < kinds; ++w) {
    auto pick = [&](auto f) {
      std::vector<double> v;
      for (const Sample& x : got[w]) v.push_back(f(x));
      return median(v);
    };
    std::printf("%-8s %9.2f %9.2f %9.1f", names[w], pick([](const Sample& x) { return x.wall * 1e3; }),
                pick([](const Sample& x) { return x.cpu * 1e3; }), pick([](const Sample& x) { return x.peakMiB; }));
    if (w != 2)
      std::printf(" %14.2f %10.2f %9.2f", pick([](const Sample& x) { return x.beforeFirst * 1e3; }),
                  pick([](const Sample& x) { return x.turns * 1e3; }), pick([](const Sample& x) { return x.exit * 1e3; }));
    std::printf("\n");
  }
  std::printf("console/probe, median of the pairs: wall %.2f, CPU %.2f\n", median(ratioWall), median(ratioCpu));
  return 0;
}
