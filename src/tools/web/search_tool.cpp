/*
 * Checks the parameters, runs the search through the current service or straight on the results
 * page, and returns the formatted list. A missing query is an error of the call, while a failed
 * search comes back as a failed tool result.
 */
#include "tools/web/search_tool.h"

#include <algorithm>
#include <limits>

namespace solvaren::tools::web {

namespace {
constexpr int kDefaultResults = 8;
}

WebSearchTool::WebSearchTool(std::string resultsPageBase)
    : BasicTool("WebSearch"), resultsPageBase_(std::move(resultsPageBase)) {}

void WebSearchTool::SetSearchService(const std::string& endpoint, const std::string& apiKey) {
  // Built before the lock is taken, so running searches wait only for the pointer swap.
  auto service = NewWebSearchService(endpoint, apiKey, resultsPageBase_);
  std::lock_guard lock(mu_);
  service_ = std::move(service);
}

util::Result<Result> WebSearchTool::Execute(const util::Context& ctx, const Params& params) {
  auto query = paramString(params, "query");
  if (!query || query->empty()) return util::fail("query is required");
  int wanted = kDefaultResults;
  if (auto n = paramNumber(params, "max_results"); n && *n > 0) {
    auto whole = paramInt(params, "max_results");
    // Capped before narrowing: 3,000,000,000 becomes 2,147,483,647 rather than a negative count,
    // for which the page parser returns nothing.
    wanted = static_cast<int>(std::min<int64_t>(*whole, std::numeric_limits<int>::max()));
  }
  std::shared_ptr<const WebSearchService> service;
  {
    std::lock_guard lock(mu_);
    // The copy keeps this service alive until the search ends, even if another replaces it
    // meanwhile.
    service = service_;
  }
  auto answer = service ? service->Search(ctx, *query, wanted) : DDGSearchBackend(resultsPageBase_).Search(ctx, *query, wanted);
  if (!answer) return Result::failure(answer.error().message);
  return Result::ok(FormatForLLM(*answer));
}

}  // namespace solvaren::tools::web
