// A fetched web page turned into text as the web fetch returns it (whole, from a selector, and
// its sections and tags removed), and a search results page. Checks: no crash, bounded time and
// memory. Input: a selector, a NUL, the page (without a NUL: the page alone).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/web/html_text.h"
#include "tools/web/search_service.h"

using namespace solvaren::tools::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view selector, page = in;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    selector = in.substr(0, nul);
    page = in.substr(nul + 1);
  }
  (void)extractTextFromHTML(page);
  (void)extractBySelector(page, selector);
  (void)removeSection(page, "<nav", "</nav>");
  (void)stripTags(page);
  (void)parseDDGResults(page, 10);
  return 0;
}
