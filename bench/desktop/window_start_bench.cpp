// From process start to page-ready in the real window: starts the window check program (the
// desktop program's start-up in the WebKitGTK window) with --ready-exit and times the moment it
// reports "PAGE_READY". The yardstick, run the same way, is a bare WebKitGTK program that only
// shows a small page. Needs a display: run under xvfb-run -a -s "-screen 0 1280x800x24".
// One home folder is kept across the runs, as a user's is; the first run (cold caches) is not
// measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/process.h"

using namespace solvaren;

namespace {

// Stands for the benchmark's home folder in a program's arguments.
constexpr const char* kHomeArg = "{home}";

bool startOnce(const std::vector<std::string>& argv, const std::string& home, double* seconds) {
  util::ProcessOptions po;
  po.argv = argv;
  for (auto& a : po.argv)
    if (a == kHomeArg) a = home;
  po.extraEnv = {"HOME=" + home};
  po.timeout = std::chrono::seconds(60);
  auto readyAt = std::make_shared<std::chrono::steady_clock::time_point>();
  std::string seen;
  po.onOutput = [&, readyAt](std::string_view piece) {
    seen += piece;
    if (*readyAt == std::chrono::steady_clock::time_point{} && seen.find("PAGE_READY") != std::string::npos)
      *readyAt = std::chrono::steady_clock::now();
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = util::runProcess(util::Context::background(), po);
  if (!r || r->exitCode != 0 || *readyAt == std::chrono::steady_clock::time_point{}) return false;
  *seconds = std::chrono::duration<double>(*readyAt - t0).count();
  return true;
}

void runStarts(benchmark::State& state, const std::vector<std::string>& argv) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run -a -s \"-screen 0 1280x800x24\"");
    return;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "solvaren-window-bench-XXXXXX").string();
  std::string home = ::mkdtemp(tmpl.data());
  double warm = 0;
  if (!startOnce(argv, home, &warm)) {
    state.SkipWithError("the window did not report PAGE_READY");
    return;
  }
  for (auto _ : state) {
    double s = 0;
    if (!startOnce(argv, home, &s)) {
      state.SkipWithError("the window did not report PAGE_READY");
      break;
    }
    state.SetIterationTime(s);
  }
  std::filesystem::remove_all(home);
}

void BM_WindowStartToPageReady(benchmark::State& state) {
  runStarts(state, {SOLVAREN_WINDOW_CHECK, "--ready-exit", "--home", kHomeArg});
}

void BM_BareWebKitStartToLoad(benchmark::State& state) { runStarts(state, {SOLVAREN_BARE_WEBKIT}); }

}  // namespace

BENCHMARK(BM_BareWebKitStartToLoad)->Iterations(1)->Repetitions(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
BENCHMARK(BM_WindowStartToPageReady)->Iterations(1)->Repetitions(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
