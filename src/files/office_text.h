// Word and PowerPoint text, read from the Office Open XML package (a zip of XML parts) within
// the zip reader's bounds. A package that cannot be read still previews: the viewer gets a
// could-not-extract notice in `content` and the reason in `error`. A document that gives no text
// although it holds pictures, diagrams or other content that is not read says so in `error`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "files/handler.h"

namespace solvaren::files {

// The text of a Word body: paragraphs on lines of their own, breaks as line feeds, every "tab"
// element as a tab; trimmed at the end of a well-formed part, untrimmed up to the damage of a
// malformed one. unread (when given) is set when the body holds pictures or embedded objects,
// content whose text (if any) is not read.
std::string parseWordXML(std::string_view xml, bool* unread = nullptr);
// The text of one slide: its paragraphs on lines of their own, a line break inside one as a line
// feed, trimmed. Where the slide shows a chart (a "chart" element naming a relationship id that
// charts holds), the chart's text stands on lines of its own, each text once however often the
// slide names it. unread (when given) is set when the slide holds pictures, diagrams, embedded
// objects or ink.
std::string extractSlideText(std::string_view xml, const std::map<std::string, std::string_view>& charts = {},
                             bool* unread = nullptr);
// The text of a chart part: its titles' and labels' paragraphs and the texts of its string caches
// (series names, categories), each on a line of its own and each text once; numbers are values,
// not text, and are left out.
std::string extractChartText(std::string_view xml);
// The body text of "word/document.xml"; "word/document.xml not found in archive" without it.
util::Result<std::string> extractDocxText(const std::string& path, bool* unread = nullptr);
// Each "ppt/slides/slide*.xml" entry's text with the text of the charts it shows (found through
// the slide's relationships), in the order of the slides' numbers (slide2 before slide10; a name
// without a number after those with one, by name); an entry that cannot be read gives "(error reading slide)", a chart that cannot be
// read "(error reading chart)". The texts
// together are kept to kMaxTextBytes (what lies past it is cut off).
util::Result<std::vector<std::string>> extractPptxSlides(const std::string& path, bool* unread = nullptr);

class DocxHandler : public FileHandler {
 public:
  bool CanHandle(const std::string& path) const override;
  util::Result<ExtractResult> ExtractText(const std::string& path) const override;
  std::string Kind() const override { return "docx"; }
  util::Result<PreviewResult> Preview(const std::string& path) const override;
};

class PptxHandler : public FileHandler {
 public:
  bool CanHandle(const std::string& path) const override;
  util::Result<ExtractResult> ExtractText(const std::string& path) const override;
  std::string Kind() const override { return "pptx"; }
  util::Result<PreviewResult> Preview(const std::string& path) const override;
};

}  // namespace solvaren::files
