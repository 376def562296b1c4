/*
 * Tests the web search tool against two loopback servers, a gateway that answers JSON and a
 * results page that answers HTML. The fixture starts both; a test queues gateway answers, builds a
 * tool in a chosen mode, runs a query and then checks the output and the requests each server
 * recorded. The mode decides whether the gateway, the page, or the gateway with the page as
 * fallback is used. Queued answers are used up in order, so they must be pushed before the calls
 * that need them. The page parser is also tested alone, without a server.
 */
#include <gtest/gtest.h>

#include "fakes/gateway/fake_gateway.h"
#include "tools/file_test_support.h"
#include "tools/loopback_site.h"
#include "tools/web/search_service.h"
#include "tools/web/search_tool.h"
#include "util/log.h"

namespace solvaren::tools::web {
namespace {

using testing::EnvVar;
using testing::LoopbackSite;
using util::Json;

// A results page with the markers the parser looks for: a result with a bold word in its snippet
// and "&amp;" in its title, one with an empty title, one whose link never closes, and a last
// plain one.
const char* const kResultsPage = R"(<html><head><title>q at DuckDuckGo</title></head><body>
<div class="result"><h2><a rel="nofollow" class="result__a" href="https://a.example/one">Fish &amp; chips</a></h2>
<a class="result__snippet" href="https://a.example/one">The <b>best</b> in town</a></div>
<div class="result"><h2><a rel="nofollow" class="result__a" href="https://b.example/empty">  </a></h2>
<a class="result__snippet" href="https://b.example/empty">Nothing to call it</a></div>
<div class="result"><h2><a rel="nofollow" class="result__a" href="https://c.example/open">Never closed
<div class="result"><h2><a rel="nofollow" class="result__a" href="https://d.example/last">Last one</a></h2>
<a class="result__snippet" href="https://d.example/last">Plain words</a></div>
</body></html>)";

// What the page above must turn into. The result with a blank title and the one whose link never
// closes are skipped, and numbering runs over the kept ones, so the fourth block becomes number 2.
// Tags are removed from the snippet, but "&amp;" stays as written.
const char* const kPageResults =
    "Web search results for: q\n\n=== RESULTS ===\n\n"
    "1. Fish &amp; chips\n   https://a.example/one\n   The best\n\n"
    "2. Last one\n   https://d.example/last\n   Plain words\n\n";

// The results page stand-in, and the gateway stand-in with the key "K".
class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page.get("/html/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kResultsPage, "text/html"); });
    page.start();
    // The script holds only the key and no answers; each test queues what it needs through
    // answer().
    fakes::GatewayScript script;
    script.apiKey = "K";
    gateway = std::make_unique<fakes::FakeGateway>(script);
    ASSERT_TRUE(gateway->start());
  }

  // Queues one gateway answer. The path is stamped on here so that tests describe only the status
  // and the content.
  void answer(Json response) {
    response["path"] = "/api/v1/search";
    gateway->push(std::move(response));
  }
  static Json gatewayResults() {
    return {{"json", {{"answer", "A"}, {"results", {{{"title", "T"}, {"url", "U"}, {"snippet", "S"}, {"content", "C"}}}}}}};
  }

  // A tool with the gateway's service, its mode as given.
  std::unique_ptr<WebSearchTool> toolIn(const char* mode, std::string endpoint = "") {
    // The variable is set before the tool is constructed and the guard is destroyed on return,
    // before any search runs. The mode therefore has to be taken up while the tool is being built
    // and given its service. A null mode stands for an unset variable.
    EnvVar env("WEB_SEARCH_MODE", mode);
    auto tool = std::make_unique<WebSearchTool>(page.base());
    tool->SetSearchService(endpoint.empty() ? gateway->baseURL() : endpoint, "K");
    return tool;
  }

  size_t pageHits() const { return page.hits().size(); }

  LoopbackSite page;
  std::unique_ptr<fakes::FakeGateway> gateway;
};

TEST_F(WebSearchTest, GatewayAnswerWithSummaryAndTheExactRequest) {
  answer(gatewayResults());
  // The three extra slashes must be trimmed from the endpoint, or the recorded path below would
  // not be exactly /api/v1/search.
  auto tool = toolIn(nullptr, gateway->baseURL() + "///");
  auto r = testing::runOk(*tool, {{"query", "q"}});
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Output, "Web search results for: q\n\n=== SUMMARY ===\nA\n\n=== RESULTS ===\n\n1. T\n   U\n   S\n\n");
  auto reqs = gateway->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/search");
  EXPECT_EQ(reqs[0].header("X-API-Key"), "K");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // No max_results was given, so the default of 8 is sent. The body is compared as text, with its
  // names in alphabetical order.
  EXPECT_EQ(reqs[0].body, R"({"max_results":8,"query":"q"})");
  EXPECT_EQ(pageHits(), 0u);
}

TEST_F(WebSearchTest, LongContentStandsInForAnEmptySnippet) {
  std::string content(1000, 'c');
  answer({{"json", {{"results", {{{"title", "T"}, {"url", "U"}, {"snippet", ""}, {"content", content}}}}}}});
  // A multi-byte character across the cut is left out whole.
  answer({{"json", {{"results", {{{"title", "T"}, {"url", "U"}, {"snippet", std::string(299, 's') + "é tail"}}}}}}});
  auto tool = toolIn("gateway");
  // The empty snippet gives way to the content, whose 1000 bytes are cut to 300 and marked with
  // "...".
  EXPECT_EQ(testing::runOk(*tool, {{"query", "q"}}).Output,
            "Web search results for: q\n\n=== RESULTS ===\n\n1. T\n   U\n   " + std::string(300, 'c') + "...\n\n");
  // The two bytes of "é" are numbers 300 and 301, so a cut at 300 would split it. The text ends
  // after the 299 bytes before it instead.
  EXPECT_EQ(testing::runOk(*tool, {{"query", "q"}}).Output,
            "Web search results for: q\n\n=== RESULTS ===\n\n1. T\n   U\n   " + std::string(299, 's') + "...\n\n");
}

TEST_F(WebSearchTest, ModesChooseTheBackEnd) {
  struct Row {
    const char* mode;
    bool gatewayFails;
    bool success;
    std::string output;  // or the error
    size_t gatewayHits;
    size_t pageHits;
    bool fallbackLogged;
  };
  const std::string gatewayOut =
      "Web search results for: q\n\n=== SUMMARY ===\nA\n\n=== RESULTS ===\n\n1. T\n   U\n   S\n\n";
  // Modes are matched by exact case: "Direct" is not "direct" and behaves like "auto", asking the
  // gateway first and the page only when that fails. "gateway" never falls back and returns the
  // error itself, and "direct" leaves the gateway alone even though it would have answered.
  const std::vector<Row> rows = {
      {nullptr, false, true, gatewayOut, 1, 0, false},
      {"auto", true, true, kPageResults, 1, 1, true},
      {"Direct", true, true, kPageResults, 1, 1, true},
      {"Direct", false, true, gatewayOut, 1, 0, false},
      {"gateway", true, false, "gateway HTTP 500: boom", 1, 0, false},
      {"direct", false, true, kPageResults, 0, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode ? row.mode : "(unset)");
    // Each row starts with an empty queue, because a row that never asks the gateway leaves its
    // answer unused and the next row would otherwise receive it.
    gateway->setScript({"K", {}, std::nullopt});
    gateway->clearRequests();
    answer(row.gatewayFails ? Json{{"status", 500}, {"body", "boom"}} : gatewayResults());
    // Page hits add up over the rows, so each row is judged by the difference.
    size_t before = pageHits();
    auto tool = toolIn(row.mode);
    util::LogCapture log;
    auto r = testing::runOk(*tool, {{"query", "q"}});
    EXPECT_EQ(r.Success, row.success);
    EXPECT_EQ(row.success ? r.Output : r.Error, row.output);
    EXPECT_EQ(gateway->requestCount(), row.gatewayHits);
    EXPECT_EQ(pageHits() - before, row.pageHits);
    EXPECT_EQ(log.contains("[web-search] gateway failed (gateway HTTP 500: boom), falling back to DuckDuckGo"),
              row.fallbackLogged)
        << log.text();
  }
}

TEST_F(WebSearchTest, WithoutAServiceOnlyThePageIsAskedAndNoKeyTravels) {
  WebSearchTool tool(page.base());
  auto r = testing::runOk(tool, {{"query", "fish & chips near me"}, {"max_results", 5}});
  // The prefix "Web search results for: " is 24 characters long, so index 24 is the single "q"
  // that the longer query replaces. Both page results fit within the limit of 5.
  EXPECT_EQ(r.Output, std::string(kPageResults).replace(24, 1, "fish & chips near me"));
  auto hits = page.hits();
  ASSERT_EQ(hits.size(), 1u);
  const auto& hit = hits[0];
  // The raw target shows the encoding, with spaces as "+" and "&" as "%26". An unescaped "&" would
  // end the value after "fish ", which the checks on the decoded query would also catch.
  EXPECT_EQ(hit.target, "/html/?q=fish+%26+chips+near+me");
  EXPECT_EQ(hit.query.count("q"), 1u);
  EXPECT_EQ(hit.query.find("q")->second, "fish & chips near me");
  EXPECT_EQ(hit.headers.count("X-API-Key"), 0u);
  EXPECT_EQ(hit.headers.find("User-Agent")->second, "Mozilla/5.0 (compatible; Solvaren/1.0)");
  EXPECT_EQ(gateway->requestCount(), 0u);
  // With a service in direct mode the key stays home as well.
  auto direct = toolIn("direct");
  testing::runOk(*direct, {{"query", "q"}});
  for (const auto& h : page.hits()) EXPECT_EQ(h.headers.count("X-API-Key"), 0u);
  EXPECT_EQ(gateway->requestCount(), 0u);
}

TEST_F(WebSearchTest, MaxResultsIsAPositiveNumberCutToAnInteger) {
  struct Row {
    Json value;  // null: absent
    int asked;
  };
  // The sign is tested before the fraction is cut off. So 0.5 counts as positive and is sent as 0,
  // while 0 and -1 are replaced by the default of 8. A string is not read as a number: "3" gives 8
  // as well.
  for (const Row& row : std::vector<Row>{{2.7, 2}, {0.5, 0}, {0, 8}, {-1, 8}, {nullptr, 8}, {"3", 8}, {3, 3}}) {
    SCOPED_TRACE(row.value.dump());
    gateway->clearRequests();
    answer(gatewayResults());
    auto tool = toolIn("gateway");
    Json params = {{"query", "q"}};
    if (!row.value.is_null()) params["max_results"] = row.value;
    testing::runOk(*tool, params);
    // Exactly one request per row, which also makes index 0 below the right one to read.
    ASSERT_EQ(gateway->requestCount(), 1u);
    EXPECT_EQ(gateway->requests()[0].json()["max_results"], row.asked);
  }
  // The page gives at most the number wanted; none for 0.
  WebSearchTool direct(page.base());
  // 0.5 is cut to 0 here too, and an empty result list is still a successful answer with its own
  // wording.
  EXPECT_EQ(testing::runOk(direct, {{"query", "q"}, {"max_results", 0.5}}).Output,
            "Web search results for: q\n\n=== RESULTS ===\n\nNo results found.\n");
  // 2.7 is cut to 2, which is just the number of whole results on the page.
  EXPECT_EQ(testing::runOk(direct, {{"query", "q"}, {"max_results", 2.7}}).Output, kPageResults);
  EXPECT_EQ(testing::runOk(direct, {{"query", "q"}, {"max_results", 1}}).Output,
            "Web search results for: q\n\n=== RESULTS ===\n\n1. Fish &amp; chips\n   https://a.example/one\n   The "
            "best\n\n");
}

TEST_F(WebSearchTest, FailuresNameTheirCause) {
  // An address where nothing listens, so connecting fails at once and no server is needed.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  {
    // An endpoint that already ends in /api must yield /api/v1/search, with that segment present
    // only once.
    auto tool = toolIn("gateway", closed + "/api");
    auto r = testing::runOk(*tool, {{"query", "q"}});
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(r.Error.starts_with("gateway request failed: Post \"" + closed + "/api/v1/search\": connect: "
                                    "connection refused"))
        << r.Error;
  }
  {
    // In gateway mode a missing endpoint or key is an error, although the page could have
    // answered. The message quotes the endpoint but says only whether a key is set, so the key
    // itself does not reach the model.
    EnvVar env("WEB_SEARCH_MODE", "gateway");
    WebSearchTool tool(page.base());
    tool.SetSearchService("", "K");
    EXPECT_EQ(testing::runOk(tool, {{"query", "q"}}).Error,
              "gateway not configured (endpoint=\"\", apiKey set=true)");
    tool.SetSearchService(gateway->baseURL(), "");
    EXPECT_EQ(testing::runOk(tool, {{"query", "q"}}).Error,
              "gateway not configured (endpoint=\"" + gateway->baseURL() + "\", apiKey set=false)");
  }
  {
    // Without a service the page is the only back end, so its connection error is what the caller
    // sees.
    WebSearchTool tool(closed);
    auto r = testing::runOk(tool, {{"query", "q"}});
    EXPECT_TRUE(r.Error.starts_with("duckduckgo request failed: Get \"" + closed + "/html/?q=q\": connect: "))
        << r.Error;
  }
  {
    // An answer that is not JSON, one too long to read, and an error body quoted only in part.
    answer({{"body", "not json"}, {"content_type", "application/json"}});
    // One byte over the bound is enough to be refused, before any parsing is tried.
    answer({{"body", std::string(kSearchAnswerBound + 1, ' ')}});
    answer({{"status", 502}, {"body", std::string(10000, 'e')}});
    auto tool = toolIn("gateway");
    EXPECT_TRUE(testing::runOk(*tool, {{"query", "q"}}).Error.starts_with("gateway parse error: invalid JSON at byte"));
    EXPECT_EQ(testing::runOk(*tool, {{"query", "q"}}).Error, "http: response body too large");
    // The first 4096 bytes of the error body are quoted and the rest is counted: 10000 - 4096 =
    // 5904.
    EXPECT_EQ(testing::runOk(*tool, {{"query", "q"}}).Error,
              "gateway HTTP 502: " + std::string(4096, 'e') + "[... 5904 more bytes]");
  }
}

TEST_F(WebSearchTest, TheKeyFollowsNoRedirectToAnotherHost) {
  LoopbackSite elsewhere;
  elsewhere.post("/sink", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  elsewhere.start();
  LoopbackSite movedGateway;
  const std::string target = "http://localhost:" + elsewhere.base().substr(elsewhere.base().rfind(':') + 1) + "/sink";
  movedGateway.post("/api/v1/search", [&](const httplib::Request&, httplib::Response& res) {
    // 307 asks the client to repeat the same POST, body included, at the new address, so following
    // it would carry the request on to the other host.
    res.status = 307;
    res.set_header("Location", target);
  });
  movedGateway.start();
  auto tool = toolIn("gateway", movedGateway.url("/api"));
  auto r = testing::runOk(*tool, {{"query", "q"}});
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.Error.starts_with("gateway request failed: Post \"" + movedGateway.url("/api/v1/search") +
                                  "\": redirect to http://localhost refused"))
      << r.Error;
  // The error text alone would not prove that nothing was sent; the empty list of hits on the
  // other site does.
  EXPECT_TRUE(elsewhere.hits().empty());
}

TEST_F(WebSearchTest, MissingQueryIsAnErrorValue) {
  WebSearchTool tool(page.base());
  // Null parameters, no query, an empty query and a query that is not a string all count as
  // missing. They end in an error value instead of a Result with Success false, and the page is
  // never asked.
  for (const Json& params : {Json(nullptr), Json::object(), Json{{"query", ""}}, Json{{"query", 5}}}) {
    auto r = testing::run(tool, params);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(r.error().message, "query is required");
  }
  EXPECT_EQ(pageHits(), 0u);
}

TEST(ResultsPageParser, TakesOnlyWholeResultsUpToTheNumberWanted) {
  auto all = parseDDGResults(kResultsPage, 8);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Title, "Fish &amp; chips");
  EXPECT_EQ(all[0].URL, "https://a.example/one");
  // The tags around the bold word are dropped and the words on both sides keep their spaces.
  EXPECT_EQ(all[0].Snippet, "The best");
  EXPECT_EQ(all[1].Title, "Last one");
  EXPECT_EQ(all[1].Snippet, "Plain words");
  EXPECT_EQ(parseDDGResults(kResultsPage, 1).size(), 1u);
  // A limit of zero or less gives an empty list, not an unlimited one.
  EXPECT_TRUE(parseDDGResults(kResultsPage, 0).empty());
  EXPECT_TRUE(parseDDGResults(kResultsPage, -1).empty());
  // A page without the markers, and a link whose address never closes.
  EXPECT_TRUE(parseDDGResults("<html><body>Error 403</body></html>", 8).empty());
  EXPECT_TRUE(parseDDGResults("<a class=\"result__a\" href=\"https://x.example>X</a>", 8).empty());
}

}  // namespace
}  // namespace solvaren::tools::web
