/*
 * Hands the sink two web tools, each described by one literal holding its accepted names,
 * parameters, traits and schema offer. Both are declared concurrent, read-only and deferred, and
 * they share a single network classification.
 */
#include "tools/web/register.h"

#include "tools/tool_spec.h"
#include "tools/web/fetch_tool.h"
#include "tools/web/search_tool.h"

namespace solvaren::tools::web {

using namespace use;

void registerTools(ToolSink& tools) {
  // Serves both tools: WebSearch supplies "query" and WebFetch "url", so the pair of keys covers
  // either call.
  const Classification network{.action = "network", .targetKeys = {"url", "query"}};
  // The tool's Execute reads "query" alone for the search text, so a spelling such as "q" has to
  // reach it under the target name.
  tools.add<WebSearchTool>({
      .name = "WebSearch",
      .description = "Search the web. Uses Tavily/Brave via gateway (primary) with DuckDuckGo fallback.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"WebSearch", kCall | kClassify | kParallel | kAge}, {"web_search", kCall | kAge}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "query", .keys = {"query", "q", "search", "search_query"}}},
               .options = {"max_results"},
               .activity = {"searching", "buscando web", "query"}},
      .classification = network,
      .planSafe = true,
      .offer = SchemaOffer::Deferred,
      .age = AgeForm::Web,
  });
  // "fetch_url" carries kCall alone, without the kAge the other two names have. domainKeys repeats
  // the key list of the url parameter, so a spelling added to one belongs in the other too.
  tools.add<WebFetchTool>({
      .name = "WebFetch",
      .description =
          "Baixa conteúdo de URL. Suporta 'prompt' para instrução de extração e 'selector' para CSS selectors.",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"WebFetch", kCall | kClassify | kParallel | kAge}, {"web_fetch", kCall | kAge}, {"fetch_url", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "url", .keys = {"url", "link", "href"}},
                          {.target = "selector", .keys = {"selector", "css"}}},
               .options = {"max_length", "prompt"},
               .activity = {"searching", "fetching", "url"}},
      .classification = network,
      .planSafe = true,
      .offer = SchemaOffer::Deferred,
      .age = AgeForm::Web,
      .domain = DomainSource::Url,
      .domainKeys = {"url", "link", "href"},
      .quiet = {{"prompt", "text put in front of the fetched page for the model; it changes nothing fetched"}},
  });
}

}  // namespace solvaren::tools::web
