/*
 * Turns the requested seconds into a wait on the tool's clock that the call's context can cut
 * short.
 */
#include "tools/sleep/sleep_tool.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace solvaren::tools::sleep_tool {

namespace {

constexpr double kDefaultSeconds = 10;
constexpr double kMaxSeconds = 300;

}  // namespace

// A null clock falls back to the real one.
SleepTool::SleepTool(std::shared_ptr<util::Clock> clk)
    : BasicTool("Sleep"), clock(clk ? std::move(clk) : util::Clock::real()) {}

util::Result<Result> SleepTool::Execute(const util::Context& ctx, const Params& params) {
  // Without a number 10 is used; -5 becomes 0 and 1000 becomes 300.
  const double seconds = std::clamp(paramNumber(params, "seconds").value_or(kDefaultSeconds), 0.0, kMaxSeconds);
  const util::Duration wait(static_cast<int64_t>(seconds * 1e9));  // whole nanoseconds, cut
  if (!clock->sleep(ctx, wait)) return Result::failure("sleep cancelled");
  return Result::ok(fmt::format("Slept for {:.1f} seconds.", seconds));
}

}  // namespace solvaren::tools::sleep_tool
