// Web search: the gateway's search path (results and an optional summary answer, for the
// user's key) and DuckDuckGo's public HTML results page (no key), and the service that chooses
// between them by WEB_SEARCH_MODE. Built once and only read afterwards, so searches run side by
// side without a lock; each uses its own deadline and request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace solvaren::tools::web {

// Where the public results page is served; requests go to "<base>/html/".
inline constexpr std::string_view kResultsPageBase = "https://html.duckduckgo.com";
// The longest gateway answer and results page read; a longer answer is an error, a longer
// page is read up to this bound.
inline constexpr size_t kSearchAnswerBound = 4u << 20;
// How much of an answer's body an error message quotes.
inline constexpr size_t kQuotedBodyBytes = 4096;

struct SearchResult {
  std::string Title;
  std::string URL;
  std::string Snippet;
};

struct SearchResponse {
  std::string Query;
  std::vector<SearchResult> Results;
  std::string Summary;  // empty when the back end gave none
  std::string Provider;  // "gateway" or "duckduckgo"
};

// "Web search results for: …", an optional summary section, then the numbered results.
std::string FormatForLLM(const SearchResponse& response);

class SearchBackend {
 public:
  virtual ~SearchBackend() = default;
  virtual util::Result<SearchResponse> Search(const util::Context& ctx, const std::string& query, int wanted) const = 0;
  virtual std::string Name() const = 0;
};

// POST <endpoint>/v1/search with X-API-Key: {"max_results":N,"query":"…"}.
class GatewaySearchBackend final : public SearchBackend {
 public:
  GatewaySearchBackend(std::string endpoint, std::string apiKey);
  util::Result<SearchResponse> Search(const util::Context& ctx, const std::string& query, int wanted) const override;
  std::string Name() const override { return "gateway"; }

 private:
  std::string endpoint_;
  std::string apiKey_;
};

// GET <base>/html/?q=… and the results picked out of the page; never sends a key.
class DDGSearchBackend final : public SearchBackend {
 public:
  explicit DDGSearchBackend(std::string base = std::string(kResultsPageBase));
  util::Result<SearchResponse> Search(const util::Context& ctx, const std::string& query, int wanted) const override;
  std::string Name() const override { return "duckduckgo"; }

 private:
  std::string base_;
};

// "direct": the results page only; "gateway": the gateway only; anything else ("auto"): the
// gateway, and the results page when it fails.
class WebSearchService {
 public:
  WebSearchService(std::string mode, std::string endpoint, std::string apiKey,
                   std::string resultsPageBase = std::string(kResultsPageBase));
  util::Result<SearchResponse> Search(const util::Context& ctx, const std::string& query, int wanted) const;
  const std::string& mode() const { return mode_; }

 private:
  std::string mode_;
  GatewaySearchBackend gateway_;
  DDGSearchBackend fallback_;
};

// Reads WEB_SEARCH_MODE now (empty or unset: "auto").
std::shared_ptr<const WebSearchService> NewWebSearchService(const std::string& endpoint, const std::string& apiKey,
                                                            const std::string& resultsPageBase =
                                                                std::string(kResultsPageBase));

// The results of a results page, at most `wanted`, in page order.
std::vector<SearchResult> parseDDGResults(std::string_view page, int wanted);

// At most kQuotedBodyBytes of a body for an error message, with a marker when cut.
std::string quotedBody(std::string_view body);

}  // namespace solvaren::tools::web
