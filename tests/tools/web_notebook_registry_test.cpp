/*
 * Checks the web, notebook and image tools as a caller meets them through a freshly built
 * registry. The first test walks a table of six tools and compares the type, description,
 * concurrency trait, deferral and missing-parameter error of each with its row. The second queries
 * the deferred-tool index by word and by exact name. Each test builds its own registry, so neither
 * depends on the other having run.
 */
#include <gtest/gtest.h>

#include "tools/deferred.h"
#include "tools/image/image_tool.h"
#include "tools/notebook/notebook_tools.h"
#include "tools/registry.h"
#include "tools/web/fetch_tool.h"
#include "tools/web/search_tool.h"

namespace solvaren::tools {
namespace {

TEST(WebNotebookImageRegistry, RealToolsWithTheirSpecsTraitsAndGuides) {
  auto registry = NewRegistry();
  EXPECT_NE(dynamic_cast<web::WebSearchTool*>(registry->Get("WebSearch")), nullptr);
  EXPECT_NE(dynamic_cast<web::WebFetchTool*>(registry->Get("WebFetch")), nullptr);
  EXPECT_NE(dynamic_cast<notebook::NotebookReadTool*>(registry->Get("NotebookRead")), nullptr);
  EXPECT_NE(dynamic_cast<notebook::NotebookWriteTool*>(registry->Get("NotebookWrite")), nullptr);
  EXPECT_NE(dynamic_cast<notebook::NotebookEditTool*>(registry->Get("NotebookEdit")), nullptr);
  EXPECT_NE(dynamic_cast<image::ImageTool*>(registry->Get("GenerateImage")), nullptr);

  struct Row {
    const char* name;
    const char* description;
    bool concurrent;
    const char* missing;  // the error value of a call without parameters
  };
  // Collected once for the whole table; the last check of each row looks its name up here.
  auto guides = registry->CollectLongPrompts();
  for (const Row& row : std::vector<Row>{
           {"WebSearch", "Search the web. Uses Tavily/Brave via gateway (primary) with DuckDuckGo fallback.", true,
            "query is required"},
           {"WebFetch",
            "Baixa conteúdo de URL. Suporta 'prompt' para instrução de extração e 'selector' para CSS selectors.", true,
            "url is required"},
           {"NotebookRead", "Lê notebook Jupyter (.ipynb) e retorna conteúdo formatado com cells numeradas e outputs",
            true, "missing param: path"},
           {"NotebookWrite", "Cria notebook Jupyter (.ipynb) com cells definidas", false, "missing param: path"},
           {"NotebookEdit", "Edita cell individual de notebook Jupyter (.ipynb): replace, insert ou delete", false,
            "missing param: path"},
           {"GenerateImage", "Gera imagens a partir de descrição usando Nano Banana Pro", false, "prompt is required"},
       }) {
    SCOPED_TRACE(row.name);
    Tool* tool = registry->Get(row.name);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->Description(), row.description);
    EXPECT_EQ(isConcurrencySafe(*tool, Params::object()), row.concurrent);
    EXPECT_TRUE(shouldDefer(*tool));
    Params none = Params::object();
    // An empty object stops the tool at its first required parameter, so the error value is the
    // whole outcome and no service has to answer.
    auto r = registry->Execute(util::Context::background(), row.name, none);
    ASSERT_FALSE(r) << "a stand-in would answer with a failed result";
    EXPECT_EQ(r.error().message, row.missing);
    // The string_view makes this a comparison of text, where two const char* would be compared by
    // address. GenerateImage is the one row that must have no long guide.
    EXPECT_EQ(guides.contains(row.name), std::string_view(row.name) != "GenerateImage");
  }
}

TEST(WebNotebookImageRegistry, ToolSearchFindsTheWebAndNotebookToolsButNeverTheImageTool) {
  auto registry = NewRegistry();
  auto* search = dynamic_cast<ToolSearchTool*>(registry->Get("ToolSearch"));
  ASSERT_NE(search, nullptr);
  auto names = [&](const char* query) {
    std::vector<std::string> out;
    for (const auto& s : search->index().Search(query, 10)) out.push_back(s.Name);
    // Sorting takes the index's own ranking out of the comparison, so the expected lists are
    // alphabetical.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names("+web"), (std::vector<std::string>{"WebFetch", "WebSearch"}));
  EXPECT_EQ(names("notebook"), (std::vector<std::string>{"NotebookEdit", "NotebookRead", "NotebookWrite"}));
  EXPECT_TRUE(names("GenerateImage").empty());
  // A word from the image tool's description, so the tool stays hidden from searches by
  // description as well as by name.
  EXPECT_TRUE(names("imagens").empty());
  // Three names are selected and two are found: GenerateImage is left out even when asked for
  // exactly, and the call still succeeds.
  Params select = {{"query", "select:WebSearch,WebFetch,GenerateImage"}};
  auto found = registry->Execute(util::Context::background(), "ToolSearch", select);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Output.starts_with("Found 2 tool(s):")) << found->Output;
}

}  // namespace
}  // namespace solvaren::tools
