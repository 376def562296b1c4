// The template deck of the fill tests: a small presentation source (five slides of text boxes)
// that LibreOffice turns into a .pptx once per test run (pptx_fixture), and the LibreOffice run
// itself, with a private profile so that parallel runs and the user's profile never meet.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/soffice.h"

namespace solvaren::testing::pptx {

// The texts of the template's slides, in order. Slide 3's first box is "Hello" followed by a
// bold " World": two runs that together spell "Hello World".
inline const std::vector<std::vector<std::string>> kTemplateSlides = {
    {"Alpha title", "Alpha subtitle"},
    {"Same text", "Same text", "Beta note"},
    {"Hello World", "Gamma body"},
    {"Delta"},
    {"Epsilon"},
};

inline std::string templateSource() {
  std::string pages;
  for (size_t i = 0; i < kTemplateSlides.size(); ++i) {
    pages += "   <draw:page draw:name=\"page" + std::to_string(i + 1) + "\">\n";
    for (size_t k = 0; k < kTemplateSlides[i].size(); ++k) {
      std::string text = kTemplateSlides[i][k];
      if (text == "Hello World") text = "Hello<text:span text:style-name=\"T1\"> World</text:span>";
      pages += "    <draw:frame svg:x=\"2cm\" svg:y=\"" + std::to_string(1 + 4 * k) +
               "cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>" + text +
               "</text:p></draw:text-box></draw:frame>\n";
    }
    pages += "   </draw:page>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
         "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
         "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
         "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.presentation\">\n"
         " <office:automatic-styles><style:style style:name=\"T1\" style:family=\"text\">"
         "<style:text-properties fo:font-weight=\"bold\"/></style:style></office:automatic-styles>\n"
         " <office:body>\n  <office:presentation>\n" +
         pages + "  </office:presentation>\n </office:body>\n</office:document>\n";
}

// `soffice --convert-to <format>` of one source into outDir, with its profile and HOME under
// scratch. True when it converted; the converter's output goes to standard error when not.
inline bool convertWithOffice(const std::string& source, const std::string& format, const std::string& outDir,
                              const std::string& scratch) {
  return sofficeConvert({source}, format, outDir, scratch);
}

}  // namespace solvaren::testing::pptx
