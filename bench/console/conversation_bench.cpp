// A long conversation in the console, as a user has it: the console program with piped input on
// the loopback gateway, each turn one message, the model reading a file and then answering
// (four messages a turn). Sessions of each length are run in turn (1 200 1 200 …, fresh home
// each time unless --prior is given), and for each length the medians are printed of:
//   - the CPU time up to the last model request, per turn (start-up included);
//   - the exit: wall and CPU time from the last model request to the end of the process (the
//     last answer, the end of input, the save of the session into memory);
//   - the peak resident memory of the program (its VmHWM, read as it exits);
//   - for a session of 21 turns or more, the CPU time per turn of its last ten turns against
//     turns 1–10 (turn 0 holds the start), beside the growth of the request (the mean size of
//     the model requests of those turns), read from the process's CPU clock at each request;
// beside the one-turn session's, the yardstick: a session's end should cost what a short one's
// does. CPU at the last request is read from /proc/PID/stat (10 ms ticks).
//
//   conversation_bench [--runs N] [--turns 1,200] [--prior K] [--prior-turns P]
// --prior K runs K unmeasured sessions of P turns (default 200) in the same home before each
// measured one, so the memory store holds what earlier sessions left.
// Run from the build folder (it starts apps/console/solvaren-console), or set
// SOLVAREN_BENCH_BIN_DIR to it.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "piped_run.h"

using namespace solvaren;

namespace {

using Clock = std::chrono::steady_clock;

// Absolute: the console starts in the project folder.
std::string consolePath() {
  const char* d = std::getenv("SOLVAREN_BENCH_BIN_DIR");
  std::string path = std::string(d ? d : ".") + "/apps/console/solvaren-console";
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

struct Sandbox : console::piped::Sandbox {
  explicit Sandbox(const std::string& endpoint) : console::piped::Sandbox(endpoint) {
    write("notes.txt", "uma linha de notas\n");
  }
};

fakes::GatewayScript turns(const Sandbox& sb, int n) {
  fakes::GatewayScript s;
  const std::string call = "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"" +
                           (sb.project / "notes.txt").string() + "\"}}</tool_call>";
  for (int i = 0; i < n; ++i) {
    s.responses.push_back(util::Json{{"events", {{{"text", "Vou ler. "}}, {{"text", call}}, {{"done", true}}}}});
    s.responses.push_back(
        util::Json{{"events", {{{"text", "Pronto: uma linha, turno " + std::to_string(i) + "."}}, {{"done", true}}}}});
  }
  return s;
}

// User + system time of a live process, from /proc (clock ticks).
double procCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process's CPU time (all its threads, those that ended included) in seconds, read through
// its CPU clock (nanoseconds, not /proc's 10 ms ticks); -1 when it cannot be read.
double processCpuClock(pid_t pid) {
  clockid_t clock;
  struct timespec ts {};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  bool ok = false;
  double wall = 0, cpu = 0, cpuAtLast = 0, exitWall = 0, peakMiB = 0;
  // Turns 1–10 and the last ten: CPU per turn (s) and mean request size (bytes).
  double earlyCpu = 0, lateCpu = 0, earlyBytes = 0, lateBytes = 0;
};

Run session(fakes::FakeGateway& gw, const Sandbox& sb, int n) {
  gw.setScript(turns(sb, n));
  gw.clearRequests();
  std::string input;
  for (int i = 0; i < n; ++i) input += "leia as notas, turno " + std::to_string(i) + "\n";
  Run r;
  Clock::time_point last{};
  const size_t want = 2 * static_cast<size_t>(n);
  // cpuAt[c]: the CPU time when c requests had been seen.
  std::vector<double> cpuAt(want + 1, -1);
  size_t seen = 0;
  const bench::PipedRun run = bench::runPiped(sb.project, sb.home, {consolePath()}, input, [&](pid_t pid) {
    const size_t count = gw.requestCount();
    if (count > seen) {
      const double now = processCpuClock(pid);
      for (size_t c = seen + 1; c <= std::min(count, want); ++c) cpuAt[c] = now;
      seen = count;
    }
    if (last == Clock::time_point{} && count >= want) {
      last = Clock::now();
      r.cpuAtLast = procCpu(pid);
    }
  });
  if (n >= 21 && gw.requestCount() == want) {
    const std::vector<fakes::RecordedRequest> reqs = gw.requests();
    // Turn t makes requests 2t+1 and 2t+2; its work runs from the answer to request 2t.
    auto cpuPerTurn = [&](int from, int to) {
      const double a = cpuAt[2 * static_cast<size_t>(from)], b = cpuAt[2 * static_cast<size_t>(to) + 2];
      return a < 0 || b < 0 ? 0 : (b - a) / (to - from + 1);
    };
    auto meanBytes = [&](int from, int to) {
      double sum = 0;
      for (int t = from; t <= to; ++t) sum += static_cast<double>(reqs[2 * t].bodySize + reqs[2 * t + 1].bodySize) / 2;
      return sum / (to - from + 1);
    };
    r.earlyCpu = cpuPerTurn(1, 10);
    r.lateCpu = cpuPerTurn(n - 10, n - 1);
    r.earlyBytes = meanBytes(1, 10);
    r.lateBytes = meanBytes(n - 10, n - 1);
  }
  r.wall = run.wall;
  r.cpu = run.cpu;
  r.peakMiB = static_cast<double>(run.peakKb) / 1024.0;
  r.ok = run.exitedZero && last != Clock::time_point{} && gw.requestCount() == want;
  if (r.ok) r.exitWall = std::chrono::duration<double>(run.end - last).count();
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<int> parseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, prior = 0, priorTurns = 200;
  std::vector<int> lengths = {1, 200};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--turns") lengths = parseList(argv[i + 1]);
    else if (a == "--prior") prior = std::atoi(argv[i + 1]);
    else if (a == "--prior-turns") priorTurns = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: conversation_bench [--runs N] [--turns 1,200] [--prior K] [--prior-turns P]\n");
      return 2;
    }
  }
  if (runs <= 0 || lengths.empty()) return 2;
  fakes::FakeGateway gw;
  if (!gw.start()) {
    std::fprintf(stderr, "the gateway did not start\n");
    return 1;
  }
  double load[3];
  getloadavg(load, 3);
  const double load0 = load[0];
  std::map<int, std::vector<Run>> byLength;
  for (int r = -1; r < runs; ++r) {  // one warm-up round
    for (int n : lengths) {
      Sandbox sb(gw.baseURL());
      for (int k = 0; k < prior; ++k) {
        if (!session(gw, sb, priorTurns).ok) {
          std::fprintf(stderr, "an earlier session of %d turns did not complete\n", priorTurns);
          return 1;
        }
      }
      Run run = session(gw, sb, n);
      if (!run.ok) {
        std::fprintf(stderr, "the session of %d turns did not complete (%zu of %d model requests)\n", n,
                     gw.requestCount(), 2 * n);
        return 1;
      }
      if (r >= 0) byLength[n].push_back(run);
    }
  }
  getloadavg(load, 3);
  std::printf("console conversation, runs=%d cores=%u load=%.1f->%.1f prior sessions=%d of %d turns\n", runs,
              std::thread::hardware_concurrency(), load0, load[0], prior, priorTurns);
  std::printf("%6s %10s %10s %14s %12s %12s %10s\n", "turns", "wall s", "CPU s", "CPU/turn ms", "exit wall s",
              "exit CPU s", "peak MiB");
  double exitCpu1 = 0, exitWall1 = 0;
  std::string lateLines;
  for (int n : lengths) {
    auto pick = [&](auto f) {
      std::vector<double> v;
      for (const auto& run : byLength[n]) v.push_back(f(run));
      return median(v);
    };
    const double exitCpu = pick([](const Run& x) { return x.cpu - x.cpuAtLast; });
    const double exitWall = pick([](const Run& x) { return x.exitWall; });
    if (n == lengths.front()) {
      exitCpu1 = exitCpu;
      exitWall1 = exitWall;
    }
    std::printf("%6d %10.3f %10.3f %14.2f %12.3f %12.3f %10.1f", n, pick([](const Run& x) { return x.wall; }),
                pick([](const Run& x) { return x.cpu; }),
                pick([n](const Run& x) { return x.cpuAtLast / n * 1000; }), exitWall, exitCpu,
                pick([](const Run& x) { return x.peakMiB; }));
    if (n >= 21) {
      const double early = pick([](const Run& x) { return x.earlyCpu; });
      const double late = pick([](const Run& x) { return x.lateCpu; });
      const double growth = pick([](const Run& x) { return x.earlyBytes > 0 ? x.lateBytes / x.earlyBytes : 0; });
      const double ratio = pick([](const Run& x) { return x.earlyCpu > 0 ? x.lateCpu / x.earlyCpu : 0; });
      char line[256];
      std::snprintf(line, sizeof line,
                    "%d turns: CPU per turn, turns 1-10 %.2f ms, turns %d-%d %.2f ms: late/early %.2fx (median of "
                    "runs), the request %.2fx as large; %.2fx the request's growth\n",
                    n, early * 1000, n - 10, n - 1, late * 1000, ratio, growth, growth > 0 ? ratio / growth : 0);
      lateLines += line;
    }
    if (n != lengths.front() && exitWall1 > 0) {
      std::printf("   exit wall %.2fx the %d-turn session's", exitWall / exitWall1, lengths.front());
      if (exitCpu1 > 0) std::printf(", CPU %.2fx", exitCpu / exitCpu1);
    }
    std::printf("\n");
  }
  std::printf("%s", lateLines.c_str());
  return 0;
}
