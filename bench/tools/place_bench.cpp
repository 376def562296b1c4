// Judging a path: util::resolvePlace over paths of growing length, each element one look-up
// relative to the folder before it, so the time per element stays the same as paths grow.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/place.h"

namespace {

using namespace solvaren;

// "./" n times, then "x": n elements that resolve to the working folder, and a last one.
void BM_ResolveDotElements(benchmark::State& state) {
  std::string path;
  for (int64_t i = 0; i < state.range(0); ++i) path += "./";
  path += "x";
  for (auto _ : state) benchmark::DoNotOptimize(util::resolvePlace(path, "/tmp", util::FinalLink::Follow));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResolveDotElements)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

// n real folders, one inside the other ("d/d/…/d"), made once below /tmp.
void BM_ResolveNestedFolders(benchmark::State& state) {
  const std::string root = "/tmp/solvaren-place-bench";
  std::string path = root;
  for (int64_t i = 0; i < state.range(0); ++i) path += "/d";
  std::error_code ec;
  // mkdir -p makes each folder from the one before (std::filesystem gives up on deep paths).
  if (std::system(("mkdir -p '" + path + "'").c_str()) != 0) {
    state.SkipWithError("mkdir -p failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(util::resolvePlace(path, "/", util::FinalLink::Follow));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ResolveNestedFolders)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
