// The XML parts of the office packages once unzipped: a Word body, a slide, a chart, a part's
// relationships, and a workbook's shared strings and worksheet rows. Checks: no crash, and a sheet's text stays within the limit
// it is asked for. Input: the XML text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/office_text.h"
#include "files/xml_tokens.h"
#include "files/xlsx.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)files::parseWordXML(xml);
  (void)files::extractSlideText(xml, {{"rId1", "chart"}});
  (void)files::extractChartText(xml);
  for (const auto& r : files::parseRelationships(xml)) (void)files::resolvePartName("ppt/slides/slide1.xml", r.target);
  (void)files::colIndex(xml.substr(0, 8));
  files::xlsxWorkbook book;
  book.parseSharedStrings(xml);
  book.addSheet("s", book.parseSheetRows(xml));
  bool cut = false;
  if (book.SheetToCSV("s", 4096, &cut).size() > 4096) __builtin_trap();
  return 0;
}
