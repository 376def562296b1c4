// The project snapshot of a generated 50,000-file tree: generation, the validity test, and, in
// the same run, `git ls-files | xargs stat` over the same tree as the yardstick (the snapshot
// must take at most twice as long). The tree is built once, in a temporary folder, and removed
// at exit.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "workspace/snapshot.h"
#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using namespace solvaren;

constexpr int kTop = 10, kSub = 10, kLeaf = 10, kFilesPerLeaf = 50;  // 50,000 files
constexpr const char* kExts[] = {".go", ".ts", ".py", ".md", ".json"};

struct Tree {
  std::string root;
  Tree() {
    char tmpl[] = "/tmp/solvaren-bench-ws-XXXXXX";
    root = mkdtemp(tmpl);
    for (int t = 0; t < kTop; ++t)
      for (int s = 0; s < kSub; ++s)
        for (int l = 0; l < kLeaf; ++l) {
          std::string dir = fmt::format("{}/pkg{}/mod{}/part{}", root, t, s, l);
          fs::create_directories(dir);
          for (int f = 0; f < kFilesPerLeaf; ++f)
            std::ofstream(fmt::format("{}/file{}{}", dir, f, kExts[f % 5])) << "content " << f << "\n";
        }
    std::ofstream(root + "/go.mod") << "module bench\n\ngo 1.22\n";
    std::ofstream(root + "/README.md") << "# bench\n";
    // A repository so `git ls-files` lists the same files.
    std::string cmd = fmt::format(
        "cd {} && git init -q . && git -c core.autocrlf=false add -A >/dev/null 2>&1", root);
    if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "git setup failed; the comparison is meaningless\n");
  }
  ~Tree() { fs::remove_all(root); }
};

Tree& tree() {
  static Tree t;
  return t;
}

workspace::WorkspacePtr openWorkspace() { return *workspace::New(tree().root); }

void BM_GitLsFilesXargsStat(benchmark::State& state) {
  std::string cmd = fmt::format("cd {} && git ls-files | xargs stat > /dev/null", tree().root);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("git ls-files | xargs stat failed");
  }
}

void BM_GenerateSnapshot(benchmark::State& state) {
  auto ws = openWorkspace();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = ws->GenerateSnapshot();
    if (!text) state.SkipWithError(text.error().message.c_str());
    else bytes = text->size();
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}

void BM_IsSnapshotValid(benchmark::State& state) {
  auto ws = openWorkspace();
  (void)ws->GenerateSnapshot();
  bool valid = false;
  for (auto _ : state) valid = ws->IsSnapshotValid();
  if (!valid) state.SkipWithError("a freshly generated snapshot should be valid");
}

// The two walks the validity test is made of.
void BM_DiscoverSourceRoots(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(workspace::discoverSourceRoots(tree().root, 6));
}

void BM_ComputeIndexFingerprint(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(workspace::computeIndexFingerprint(tree().root));
}

BENCHMARK(BM_GitLsFilesXargsStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GenerateSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_IsSnapshotValid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DiscoverSourceRoots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ComputeIndexFingerprint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
