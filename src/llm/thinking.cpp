/*
 * Times steps and prints a completion line for each one that ends, unless the mode is quiet. Begin
 * and End work as a pair on one shared state: Begin stores the start time and raises the depth,
 * End lowers the depth and measures from the latest start stored. One mutex guards the mode, the
 * depth, the clock and the output.
 */
#include "llm/thinking.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "util/strings.h"

namespace solvaren::llm::thinking {

namespace {

constexpr const char* kGreen = "\033[32m";
constexpr const char* kDim = "\033[2m";
constexpr const char* kReset = "\033[0m";

using SteadyTime = std::chrono::steady_clock::time_point;

struct State {
  std::mutex lock;
  int mode = 0;
  int depth = 0;
  std::optional<SteadyTime> start;  // none until a step is begun
  std::function<void(std::string_view)> sink;
  std::function<SteadyTime()> now;
};

State& state() {
  static State s;
  return s;
}

// The caller holds s.lock, which is not recursive, so a clock set by a test must not call back
// into these functions.
SteadyTime nowLocked(State& s) { return s.now ? s.now() : std::chrono::steady_clock::now(); }

}  // namespace

void SetMode(int mode) {
  State& s = state();
  std::lock_guard lk(s.lock);
  s.mode = mode;
}

int GetMode() {
  State& s = state();
  std::lock_guard lk(s.lock);
  return s.mode;
}

void Begin() {
  State& s = state();
  std::lock_guard lk(s.lock);
  s.start = nowLocked(s);
  ++s.depth;
}

void End(std::string_view label) {
  State& s = state();
  std::lock_guard lk(s.lock);
  // Lowered before printing and in quiet mode too, so the depth stays right when the mode changes
  // midway. After two Begins the first End indents by one level and the second by none.
  if (s.depth > 0) --s.depth;
  if (s.mode == kQuiet) return;
  // Without a recorded start nothing has been measured.
  std::chrono::nanoseconds elapsed{0};
  if (s.start) elapsed = nowLocked(s) - *s.start;
  std::string line;
  if (s.mode == kCompact) {
    line = fmt::format(" {}✓{} {}({}){}\n", kGreen, kReset, kDim, formatDuration(elapsed), kReset);
  } else {
    std::string indent = util::repeat("  ", static_cast<size_t>(s.depth));
    line = fmt::format("{}{}└─{} {}✓{} {} {}({}){}\n", indent, kDim, kReset, kGreen, kReset, label, kDim,
                       formatDuration(elapsed), kReset);
  }
  // Printed under the lock so that two completion lines never interleave.
  if (s.sink) {
    s.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// The whole units are cut, not rounded: 1,999,999 ns gives "1ms", while 1,250,000 ns gives "1ms"
// as well and 2,000,000,000 ns gives "2.0s".
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n < 1000000) return fmt::format("{}μs", n / 1000);
  if (n < 1000000000) return fmt::format("{}ms", n / 1000000);
  return fmt::format("{:.1f}s", static_cast<double>(n) / 1e9);
}

void setOutputForTest(std::function<void(std::string_view)> sink) {
  State& s = state();
  std::lock_guard lk(s.lock);
  s.sink = std::move(sink);
}

void setNowForTest(std::function<SteadyTime()> now) {
  State& s = state();
  std::lock_guard lk(s.lock);
  s.now = std::move(now);
}

int depthForTest() {
  State& s = state();
  std::lock_guard lk(s.lock);
  return s.depth;
}

}  // namespace solvaren::llm::thinking
