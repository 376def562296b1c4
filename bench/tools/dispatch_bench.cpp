// Dispatching trivial tool calls through the registry: name lookup, workspace-root injection,
// the large-result check and the output limiter, with a tool that does no work of its own.
#include <benchmark/benchmark.h>

#include "tools/registry.h"

namespace {

using namespace solvaren;

class EchoTool final : public tools::Tool, public tools::ConcurrencyChecker {
 public:
  std::string Name() const override { return "Grep"; }
  std::string Description() const override { return "echo"; }
  util::Result<tools::Result> Execute(const util::Context&, const tools::Params&) override {
    return tools::Result::ok("src/main.go:12: func main() {\nsrc/util.go:3: package util\n");
  }
  bool IsConcurrencySafe(const tools::Params&) const override { return true; }
};

void BM_DispatchTrivialCalls(benchmark::State& state) {
  auto registry = tools::NewRegistry();
  registry->Register(std::make_unique<EchoTool>());
  registry->SetWorkspaceRoot("/tmp/solvaren-bench-project");
  util::Context ctx;
  constexpr int kCalls = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      tools::Params params = {{"pattern", "func"}, {"path", "src"}};
      auto res = registry->Execute(ctx, "Grep", params);
      benchmark::DoNotOptimize(res);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  // Seconds per call (printed with a unit prefix); the target is below 20 µs.
  state.counters["per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kCalls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_DispatchTrivialCalls)->Unit(benchmark::kMillisecond);

}  // namespace
