/*
 * Turns a query into a list of results by one of two routes: a JSON request to the gateway, or a
 * scrape of the public results page. Both fill the same SearchResponse, which FormatForLLM can
 * render as text. The service picks the route from its mode and, outside the two fixed modes, asks
 * the gateway first and the page after an error. Failures travel as util::Result values, so a
 * route that fails can hand over to the other.
 */
#include "tools/web/search_service.h"

#include <cstdlib>

#include <fmt/format.h>

#include "tools/web/html_text.h"
#include "util/gofmt.h"
#include "util/http.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::web {

namespace {

// Each limit covers one route, counted from the start of that route's own call, so a search that
// falls back can take about 20 + 15 = 35 seconds unless the caller's context ends sooner.
constexpr auto kGatewayTimeout = std::chrono::seconds(20);
constexpr auto kResultsPageTimeout = std::chrono::seconds(15);
constexpr size_t kSnippetBytes = 300;
constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; Solvaren/1.0)";

// Matched as exact text, quotes included, so an element that carries a second class is passed
// over.
constexpr std::string_view kTitleLinkMarker = "class=\"result__a\"";
constexpr std::string_view kLinkMarker = "href=\"";
constexpr std::string_view kSnippetMarker = "class=\"result__snippet\"";

// "host//" becomes "host", so the path added later brings the only slash between them. Text made
// of slashes alone becomes empty.
std::string withoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Ends a derived context on every way out of a call.
struct CancelOnExit {
  // Must hold a function: calling an empty one throws, and an exception leaving the destructor
  // ends the process.
  std::function<void()> cancel;
  ~CancelOnExit() { cancel(); }
};

// The text of a JSON member, "" when it is missing or not a text.
std::string textOf(const util::Json& j, std::string_view key) { return util::jsonStringOr(j, key, ""); }

}  // namespace

std::string quotedBody(std::string_view body) {
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  std::string_view head = util::cutBytes(body, kQuotedBodyBytes);
  // Counts from the bytes really kept, since the cut may fall short of the limit. With 4096 kept,
  // a body of 5000 bytes ends in "[... 904 more bytes]".
  return fmt::format("{}[... {} more bytes]", head, body.size() - head.size());
}

std::string FormatForLLM(const SearchResponse& response) {
  std::string out = fmt::format("Web search results for: {}\n\n", response.Query);
  if (!response.Summary.empty()) out += "=== SUMMARY ===\n" + response.Summary + "\n\n";
  out += "=== RESULTS ===\n\n";
  int n = 0;
  for (const auto& r : response.Results) {
    out += fmt::format("{}. {}\n   {}\n", ++n, r.Title, r.URL);
    if (!r.Snippet.empty()) out += fmt::format("   {}\n", r.Snippet);
    out += "\n";
  }
  if (response.Results.empty()) out += "No results found.\n";
  return out;
}

GatewaySearchBackend::GatewaySearchBackend(std::string endpoint, std::string apiKey)
    : endpoint_(std::move(endpoint)), apiKey_(std::move(apiKey)) {}

util::Result<SearchResponse> GatewaySearchBackend::Search(const util::Context& ctx, const std::string& query,
                                                          int wanted) const {
  // Checked before anything is sent; in the automatic mode this error is what moves a search
  // without a key to the results page. The message tells only whether a key is set, because the
  // service writes it to the log.
  if (endpoint_.empty() || apiKey_.empty())
    return util::fail(fmt::format("gateway not configured (endpoint={}, apiKey set={})", util::quote(endpoint_),
                                  apiKey_.empty() ? "false" : "true"));
  auto [call, cancel] = util::Context::withTimeout(ctx, kGatewayTimeout);
  // Declared before the request and the response, so it is destroyed after them and the context is
  // cancelled once the response has been released.
  CancelOnExit cancelAtEnd{cancel};

  util::HttpRequest req;
  req.method = "POST";
  // The key travels only over https to another machine, and follows no redirect elsewhere
  // (the toolkit's rule for a request that carries credentials).
  req.url = withoutTrailingSlashes(util::secureEndpoint(endpoint_)) + "/v1/search";
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", apiKey_}};
  req.body = util::dumpJsonHtmlSafe(util::Json{{"max_results", wanted}, {"query", query}});
  auto opened = util::httpOpen(call, req);
  if (!opened) return util::fail("gateway request failed: " + opened.error().message);
  // Read before the status is checked, so that an error can quote the body. An answer over the
  // bound therefore fails as a read error, whatever its status.
  auto body = (*opened)->readAll(call, kSearchAnswerBound);
  if (!body) return util::fail(body.error());
  if ((*opened)->status() != 200)
    return util::fail(fmt::format("gateway HTTP {}: {}", (*opened)->status(), quotedBody(*body)));

  auto parsed = util::parseJson(*body);
  if (!parsed) return util::fail("gateway parse error: " + parsed.error().message);
  if (!parsed->is_object()) return util::fail("gateway parse error: the answer is not a JSON object");
  SearchResponse out;
  out.Query = query;
  out.Summary = textOf(*parsed, "answer");
  out.Provider = "gateway";
  // A missing "results", or one that is not an array, gives an empty list and still counts as
  // success, so it does not set off the fallback.
  if (auto it = parsed->find("results"); it != parsed->end() && it->is_array()) {
    for (const auto& r : *it) {
      SearchResult res{textOf(r, "title"), textOf(r, "url"), textOf(r, "snippet")};
      if (res.Snippet.empty()) res.Snippet = textOf(r, "content");
      // A text of 300 bytes stays whole; one of 301 is cut to at most 300 and then gets the three
      // dots, so up to 303 bytes are stored.
      if (res.Snippet.size() > kSnippetBytes) res.Snippet = std::string(util::cutBytes(res.Snippet, kSnippetBytes)) + "...";
      out.Results.push_back(std::move(res));
    }
  }
  return out;
}

DDGSearchBackend::DDGSearchBackend(std::string base) : base_(withoutTrailingSlashes(base)) {}

util::Result<SearchResponse> DDGSearchBackend::Search(const util::Context& ctx, const std::string& query,
                                                      int wanted) const {
  auto [call, cancel] = util::Context::withTimeout(ctx, kResultsPageTimeout);
  CancelOnExit cancelAtEnd{cancel};

  util::HttpRequest req;
  req.url = base_ + "/html/?q=" + util::urlQueryEscape(query);
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  auto opened = util::httpOpen(call, req);
  if (!opened) return util::fail("duckduckgo request failed: " + opened.error().message);
  // The status is not looked at: a page without results reads as no results.
  auto page = (*opened)->readAtMost(call, kSearchAnswerBound);
  if (!page) return util::fail(page.error());
  SearchResponse out;
  out.Query = query;
  // The page may end in the middle of a result. The parser drops that last one if its link or
  // title is incomplete, and keeps it without a snippet if only the snippet is cut off.
  out.Results = parseDDGResults(*page, wanted);
  out.Provider = "duckduckgo";
  return out;
}

WebSearchService::WebSearchService(std::string mode, std::string endpoint, std::string apiKey,
                                   std::string resultsPageBase)
    : mode_(std::move(mode)), gateway_(std::move(endpoint), std::move(apiKey)), fallback_(std::move(resultsPageBase)) {}

util::Result<SearchResponse> WebSearchService::Search(const util::Context& ctx, const std::string& query,
                                                      int wanted) const {
  // The mode is compared exactly, case included; any other spelling takes the automatic route
  // below.
  if (mode_ == "direct") return fallback_.Search(ctx, query, wanted);
  if (mode_ == "gateway") return gateway_.Search(ctx, query, wanted);
  auto answer = gateway_.Search(ctx, query, wanted);
  // An empty list is an answer too and is returned as it is. After an error the caller sees only
  // what the results page gives; the gateway's message goes to the log.
  if (answer) return answer;
  util::logf("[web-search] gateway failed ({}), falling back to DuckDuckGo", answer.error().message);
  return fallback_.Search(ctx, query, wanted);
}

std::shared_ptr<const WebSearchService> NewWebSearchService(const std::string& endpoint, const std::string& apiKey,
                                                            const std::string& resultsPageBase) {
  const char* env = std::getenv("WEB_SEARCH_MODE");
  std::string mode = env != nullptr && *env != '\0' ? env : "auto";
  return std::make_shared<const WebSearchService>(std::move(mode), endpoint, apiKey, resultsPageBase);
}

std::vector<SearchResult> parseDDGResults(std::string_view page, int wanted) {
  std::vector<SearchResult> out;
  if (wanted <= 0) return out;
  // The pieces after each title-link marker; what comes before the first one is passed over.
  std::vector<std::string_view> pieces;
  size_t at = page.find(kTitleLinkMarker);
  while (at != std::string_view::npos) {
    size_t start = at + kTitleLinkMarker.size();
    size_t next = page.find(kTitleLinkMarker, start);
    // Each piece stops at the next marker, so a result without a snippet cannot pick up its
    // neighbour's. The pieces are views into page and are used only within this call.
    pieces.push_back(page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    at = next;
  }
  for (std::string_view piece : pieces) {
    // Counts the results kept, not the pieces seen, so a skipped piece does not use up a place.
    if (static_cast<int>(out.size()) >= wanted) break;
    // The search starts behind the class attribute, so the address must follow it. In a piece that
    // begins with a space and href="u", link is 1, urlStart 7 and urlEnd 8, which gives "u".
    size_t link = piece.find(kLinkMarker);
    if (link == std::string_view::npos) continue;
    size_t urlStart = link + kLinkMarker.size();
    size_t urlEnd = piece.find('"', urlStart);
    if (urlEnd == std::string_view::npos) continue;
    SearchResult r;
    r.URL = std::string(piece.substr(urlStart, urlEnd - urlStart));

    // The closing tag must lie behind the address, or the unsigned length below would wrap around.
    if (size_t close = piece.find("</a>"); close != std::string_view::npos && close > urlEnd) {
      std::string title = util::replaceAll(piece.substr(urlEnd + 1, close - urlEnd - 1), ">", "");
      r.Title = std::string(util::trimSpace(stripTags(title)));
    }

    if (size_t marker = piece.find(kSnippetMarker); marker != std::string_view::npos && marker > 0) {
      std::string_view rest = piece.substr(marker);
      size_t closing = rest.find("</");
      size_t gt = rest.find('>');
      // The opening tag has to end before the closing one starts, which keeps the length from
      // wrapping. With the 23-byte marker followed by ">Fast" and a closing tag, gt is 23 and
      // closing 28, so 4 bytes from 24 on are taken.
      if (closing != std::string_view::npos && closing > 0 && gt != std::string_view::npos && gt > 0 &&
          gt < closing) {
        r.Snippet = std::string(util::trimSpace(stripTags(rest.substr(gt + 1, closing - gt - 1))));
      }
    }

    // A snippet is optional, but a result without an address or a title is dropped.
    if (r.URL.empty() || r.Title.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace solvaren::tools::web
