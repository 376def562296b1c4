// Word and PowerPoint text, read from the Office Open XML package (a zip of XML parts) within
// the zip reader's bounds. A package that cannot be read still previews: the viewer gets a
// could-not-extract notice in `content` and the reason in `error`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/handler.h"

namespace solvaren::files {

// The text of a Word body: paragraphs on lines of their own, breaks as line feeds, every "tab"
// element as a tab; trimmed at the end of a well-formed part, untrimmed up to the damage of a
// malformed one.
std::string parseWordXML(std::string_view xml);
// The text of one slide: its paragraphs on lines of their own, trimmed.
std::string extractSlideText(std::string_view xml);
// The body text of "word/document.xml"; "word/document.xml not found in archive" without it.
util::Result<std::string> extractDocxText(const std::string& path);
// Each "ppt/slides/slide*.xml" entry's text, ordered by entry name in byte order (so slide10
// comes before slide2); an entry that cannot be read gives "(error reading slide)". The texts
// together are kept to kMaxTextBytes (what lies past it is cut off).
util::Result<std::vector<std::string>> extractPptxSlides(const std::string& path);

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
