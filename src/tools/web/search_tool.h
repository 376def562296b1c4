// WebSearch: a numbered list of results for a query. Without a search service (until the
// engine hands over the gateway's address and key) it asks the public results page directly,
// and so never sends a key anywhere.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tools/basic_tool.h"
#include "tools/web/search_service.h"

namespace solvaren::tools::web {

class WebSearchTool final : public BasicTool, public SearchServiceReceiver {
 public:
  // resultsPageBase: where the public results page is served (its default is the real one).
  explicit WebSearchTool(std::string resultsPageBase = std::string(kResultsPageBase));
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
  // A new service over the gateway, its mode read from the environment now.
  void SetSearchService(const std::string& endpoint, const std::string& apiKey) override;

 private:
  std::string resultsPageBase_;
  mutable std::mutex mu_;  // guards service_ only
  std::shared_ptr<const WebSearchService> service_;
};

}  // namespace solvaren::tools::web
