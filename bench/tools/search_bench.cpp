// Glob and Grep's built-in engine inside one process, on the side-by-side benchmark's tree (made by
// bench/tools/make_tree.py; SOLVAREN_BENCH_DIR, default /tmp/solvaren-search-bench) and on
// /usr/include: the tools' own share of the whole-process figures, without the process start.
// A benchmark whose folder is missing is skipped.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "tools/search/glob_tool.h"
#include "tools/search/grep_native.h"

namespace {

using namespace solvaren;

// An unset variable and an empty one both give the default folder, and testing dir before *dir
// keeps a null pointer from being read. With SOLVAREN_BENCH_DIR=/data the result is /data/tree.
std::string benchTree() {
  const char* dir = std::getenv("SOLVAREN_BENCH_DIR");
  return std::string(dir && *dir ? dir : "/tmp/solvaren-search-bench") + "/tree";
}

// stat follows symbolic links, so a link to a folder counts as one. A failing stat gives false
// before st, which would be unset, is looked at.
bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void runGlob(benchmark::State& state, const std::string& root, const char* pattern) {
  if (!isDir(root)) {
    state.SkipWithError(("missing " + root).c_str());
    return;
  }
  tools::search::GlobTool glob;
  util::Context ctx;
  // The limit is set far above the number of files such trees hold, so that a result cap does not
  // shorten the work being timed.
  tools::Params params = {{"pattern", pattern}, {"path", root}, {"max_results", 1000000000}};
  for (auto _ : state) {
    auto res = glob.Execute(ctx, params);
    benchmark::DoNotOptimize(res);
  }
}

void runGrep(benchmark::State& state, const std::string& root, const char* pattern) {
  if (!isDir(root)) {
    state.SkipWithError(("missing " + root).c_str());
    return;
  }
  util::Context ctx;
  tools::search::grepOptions o;
  o.pattern = pattern;
  o.path = root;
  for (auto _ : state) {
    auto out = tools::search::nativeSearch(ctx, o);
    benchmark::DoNotOptimize(out);
  }
}

void BM_GlobTree(benchmark::State& state) { runGlob(state, benchTree(), "**/*.cpp"); }
void BM_GlobUsrInclude(benchmark::State& state) { runGlob(state, "/usr/include", "**/*.h"); }
// The pattern needs at least one digit after the 4: needle_42 matches, needle_4 alone does not.
void BM_GrepTree(benchmark::State& state) { runGrep(state, benchTree(), "needle_4[0-9]+"); }
void BM_GrepUsrInclude(benchmark::State& state) { runGrep(state, "/usr/include", "PTHREAD_[A-Z_]+INITIALIZER"); }

// CPU time is counted for the whole process, so work done on other threads is included, and
// wall-clock time decides how many iterations run.
BENCHMARK(BM_GlobTree)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GlobUsrInclude)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GrepTree)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_GrepUsrInclude)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
