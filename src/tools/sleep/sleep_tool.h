// Sleep: waits the requested number of seconds (default 10, kept within 0 to 300) or until the
// call is cancelled, whichever comes first. The answer names the requested time, not a measured
// one. Time passes through the tool's clock.
#pragma once

#include <memory>

#include "tools/basic_tool.h"
#include "util/clock.h"

namespace solvaren::tools::sleep_tool {

class SleepTool final : public BasicTool {
 public:
  explicit SleepTool(std::shared_ptr<util::Clock> clock = util::Clock::real());
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  const std::shared_ptr<util::Clock> clock;
};

}  // namespace solvaren::tools::sleep_tool
