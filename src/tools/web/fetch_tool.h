// WebFetch: one web address as plain text for the model. An HTML page becomes its visible text
// (from the element a selector names, when one is given); anything else is returned as it is;
// the result is cut to a length limit. At most 1 MiB of a body is read and at most four
// redirects are followed, over http and https only. An unexpected fault while the call runs
// ends it with a failed result (and a line with the call stack on standard error).
#pragma once

#include "tools/basic_tool.h"

namespace solvaren::tools::web {

inline constexpr size_t kFetchBodyBound = 1u << 20;

class WebFetchTool final : public BasicTool {
 public:
  WebFetchTool();
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;

 private:
  util::Result<Result> fetch(const util::Context& ctx, const Params& params);
};

}  // namespace solvaren::tools::web
