// Shell figures: the safety analysis on a typical command, and the cost Execute adds to starting
// and reaping a trivial program compared with a bare posix_spawn of the same program.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tools/bash/bash_security.h"
#include "tools/shell/execute_tool.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace {

using namespace solvaren;

// About 200 characters of an everyday command line: a pipeline, chaining, quoting, flags.
const std::string kTypical =
    "git log --oneline --graph --decorate -n 50 -- src/tools | grep -v \"Merge branch\" | head -40 && "
    "npm run build --if-present -- --mode production && git diff --stat HEAD~3 HEAD -- 'src/**/*.cpp'";

void BM_ValidateBashCommand(benchmark::State& state) {
  if (!tools::bash::ValidateBashCommand(kTypical).ok) {
    state.SkipWithError("the typical command must pass the analysis");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tools::bash::ValidateBashCommand(kTypical));
  state.counters["chars"] = static_cast<double>(kTypical.size());
}
BENCHMARK(BM_ValidateBashCommand)->Unit(benchmark::kMicrosecond);

// The grammar's own parse of the same text, the floor under the analysis.
void BM_GrammarParseOnly(benchmark::State& state) {
  TSParser* p = ts_parser_new();
  ts_parser_set_language(p, tree_sitter_bash());
  const std::string text = kTypical + "\n";
  for (auto _ : state) {
    TSTree* t = ts_parser_parse_string(p, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    ts_tree_delete(t);
  }
  ts_parser_delete(p);
}
BENCHMARK(BM_GrammarParseOnly)->Unit(benchmark::kMicrosecond);

void BM_IsCommandReadOnly(benchmark::State& state) {
  const std::string cmd = "git status --short && ls -la src | grep tools | wc -l";
  for (auto _ : state) benchmark::DoNotOptimize(tools::bash::IsCommandReadOnly(cmd));
}
BENCHMARK(BM_IsCommandReadOnly)->Unit(benchmark::kMicrosecond);

constexpr const char* kTrivial = "/bin/true";

// The yardstick: the same program started the cheapest way the C library offers, and reaped.
double spawnOnce() {
  auto t0 = std::chrono::steady_clock::now();
  char* const argv[] = {const_cast<char*>(kTrivial), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, kTrivial, nullptr, nullptr, argv, environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

double executeOnce(tools::shell::SmartExecuteTool& tool, const util::Json& params) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = tool.Execute(util::Context::background(), params);
  benchmark::DoNotOptimize(r);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Both ways, alternately in the same iterations so machine load affects them alike; the
// counters give the mean of each and Execute's added cost.
void BM_ExecuteVsPosixSpawn(benchmark::State& state) {
  tools::shell::SmartExecuteTool tool;
  const util::Json params = {{"program", kTrivial}};
  double sp = 0, ex = 0;
  int64_t n = 0;
  for (auto _ : state) {
    sp += spawnOnce();
    ex += executeOnce(tool, params);
    ++n;
  }
  state.counters["posix_spawn_us"] = sp / static_cast<double>(n);
  state.counters["execute_us"] = ex / static_cast<double>(n);
  state.counters["added_us"] = (ex - sp) / static_cast<double>(n);
}
BENCHMARK(BM_ExecuteVsPosixSpawn)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
